#pragma once

// Who made a change of a board, and through which face: kept with the board's remembered state
// and in every record of the switch log.

#include <optional>
#include <string>
#include <string_view>

namespace state {

// Through which face a change came: a person's (the window, vostemctl, MQTT, HTTP) or the
// service's own rules in time.
enum class Face {
  kWindow,
  kCli,
  kMqtt,
  kHttp,
  kPulseEnd,  // a pulse's end, also one a crash left running
  kAutoOff,   // an output's auto-off duration
  kStart,     // a board's start state
  kRestore,   // the remembered state sent again at start
};

// "window", "vostemctl", "mqtt", "http", "pulse-end", "auto-off", "start", "restore".
std::string_view FaceName(Face face);
std::optional<Face> ParseFace(std::string_view name);

// Who asked for a change, and through which face: the local user for the window and vostemctl,
// the login name on HTTP ("loopback" without logins), the command topic on MQTT, the service's
// own name for its rules.
struct Origin {
  Face face = Face::kCli;
  std::string who;
};

// The name of the user this process runs for (the real user id's), or "uid N" when the user
// database has none.
std::string LocalUser();

}  // namespace state
