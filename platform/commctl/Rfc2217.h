#pragma once

// The client's side of telnet with the com-port control option (RFC 854, RFC 2217), as far as a
// port that only ever sends needs it: the opening request that sets the line, the reading of
// what the server sends back, and data with the telnet escape doubled. No sockets here: the
// network line feeds bytes in and sends what this gives out.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/commctl/LineSettings.h"

namespace commctl {

class Rfc2217Session {
 public:
  // How much of the server's plain text is kept for an error message; a server that refuses
  // sends one short line.
  static constexpr std::size_t kMaxServerText = 512;

  // The opening batch, sent in one write right after connecting: the com-port option, binary
  // transmission both ways (so no byte of a frame is read as a line ending) and the line
  // settings. The server's answer to the last setting is the sign that the line is ready.
  std::string OpeningRequest(const LineSettings& settings);

  // The four settings again, for settings that change while the port is open.
  std::string SettingsRequest(const LineSettings& settings);

  // Data for the line, with every 0xFF doubled so the server does not read it as a command.
  static std::string EscapeData(std::string_view bytes);

  // Takes bytes from the server in whatever pieces they arrive.
  void Receive(std::string_view bytes);

  // Whether the server answered the last setting of every request made so far.
  bool SettingsAnswered() const { return settingsAnswered_; }
  // Whether the server said it will not speak the com-port option.
  bool ComPortRefused() const { return comPortRefused_; }
  // Plain text the server sent outside telnet commands: its refusal, or what the device said.
  const std::string& ServerText() const { return serverText_; }

  // Answers to the server's option requests that are still to be sent. Every option is
  // answered at most once per change of its state, so two peers can never talk in a loop.
  std::string TakeReplies();

 private:
  enum class State { Data, Command, Option, Sub, SubCommand };
  struct OptionState {
    bool usEnabled = false;
    bool usAsked = false;
    bool himEnabled = false;
    bool himAsked = false;
    bool usRefused = false;
    bool himRefused = false;
  };

  void Command(std::uint8_t verb, std::uint8_t option);
  void SubnegotiationEnded();
  void Reply(std::uint8_t verb, std::uint8_t option);
  void AskUs(std::uint8_t option);
  void AskHim(std::uint8_t option);

  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::string sub_;
  OptionState options_[256];
  bool settingsAnswered_ = false;
  int settingsPending_ = 0;
  bool comPortRefused_ = false;
  std::string serverText_;
  std::string replies_;
};

}  // namespace commctl
