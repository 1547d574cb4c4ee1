#pragma once

// The client's side of telnet with the com-port control option (RFC 854, RFC 2217), as far as a
// port that only ever sends needs it: the opening request that sets the line, the reading of
// what the server sends back, and data with the telnet escape doubled. No sockets here: the
// network line feeds bytes in and sends what this gives out.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "line/LineSettings.h"

namespace line {

class Rfc2217Session {
 public:
  // How much of the server's plain text is kept for an error message; a server that refuses
  // sends one short line.
  static constexpr std::size_t kMaxServerText = 512;
  // How many changes of telnet options the server may ask for in one connection. A serial
  // server settles its few options in a handful of exchanges; one that goes on past this is
  // broken or hostile, and answering it without end would grow the answers without end.
  static constexpr int kMaxOptionChanges = 64;

  // The opening batch, sent in one write right after connecting: the com-port option, binary
  // transmission both ways (so no byte of a frame is read as a line ending) and the line
  // settings. The server's answer to the last setting is the sign that the line is ready.
  std::string OpeningRequest(const LineSettings& settings);

  // The four settings again, for settings that change while the port is open.
  std::string SettingsRequest(const LineSettings& settings);

  // A request that changes nothing (the baud rate asked for with the value 0) and that the
  // server answers in turn, after what was sent before it: sent right after data, its answer is
  // the sign that the server has taken that data and passed it to its device (ser2net writes
  // the data to the device, then answers). The server is free to answer with any rate.
  std::string HandOverQuery();
  // Whether the server answered every such query made so far.
  bool HandOverAnswered() const { return queriesPending_ == 0; }

  // Data for the line, with every 0xFF doubled so the server does not read it as a command.
  static std::string EscapeData(std::string_view bytes);

  // Whether the server agreed to take binary data from this client. Without it the connection
  // is the network virtual terminal's: the server reads CR NUL as a bare CR and may change any
  // byte above 0x7F.
  bool BinaryToServer() const;
  // The first byte of `bytes` that a server without binary mode may change (above 0x7F), or
  // npos when all of them pass.
  static std::size_t FirstByteNotPlainText(std::string_view bytes);
  // Data for the line as this server must receive it to pass exactly these bytes on: 0xFF
  // doubled and, without binary mode, CR followed by NUL. Without binary mode, only bytes that
  // FirstByteNotPlainText lets through.
  std::string EncodeData(std::string_view bytes) const;

  // Takes bytes from the server in whatever pieces they arrive.
  void Receive(std::string_view bytes);

  // Whether the server answered the last setting of every request made so far.
  bool SettingsAnswered() const { return settingsAnswered_; }
  // Once the settings are answered: empty when the server set its line as the last request
  // asked, otherwise what it reported and what was asked, in words ("9600 baud, 7 data bits,
  // even parity, 2 stop bits instead of 2400 baud, 8 data bits, no parity, 1 stop bit"; a
  // setting it did not answer is "no answer for the parity").
  std::string SettingsMismatch() const;
  // Whether the server said it will not speak the com-port option.
  bool ComPortRefused() const { return comPortRefused_; }
  // Plain text the server sent outside telnet commands: its refusal, or what the device said.
  const std::string& ServerText() const { return serverText_; }
  // Empty while the server keeps to the protocol's bounds, otherwise what it did, in words.
  // Once set, nothing more the server sends is answered.
  const std::string& ProtocolError() const { return protocolError_; }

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

  // The values of one settings request, as the com-port option codes them; the server's
  // answers to the last request fill `reported_` in the same form.
  struct ComPortSettings {
    std::uint32_t baud = 0;
    std::uint8_t dataSize = 0;
    std::uint8_t parity = 0;
    std::uint8_t stopSize = 0;
  };
  struct Reported {
    bool baud = false, dataSize = false, parity = false, stopSize = false;
    ComPortSettings values;
  };

  static std::string SettingsWords(const Reported& r);
  void Command(std::uint8_t verb, std::uint8_t option);
  // Counts one change of an option that the server asked for; false once past the bound.
  bool CountChange();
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
  // What each baud rate answer still owed answers, oldest first: a setting (false) or a
  // hand-over query (true). The server answers in the order it was asked.
  std::deque<bool> baudAsked_;
  int queriesPending_ = 0;
  bool comPortRefused_ = false;
  ComPortSettings asked_;
  Reported reported_;
  int optionChanges_ = 0;
  std::string protocolError_;
  std::string serverText_;
  std::string replies_;
};

}  // namespace line
