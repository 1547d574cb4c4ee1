// vostemd as a service runs it: the real program, a real mosquitto on loopback, a board on a
// pseudo-terminal, and the state folder that vostemctl shares.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "state/Store.h"
#include "tests/cli/Run.h"
#include "tests/http/Client.h"
#include "tests/support/BuildFiles.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Pty.h"
#include "tests/support/TempFolder.h"

namespace {

using testing_support::Mosquitto;
using testing_support::MqttProbe;
using testing_support::Pty;

// mkdtemp writes the chosen name over the X's, so the template must be an array of its own and not
// a literal. The caller removes the folder.
std::string Folder() {
  char tmpl[] = "/tmp/vostemd-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
  return tmpl;
}

class Program : public ::testing::Test {
 protected:
  Program() : folder_(Folder()), probe_(broker_.Port(), "probe") {
    setenv("VOSTEM_STATE_DIR", (folder_ + "/state").c_str(), 1);
    mkdir((folder_ + "/ports").c_str(), 0700);
    setenv("VOSTEM_PORT_DIR", (folder_ + "/ports").c_str(), 1);
    // Port 3 of the registry is this link. Tests unplug or relink the port by changing the link,
    // while the pseudo-terminal itself stays open and can still show what reached it.
    std::filesystem::create_symlink(pty_.SlavePath(), folder_ + "/ports/com3");
    setenv("VOSTEM_BOARDS", (folder_ + "/boards.toml").c_str(), 1);
    WriteRegistry(kGreenhouse);
    // Subscribed before the program is started, so its first messages are seen too.
    probe_.Subscribe("#");
  }
  ~Program() override {
    // A test that left early through a failed ASSERT still has its child running. It has to be
    // gone before the folder is removed; after a normal stop this call returns at once.
    Stop(SIGKILL);
    unsetenv("VOSTEM_BOARDS");
    unsetenv("VOSTEM_STATE_DIR");
    unsetenv("VOSTEM_PORT_DIR");
    std::filesystem::remove_all(folder_);
  }

  static constexpr char kGreenhouse[] =
      "[[board]]\nid = \"greenhouse\"\nport = 3\naddress = 12\n"
      "outputs = [\"pump\", \"fan\", { id = \"lamp\", label = \"Grow lamp\" }]\n";

  // The registry of boards, replaced whole as an editor saving it would.
  void WriteRegistry(const std::string& text) {
    const std::string path = folder_ + "/boards.toml";
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // rename puts it in place. A reader finds the old registry or the new one, not half of one.
    std::ofstream(path + ".new") << text;
    std::filesystem::rename(path + ".new", path);
  }

  std::string WriteConfig(const std::string& extra = "") {
    const std::string path = folder_ + "/vostemd.toml";
    std::ofstream(path) << "[mqtt]\nurl = \"" << broker_.Url() << "\"\nclient_id = \"test\"\n"
                        << extra;
    return path;
  }

  void Start(const std::string& config) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string log = folder_ + "/bridge.log";
      if (!freopen(log.c_str(), "a", stderr)) _exit(126);
      execl(VOSTEMD, VOSTEMD, "--config", config.c_str(), nullptr);
      _exit(127);
    }
  }
  // Sends `signal` and returns the exit status (-1: killed by a signal, -2: still running after
  // `boundMs`, by default far beyond what stopping takes).
  int Stop(int signal, int boundMs = 10000) {
    if (pid_ <= 0) return -2;
    kill(pid_, signal);
    for (int i = 0; i < boundMs / 10; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
  }
  std::string Log() const {
    std::ifstream log(folder_ + "/bridge.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
  }
  bool Online(int n = 1) {
    return probe_.WaitUntil([&](const std::vector<MqttProbe::Message>& all) {
      int seen = 0;
      for (const auto& m : all) seen += m.topic == "vostem/bridge/state" && m.payload == "online";
      return seen >= n;
    });
  }
  // Records a board's state as another program (vostemctl, the window) would.
  void RecordElsewhere(relay::Outputs outputs) {
    const state::Store store;
    const state::LineLock lock(store, pty_.SlavePath());
    state::BoardState board;
    board.line = pty_.SlavePath();
    board.address = 12;
    board.outputs = outputs;
    board.confirmed = true;
    board.changed = std::chrono::system_clock::now();
    store.Write(lock, board);
  }

  // Where the service keeps its running pulses: beside the board states, named by its client id.
  std::string Journal() const { return folder_ + "/state/vostemd-test.pulses"; }
  std::string JournalText() const {
    std::ifstream in(Journal());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Mosquitto broker_;
  Pty pty_;
  std::string folder_;
  MqttProbe probe_;
  pid_t pid_ = -1;
};

// A frame is the address byte and then the outputs in the high four bits, output 1 highest. Board
// 12 is 0C; 1010 is 0x80 + 0x20 = A0.
const std::string kFrame1010("\x0C\xA0", 2);
// The length is given because the second byte is zero: read as a C string, the frame would end
// after its first byte.
const std::string kFrame0000("\x0C\x00", 2);
const std::string kFrame1000("\x0C\x80", 2);

TEST_F(Program, SwitchesTheBoardAndShowsFramesFromOtherPrograms) {
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  probe_.Publish("vostem/greenhouse/set", "1010");
  EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame1010);
  ASSERT_TRUE(probe_.WaitForJson(
      "vostem/greenhouse",
      nlohmann::json::parse(
          R"({"1":"ON","2":"OFF","3":"ON","4":"OFF","frame":"0C A0","confirmed":true,)"
          R"("port":3,"address":12,"error":""})")));
  probe_.Publish("vostem/greenhouse/3/set", "OFF");
  EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame1000);

  // Another program's frame: the state folder changes, and the topics follow.
  RecordElsewhere(relay::Outputs::Only(2) | relay::Outputs::Only(4));
  ASSERT_TRUE(probe_.WaitForJson(
      "vostem/greenhouse",
      nlohmann::json::parse(
          R"({"1":"OFF","2":"ON","3":"OFF","4":"ON","frame":"0C 50","confirmed":true,)"
          R"("port":3,"address":12,"error":""})")))
      << Log();
  // And the next per-output command starts from it.
  probe_.Publish("vostem/greenhouse/1/set", "ON");
  EXPECT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\xD0", 2));
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

TEST_F(Program, ABoardOnAMissingLineIsUnavailableUntilTheLineIsBack) {
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  // Looks at the newest message on the topic, which must be retained and contain `part`. An older
  // match does not count, so the change from online to offline and back can be followed. "online"
  // does not occur inside "offline", so a search for part of the text tells them apart.
  const auto last = [&](const std::string& topic, const std::string& part) {
    return probe_.WaitUntil([&](const std::vector<MqttProbe::Message>& all) {
      const MqttProbe::Message* found = nullptr;
      for (const auto& m : all) {
        // No break: a later message replaces an earlier one, and the loop ends with the newest.
        if (m.topic == topic) found = &m;
      }
      return found && found->retained && found->payload.find(part) != std::string::npos;
    });
  };
  ASSERT_TRUE(last("vostem/greenhouse/availability", "online")) << Log();
  // Refused before any frame (the state is not known yet): nothing said of the line.
  probe_.Publish("vostem/greenhouse/1/set", "ON");
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/error")) << Log();
  // A command for all four outputs needs no earlier state, so it works where the single output was
  // refused.
  probe_.Publish("vostem/greenhouse/set", "1010");
  EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame1010);
  // Still the one message from start-up: neither the refusal nor the frame that went out published
  // availability again.
  EXPECT_EQ(probe_.On("vostem/greenhouse/availability").size(), 1u) << Log();

  // The adapter is unplugged: its port entry is gone.
  const std::string entry = folder_ + "/ports/com3";
  std::filesystem::remove(entry);
  probe_.Publish("vostem/greenhouse/set", "0000");
  ASSERT_TRUE(last("vostem/greenhouse/availability", "offline")) << Log();
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/error"));
  const std::string error = probe_.On("vostem/greenhouse/error").back().payload;
  // The board's own message must carry the same error. dump() adds the quotes and escapes, so the
  // text is compared as it stands inside JSON.
  ASSERT_TRUE(last("vostem/greenhouse", nlohmann::json(error).dump())) << error;
  EXPECT_EQ(pty_.Read(), "");

  // Plugged in again: the next frame gets through and the board is available again.
  std::filesystem::create_symlink(pty_.SlavePath(), entry);
  probe_.Publish("vostem/greenhouse/set", "1000");
  EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame1000) << Log();
  ASSERT_TRUE(last("vostem/greenhouse/availability", "online")) << Log();
  // The frame that got through also clears the error shown with the board.
  ASSERT_TRUE(last("vostem/greenhouse", R"("error":"")"));
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// The line's presence, not only its frames: a port linked to nothing is unavailable from the
// start, and available once linked to the board, with no command sent either time.
TEST_F(Program, ABoardIsAvailableWhileItsLineIsThereWithoutAnyFrame) {
  const std::string entry = folder_ + "/ports/com3";
  std::filesystem::remove(entry);
  std::filesystem::create_symlink(folder_ + "/unplugged/ttyUSB0", entry);
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  const auto last = [&](const std::string& payload) {
    return probe_.WaitUntil([&](const std::vector<MqttProbe::Message>& all) {
      const MqttProbe::Message* found = nullptr;
      for (const auto& m : all) {
        if (m.topic == "vostem/greenhouse/availability") found = &m;
      }
      return found && found->retained && found->payload == payload;
    });
  };
  ASSERT_TRUE(last("offline")) << Log();
  EXPECT_EQ(probe_.On("vostem/greenhouse/availability").front().payload, "offline") << Log();

  // Linked to the board, as vostemctl link does it: a new link renamed over the old one.
  std::filesystem::create_symlink(pty_.SlavePath(), entry + ".new");
  std::filesystem::rename(entry + ".new", entry);
  ASSERT_TRUE(last("online")) << Log();
  // Unlinked: gone again.
  std::filesystem::remove(entry);
  ASSERT_TRUE(last("offline")) << Log();
  // A link to a device that appears later: online when it is made.
  std::filesystem::create_symlink(folder_ + "/later", entry);
  std::filesystem::create_symlink(pty_.SlavePath(), folder_ + "/later");
  ASSERT_TRUE(last("online")) << Log();
  EXPECT_EQ(pty_.Read(), "") << "no frame was sent to find out";
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

TEST_F(Program, OutputIdsOfTheRegistryStandBesideNumbersInCommandTopics) {
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  // Gives the board a known state first; commands for a single output are refused without one.
  probe_.Publish("vostem/greenhouse/set", "0000");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kFrame0000);
  probe_.Publish("vostem/greenhouse/pump/set", "ON");
  // "pump" stands first in the registry's list, so it is output 1: 80.
  EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame1000);
  probe_.Publish("vostem/greenhouse/lamp/pulse", "50ms");
  // "lamp" is third, 0x20: the pulse sends A0 and, 50 ms later, the state before it, 80. Both
  // frames are read together, four bytes.
  EXPECT_EQ(pty_.ReadExactly(4, 5000), std::string("\x0C\xA0\x0C\x80", 4));
  // An id the board does not have is refused where the sender sees it, and nothing is sent.
  probe_.Publish("vostem/greenhouse/heater/set", "ON");
  ASSERT_TRUE(probe_.WaitUntil([](const std::vector<MqttProbe::Message>& all) {
    for (const auto& m : all) {
      if (m.topic == "vostem/greenhouse/error" && m.payload.find("heater") != std::string::npos)
        return true;
    }
    return false;
  })) << Log();
  // Read after the error has arrived, so the command has been dealt with and a frame would have
  // been on its way.
  EXPECT_EQ(pty_.Read(), "");
  // Discovery shows the labels; its ids stay the board's id and the output's number.
  ASSERT_TRUE(probe_.WaitUntil([](const std::vector<MqttProbe::Message>& all) {
    for (const auto& m : all) {
      if (m.topic == "homeassistant/switch/test/greenhouse_3/config" &&
          m.payload.find("\"name\":\"Grow lamp\"") != std::string::npos &&
          m.payload.find("\"unique_id\":\"test_greenhouse_3\"") != std::string::npos)
        return true;
    }
    return false;
  }));
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

TEST_F(Program, SighupReadsTheRegistryAgainAndKeepsTheRunningOneWhenItFails) {
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  // Accepts a match anywhere among the messages so far, not just the newest. An empty `part` asks
  // for an empty payload, which is how a retained MQTT topic is cleared; searching for empty text
  // would match every payload instead.
  const auto retained = [&](const std::string& topic, const std::string& part) {
    return probe_.WaitUntil([&](const std::vector<MqttProbe::Message>& all) {
      for (const auto& m : all) {
        if (m.topic == topic && m.retained &&
            (part.empty() ? m.payload.empty() : m.payload.find(part) != std::string::npos))
          return true;
      }
      return false;
    });
  };
  // Waits until the first registry is announced, so that there is something to clear after the
  // reload. An output without a label is shown by its id.
  ASSERT_TRUE(retained("homeassistant/switch/test/greenhouse_1/config", "\"name\":\"pump\""));

  // greenhouse goes, cellar (the next address on the same line) comes.
  WriteRegistry(
      "[[board]]\nid = \"cellar\"\nlabel = \"Cellar\"\nport = 3\naddress = 13\n"
      "outputs = [\"heater\"]\n");
  // The registry is already in place: the signal only makes the program read it.
  kill(pid_, SIGHUP);
  ASSERT_TRUE(retained("homeassistant/switch/test/cellar_1/config", "\"name\":\"Cellar\""))
      << Log();
  // Four switches, though the registry named three outputs: a board has four, and the unnamed one
  // was announced too.
  for (const char* n : {"1", "2", "3", "4"}) {
    EXPECT_TRUE(retained(std::string("homeassistant/switch/test/greenhouse_") + n + "/config", ""))
        << "the removed board's switch " << n << " was not cleared";
  }
  EXPECT_TRUE(retained("vostem/greenhouse/availability", "")) << "its availability was not cleared";
  probe_.Publish("vostem/cellar/set", "1010");
  // Address 13 is 0D. The outputs are coded as on the other board, so 1010 is A0 again.
  EXPECT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0D\xA0", 2)) << Log();
  probe_.Publish("vostem/greenhouse/set", "1010");
  ASSERT_TRUE(probe_.WaitUntil([](const std::vector<MqttProbe::Message>& all) {
    for (const auto& m : all) {
      if (m.topic == "vostem/greenhouse/error" &&
          m.payload.find("there is no board") != std::string::npos)
        return true;
    }
    return false;
  })) << Log();
  EXPECT_EQ(pty_.Read(), "");

  // A registry that does not read keeps the boards that run, and the log says why.
  WriteRegistry("[[board]]\nid = \"cellar\"\nport = 3\n");
  kill(pid_, SIGHUP);
  // The running boards do not change when a reload fails, so the log is what the test waits on,
  // for about 5 seconds at most.
  for (int i = 0; i < 500 && Log().find("cannot read the registry") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(Log().find("cannot read the registry of boards again"), std::string::npos) << Log();
  EXPECT_NE(Log().find("has no address"), std::string::npos) << Log();
  probe_.Publish("vostem/cellar/heater/set", "OFF");
  // "heater" is output 1 of cellar: A0 without 0x80 is 20. The frame shows that both the board's
  // names and its last state outlived the failed reload.
  EXPECT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0D\x20", 2)) << Log();
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

TEST_F(Program, StoppingEndsTheRunningPulseAndSaysOffline) {
  // The service manager's socket: the program says when it is ready and when it stops.
  const std::string socketPath = folder_ + "/notify";
  // Close-on-exec keeps the test's end of the socket out of the program, which gets just the path.
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  // Bound before the start: a datagram sent to a path nobody has bound would be lost.
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  Start(WriteConfig());
  // The child took its copy at fork. Cleared here so that programs started by later tests do not
  // inherit it.
  unsetenv("NOTIFY_SOCKET");
  // Takes one datagram for each call, so two messages never run together. Gives an empty string
  // when none comes within 10 seconds.
  const auto said = [&] {
    pollfd p{notify, POLLIN, 0};
    char text[64] = {};
    // One byte fewer than the buffer, which is zeroed, so the text always ends in a zero.
    if (poll(&p, 1, 10000) != 1 || recv(notify, text, sizeof text - 1, 0) <= 0)
      return std::string();
    return std::string(text);
  };
  EXPECT_EQ(said(), "READY=1");
  ASSERT_TRUE(Online()) << Log();
  probe_.Publish("vostem/greenhouse/set", "0000");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kFrame0000);
  // An hour cannot run out during the test, so the frame that switches output 1 off can only come
  // from stopping.
  probe_.Publish("vostem/greenhouse/1/pulse", "1h");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\x80", 2));
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
  // The program has exited by now; its message waited in the socket, as its last frame did on the
  // pseudo-terminal.
  EXPECT_EQ(said(), "STOPPING=1");
  close(notify);
  EXPECT_EQ(pty_.ReadExactly(2, 1000), kFrame0000);
  ASSERT_TRUE(probe_.WaitFor("vostem/bridge/state", "offline"));
  // A stop that was asked for must not be logged as a lost connection.
  EXPECT_EQ(Log().find("lost the broker"), std::string::npos) << Log();
  // Retained, so a client that subscribes later also learns that the program is offline.
  EXPECT_TRUE(probe_.On("vostem/bridge/state").back().retained);
}

TEST_F(Program, APulseCutShortByACrashEndsAtTheNextStart) {
  const std::string config = WriteConfig();
  Start(config);
  ASSERT_TRUE(Online()) << Log();
  probe_.Publish("vostem/greenhouse/set", "0010");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\x20", 2));
  // Output 4 is 0x10, so 20 becomes 30, and the pulse has to end at 20, not at 00.
  probe_.Publish("vostem/greenhouse/4/pulse", "1h");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\x30", 2));
  // SIGKILL leaves no chance to end the pulse or say goodbye. -1 means that the signal ended the
  // program.
  EXPECT_EQ(Stop(SIGKILL), -1);
  // The will says what happened.
  ASSERT_TRUE(probe_.WaitFor("vostem/bridge/state", "offline", 60000));
  Start(config);
  // The new process was not told of the pulse, so 20 must come from what the first one left in the
  // state folder. It is sent at the start, not when the hour is over.
  EXPECT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\x20", 2)) << Log();
  ASSERT_TRUE(Online(2)) << Log();
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
  // Checked after the exit, so a second frame sent while running or while stopping would show
  // here.
  EXPECT_EQ(pty_.Read(), "") << "the pulse was ended twice";
}

// Ended once, and gone from the journal at once: neither another crash, nor a clean stop, nor
// any later start switches that output again.
TEST_F(Program, APulseACrashCutShortIsEndedOnceOverLaterStarts) {
  const std::string config = WriteConfig();
  Start(config);
  ASSERT_TRUE(Online()) << Log();
  probe_.Publish("vostem/greenhouse/set", "0010");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\x20", 2));
  probe_.Publish("vostem/greenhouse/4/pulse", "1h");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\x30", 2));
  EXPECT_EQ(JournalText(), "greenhouse 0001 0000 0001\n");
  EXPECT_EQ(Stop(SIGKILL), -1);
  ASSERT_TRUE(probe_.WaitFor("vostem/bridge/state", "offline", 60000));

  // The next start ends it, and the journal forgets it before anything else can happen.
  Start(config);
  EXPECT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\x20", 2)) << Log();
  ASSERT_TRUE(Online(2)) << Log();
  for (int i = 0; i < 500 && std::filesystem::exists(Journal()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(Journal())) << JournalText();
  EXPECT_EQ(Stop(SIGKILL), -1);

  // Two more starts, each stopped cleanly: nothing more reaches the board.
  for (int n = 3; n <= 4; ++n) {
    Start(config);
    ASSERT_TRUE(Online(n)) << Log();
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    EXPECT_EQ(pty_.Read(), "") << "start " << n << " switched the output again";
  }
  EXPECT_EQ(Log().find("ending a pulse the last run did not end"),
            Log().rfind("ending a pulse the last run did not end"))
      << Log();
}

// A pulse tapped again while it runs: the output ends where the first tap found it.
TEST_F(Program, APulseSentAgainWhileItRunsEndsWhereTheFirstBegan) {
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  probe_.Publish("vostem/greenhouse/set", "0000");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kFrame0000);
  probe_.Publish("vostem/greenhouse/1/pulse", "300ms");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kFrame1000);
  probe_.Publish("vostem/greenhouse/pump/pulse", "300ms");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kFrame1000);
  EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame0000) << "the output was left on\n" << Log();
  // Published on, then off again, and off it stays.
  EXPECT_TRUE(probe_.WaitUntil([](const std::vector<MqttProbe::Message>& all) {
    std::string said;
    for (const auto& m : all) {
      if (m.topic == "vostem/greenhouse/1" && said.find(m.payload) == std::string::npos) {
        said += m.payload + " ";
      }
    }
    const auto last = std::find_if(all.rbegin(), all.rend(),
                                   [](const auto& m) { return m.topic == "vostem/greenhouse/1"; });
    return said == "OFF ON " && last->payload == "OFF";
  })) << Log();
  for (int i = 0; i < 500 && std::filesystem::exists(Journal()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(Journal())) << JournalText();
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
  EXPECT_EQ(pty_.Read(), "") << "the pulse was ended twice";
}

// Thousands of day-long pulses: the journal keeps one line for the board, and SIGTERM still ends
// every one of them at once.
TEST_F(Program, APulseFloodKeepsTheJournalSmallAndTheStopQuick) {
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  probe_.Publish("vostem/greenhouse/set", "0000");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kFrame0000);
  // The line is read all along, as a board would, so the program never waits for it.
  std::atomic<bool> reading{true};
  std::string line;
  std::thread board([&] {
    while (reading) line += pty_.Read(65536, 20);
  });
  constexpr int kPulses = 3000;
  for (int i = 0; i < kPulses; ++i) {
    probe_.Publish("vostem/greenhouse/" + std::to_string(1 + i % 3) + "/pulse", "24h", 0, false,
                   false);
  }
  probe_.WaitPublished();
  // A change after them is carried out after the flood's frames: the flood is over then.
  probe_.Publish("vostem/greenhouse/4/set", "ON");
  EXPECT_TRUE(probe_.WaitFor("vostem/greenhouse/4", "ON", 60000)) << Log();
  const std::string journal = JournalText();
  EXPECT_EQ(journal, "greenhouse 1110 0000 1110\n");
  // Well within the service manager's patience: the flood left three pulses, not thousands.
  EXPECT_EQ(Stop(SIGTERM, 5000), 0) << Log();
  reading = false;
  board.join();
  line += pty_.Read(65536, 20);
  ASSERT_GE(line.size(), 2u);
  EXPECT_EQ(line.substr(line.size() - 2), std::string("\x0C\x10", 2)) << "the pulses did not end";
  EXPECT_FALSE(std::filesystem::exists(Journal())) << JournalText();
}

// Something that is not a plain file where the journal belongs never holds the start.
TEST_F(Program, AFifoAtTheJournalsPlaceNeitherHangsTheStartNorTheStop) {
  ASSERT_EQ(mkdir((folder_ + "/state").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(Journal().c_str(), 0600), 0);
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  EXPECT_NE(Log().find("is a FIFO, not a plain file"), std::string::npos) << Log();
  // The next pulse replaces it with a plain journal.
  probe_.Publish("vostem/greenhouse/set", "0000");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kFrame0000);
  probe_.Publish("vostem/greenhouse/2/pulse", "1h");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\x40", 2));
  EXPECT_EQ(JournalText(), "greenhouse 0100 0000 0100\n");
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
  EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame0000);
}

TEST_F(Program, RestoreSendsTheRememberedStateOnceAtStartAndOtherwiseNothing) {
  RecordElsewhere(relay::Outputs::Only(1) | relay::Outputs::Only(3));
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/1", "ON"));  // published, not sent
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
  EXPECT_EQ(pty_.Read(), "");

  // start = "restore": the board's state is sent once at start-up.
  WriteRegistry(std::string(kGreenhouse) + "start = \"restore\"\n");
  Start(WriteConfig());
  EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame1010) << Log();
  ASSERT_TRUE(Online(2)) << Log();
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
  EXPECT_EQ(pty_.Read(), "");
}

// The lamp on longer than its auto_off goes off by vostemd, whichever program switched it on, and
// also when it went on while no vostemd ran: the deadline is in the state, not in a process.
TEST_F(Program, AnAutoOffSwitchesOffWhatVostemctlSwitchedOnAlsoAcrossARestart) {
  WriteRegistry(
      "[[board]]\nid = \"greenhouse\"\nport = 3\naddress = 12\n"
      "outputs = [\"pump\", \"fan\", { id = \"lamp\", auto_off = \"1s\" }]\n");
  const std::string kLampOn("\x0C\x20", 2);
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  testing_support::RunResult r = testing_support::Run({VOSTEMCTL, "set", "greenhouse", "0000"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kFrame0000);
  r = testing_support::Run({VOSTEMCTL, "on", "greenhouse", "lamp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << "vostemd runs: " << r.err;
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kLampOn);
  EXPECT_TRUE(probe_.WaitUntil([](const std::vector<MqttProbe::Message>& all) {
    for (const auto& m : all) {
      if (m.topic == "vostem/greenhouse" &&
          m.payload.find(
              R"("id":"lamp","label":"lamp","on":true,"pulse":null,"keep":null,"auto_off":"1s",)"
              R"("auto_off_at":"20)") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << "the attributes show when it goes off";
  EXPECT_EQ(pty_.ReadExactly(2, 10000), kFrame0000) << "off by itself" << Log();
  // Shown as every face shows it: vostemd did it, through its auto-off.
  const auto shown = [] {
    const testing_support::RunResult state =
        testing_support::Run({VOSTEMCTL, "state", "greenhouse", "--json"});
    return nlohmann::json::parse(state.out)[0];
  };
  for (int i = 0; i < 500 && shown()["changed_through"] != "auto-off"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  nlohmann::json state = shown();
  EXPECT_EQ(state["outputs"][2]["on"], false);
  EXPECT_EQ(state["changed_through"], "auto-off");
  EXPECT_EQ(state["changed_by"], "vostemd");
  EXPECT_TRUE(state["outputs"][2]["auto_off_at"].is_null());
  const nlohmann::json log = nlohmann::json::parse(
      testing_support::Run({VOSTEMCTL, "log", "greenhouse", "-n", "1", "--json"}).out);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["face"], "auto-off");
  EXPECT_EQ(log[0]["who"], "vostemd");
  EXPECT_EQ(log[0]["after"], "0000");
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();

  // No vostemd: vostemctl says the lamp stays on, and the lamp stays on...
  r = testing_support::Run({VOSTEMCTL, "on", "greenhouse", "lamp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: lamp of board greenhouse stays on"), std::string::npos) << r.err;
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kLampOn);
  state = shown();
  ASSERT_TRUE(state["outputs"][2]["auto_off_at"].is_string()) << state;
  // ...until vostemd starts past its deadline, and switches it off at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Start(WriteConfig());
  EXPECT_EQ(pty_.ReadExactly(2, 10000), kFrame0000) << Log();
  ASSERT_TRUE(Online(2)) << Log();
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
  EXPECT_EQ(pty_.Read(), "");
}

// Whether an error on the board's error topic says all of `parts`.
bool SaidError(MqttProbe& probe, const std::vector<std::string>& parts) {
  // One message must contain all the parts; parts spread over several messages do not add up.
  // Earlier errors stay in the list, so the parts have to tell the awaited error from those before
  // it.
  return probe.WaitUntil([&](const std::vector<MqttProbe::Message>& all) {
    for (const auto& m : all) {
      if (m.topic != "vostem/greenhouse/error") continue;
      bool every = true;
      for (const std::string& part : parts)
        every = every && m.payload.find(part) != std::string::npos;
      if (every) return true;
    }
    return false;
  });
}

// The bridge records as every program does: a state that cannot be written makes the board
// unknown rather than leaving the old outputs to build on.
TEST_F(Program, AFrameThatCannotBeRecordedMakesTheBoardUnknownNotStale) {
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  probe_.Publish("vostem/greenhouse/set", "1010");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kFrame1010);
  // The name the store gives this line and address, so the test looks at the very file the program
  // writes.
  const std::string file = state::Store().BoardFile(pty_.SlavePath(), 12);
  // The frame on the line does not show that the state is recorded. The published state is waited
  // for before looking at the file.
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/1", "ON")) << Log();
  ASSERT_TRUE(std::filesystem::exists(file));
  // Something in the way of the new file that the writer will not remove.
  ASSERT_EQ(mkdir((file + ".new").c_str(), 0700), 0);
  // With an entry inside, the folder cannot be removed by rmdir either.
  ASSERT_EQ(mkdir((file + ".new/x").c_str(), 0700), 0);

  probe_.Publish("vostem/greenhouse/set", "0101");
  EXPECT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\x50", 2)) << "the frame goes out";
  EXPECT_TRUE(SaidError(probe_, {file, "unknown"})) << Log();
  EXPECT_FALSE(std::filesystem::exists(file)) << "the old state was left behind";
  // With the record gone, a single output has nothing to start from. Computed from the old 1010 it
  // would have switched outputs that are now 0101.
  probe_.Publish("vostem/greenhouse/1/set", "ON");
  EXPECT_TRUE(SaidError(probe_, {"is not known"})) << Log();
  EXPECT_EQ(pty_.Read(65536, 30), "");
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// A frame that waited for its line's lock looks at the port again: relinked meanwhile, it would
// reach another board with outputs computed from this one's state.
TEST_F(Program, APortRelinkedWhileAFrameWaitedForItsLineIsRefused) {
  Start(WriteConfig());
  ASSERT_TRUE(Online()) << Log();
  probe_.Publish("vostem/greenhouse/set", "1010");
  ASSERT_EQ(pty_.ReadExactly(2, 5000), kFrame1010);
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/1", "ON")) << Log();
  Pty other;
  {
    const state::Store store;
    // While this is held the program cannot send on the line, so the next command has to wait.
    const state::LineLock held(store, pty_.SlavePath());
    probe_.Publish("vostem/greenhouse/3/set", "OFF");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it waits for the lock now
    // Relinked before the lock is released at the end of the block, so the waiting command meets
    // the new link when its turn comes.
    std::filesystem::remove(folder_ + "/ports/com3");
    std::filesystem::create_symlink(other.SlavePath(), folder_ + "/ports/com3");
  }
  EXPECT_TRUE(SaidError(probe_, {"Port 3 was linked to another line", "Nothing was sent"}))
      << Log();
  EXPECT_EQ(pty_.Read(65536, 30), "");
  // Both lines must stay silent: the one the command was meant for and the one the port now leads
  // to.
  EXPECT_EQ(other.Read(65536, 30), "");
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// The HTTP face alone: no broker at all.
TEST_F(Program, SighupReadsTheWebFacesUsersAgain) {
  using namespace std::chrono_literals;
  const int port = testing_support::FreeTcpPort();
  const std::string users = folder_ + "/users";
  // Only its form is looked at here: nobody logs in.
  std::ofstream(users) << "ada:$6$saltsalt$" << std::string(86, 'a') << "\n";
  chmod(users.c_str(), 0600);
  const std::string config = folder_ + "/web.toml";
  std::ofstream(config) << "[http]\nlisten = \"127.0.0.1:" << port << "\"\nusers_file = \"" << users
                        << "\"\n";
  Start(config);
  for (int i = 0; i < 500 && Log().find("running:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(Log().find("running:"), std::string::npos) << Log();
  kill(pid_, SIGHUP);
  const std::string again = "http: read " + users + " again: 1 users";
  for (int i = 0; i < 500 && Log().find(again) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(Log().find(again), std::string::npos) << Log();
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

TEST_F(Program, TheWebFaceSwitchesThroughTheLineAndFollowsOtherPrograms) {
  using namespace std::chrono_literals;
  const int port = testing_support::FreeTcpPort();
  const std::string config = folder_ + "/web.toml";
  std::ofstream(config) << "[http]\nlisten = \"127.0.0.1:" << port << "\"\n";
  Start(config);
  fake::Answer boards;
  for (int i = 0; i < 500 && boards.status != 200; ++i) {
    try {
      boards = fake::Ask(port, "GET", "/api/boards");
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(10ms);  // not listening yet
    }
  }
  ASSERT_EQ(boards.status, 200) << Log();
  EXPECT_NE(boards.body.find("\"label\":\"Grow lamp\""), std::string::npos) << boards.body;
  EXPECT_NE(Log().find("http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos)
      << Log();

  fake::Socket events(port);
  events.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_NE(events.Read(5s, "\n\n").find("event: boards"), std::string::npos);

  // Nothing is known of the board yet: a per-output change is refused, nothing sent.
  const fake::Answer unknown = fake::Ask(port, "POST", "/api/boards/greenhouse/outputs/pump", "ON");
  EXPECT_EQ(unknown.status, 409) << unknown.body;
  EXPECT_NE(unknown.body.find("Nothing was sent. Switch all four outputs once"), std::string::npos)
      << unknown.body;
  EXPECT_EQ(pty_.Read(65536, 30), "");

  const fake::Answer whole = fake::Ask(port, "PUT", "/api/boards/greenhouse", "0000");
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame0000);
  const fake::Answer on = fake::Ask(port, "POST", "/api/boards/greenhouse/outputs/pump", "ON");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_NE(on.body.find("\"frame\":\"0C 80\""), std::string::npos) << on.body;
  EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame1000);
  EXPECT_NE(events.Read(5s, "0C 80").find("\"frame\":\"0C 80\""), std::string::npos);
  // The change's answer and the state read afterwards give the same time, to the millisecond.
  const fake::Answer after = fake::Ask(port, "GET", "/api/boards/greenhouse");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(nlohmann::json::parse(after.body)["changed"], nlohmann::json::parse(on.body)["changed"])
      << on.body << "\n"
      << after.body;
  EXPECT_EQ(fake::Ask(port, "POST", "/api/boards/cellar/outputs/1", "ON").status, 404);

  // Another program's frame (vostemctl, the window) reaches the open stream.
  RecordElsewhere(relay::Outputs::Only(2) | relay::Outputs::Only(4));
  EXPECT_NE(events.Read(5s, "0C 50").find("\"frame\":\"0C 50\""), std::string::npos) << Log();
  // And the next change starts from it.
  EXPECT_EQ(fake::Ask(port, "POST", "/api/boards/greenhouse/outputs/1", "ON").status, 200);
  EXPECT_EQ(pty_.ReadExactly(2, 5000), std::string("\x0C\xD0", 2));

  // A pulse answers once switched; the switch back follows from the line's worker.
  EXPECT_EQ(fake::Ask(port, "POST", "/api/boards/greenhouse/outputs/lamp/pulse", "50ms").status,
            200);
  EXPECT_EQ(pty_.ReadExactly(4, 5000), std::string("\x0C\xF0\x0C\xD0", 4));
  // The pulse's two events are 50 ms apart and may arrive in one read, so the end is looked for
  // after the start in everything read.
  std::string pulse = events.Read(5s, "0C F0");
  const std::size_t started = pulse.find("0C F0");
  ASSERT_NE(started, std::string::npos) << pulse;
  if (pulse.find("0C D0", started) == std::string::npos) pulse += events.Read(5s, "0C D0");
  ASSERT_NE(pulse.find("0C D0", started), std::string::npos) << pulse;  // the pulse ended

  // A state forgotten elsewhere is shown unknown; a registry read again is sent whole.
  const state::Store store;
  ASSERT_TRUE(std::filesystem::remove(store.BoardFile(pty_.SlavePath(), 12)))
      << store.BoardFile(pty_.SlavePath(), 12);
  const std::string forgotten = events.Read(5s, "\"problem\":\"");
  EXPECT_NE(forgotten.find("\"on\":null"), std::string::npos) << forgotten << Log();
  WriteRegistry(std::string(kGreenhouse) + "[[board]]\nid = \"cellar\"\nport = 3\naddress = 13\n");
  kill(pid_, SIGHUP);
  // (Each board's own event may come first: the reload refreshes them all.)
  std::string reread = events.Read(5s, "event: boards");
  for (int i = 0; i < 50 && reread.find("\"id\":\"cellar\"", reread.find("event: boards")) ==
                                std::string::npos;
       ++i) {
    reread += events.Read(100ms);
  }
  EXPECT_NE(reread.find("\"id\":\"cellar\"", reread.find("event: boards")), std::string::npos)
      << reread << Log();
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// The page and scripts are answered from what the state folder's watch told, not by reading a
// file per board per request; what other programs record, and a port linked to another line,
// still reach every answer.
TEST_F(Program, TheWebFaceAnswersFromMemoryKeptCurrentByTheWatch) {
  const int port = testing_support::FreeTcpPort();
  const std::string config = folder_ + "/web.toml";
  std::ofstream(config) << "[http]\nlisten = \"127.0.0.1:" << port << "\"\n";
  Start(config);
  const auto frameShown = [&](const std::string& frame) {
    for (int i = 0; i < 500; ++i) {
      try {
        const fake::Answer board = fake::Ask(port, "GET", "/api/boards/greenhouse");
        if (board.status == 200 && nlohmann::json::parse(board.body)["frame"] == frame) {
          return true;
        }
      } catch (const std::runtime_error&) {
        // Not listening yet.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  RecordElsewhere(relay::Outputs::Only(1));
  ASSERT_TRUE(frameShown("0C 80")) << Log();
  // Read once more and changed since: the answer follows the folder, not what it read first.
  RecordElsewhere(relay::Outputs::Only(2) | relay::Outputs::Only(4));
  EXPECT_TRUE(frameShown("0C 50")) << Log();
  // Port 3 linked to another line, whose board is remembered otherwise: that board now.
  Pty other;
  {
    const state::Store store;
    const state::LineLock lock(store, other.SlavePath());
    state::BoardState board;
    board.line = other.SlavePath();
    board.address = 12;
    board.outputs = relay::Outputs::Only(3);
    board.confirmed = true;
    board.changed = std::chrono::system_clock::now();
    store.Write(lock, board);
  }
  // Long after that record was seen (a board of no served line), the link changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::filesystem::remove(folder_ + "/ports/com3");
  std::filesystem::create_symlink(other.SlavePath(), folder_ + "/ports/com3");
  EXPECT_TRUE(frameShown("0C 20")) << Log();
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// One command line and its answer. An argument that starts with "@" names a file in the test's
// folder, which does not exist yet when the table is built.
struct Invocation {
  std::vector<std::string> args;
  int status;
  const char* out;  // a part of standard output
  const char* err;  // a part of standard error
};

class Invocations : public ::testing::TestWithParam<Invocation> {};

TEST_P(Invocations, AnswerAsDocumented) {
  const std::string folder = Folder();
  std::ofstream(folder + "/good.toml") << "[mqtt]\nurl = \"mqtt://127.0.0.1\"\n";
  std::ofstream(folder + "/boards.toml") << "[[board]]\nid = \"a\"\nport = 1\naddress = 1\n";
  std::ofstream(folder + "/old.toml")
      << "[mqtt]\nurl = \"mqtt://127.0.0.1\"\n[[board]]\nname = \"a\"\nport = 1\naddress = 1\n";
  testing_support::ScopedEnv boards("VOSTEM_BOARDS", folder + "/boards.toml");
  std::ofstream(folder + "/bad.toml") << "[mqtt]\nurl = \"mqtt://127.0.0.1\"\ncolor = 1\n";
  std::ofstream(folder + "/web.toml") << "[http]\nlisten = \"127.0.0.1:8181\"\n";
  std::ofstream(folder + "/open-web.toml") << "[http]\nlisten = \"0.0.0.0:8181\"\n";
  std::ofstream(folder + "/faceless.toml") << "[boards]\n";
  std::ofstream(folder + "/users") << "ada:$6$salt$hash\n";
  // The mode is set outright, so the umask of whoever runs the tests does not decide whether
  // others can read the file.
  chmod((folder + "/users").c_str(), 0644);
  std::ofstream(folder + "/open-users.toml")
      << "[http]\nlisten = \"127.0.0.1:8181\"\nusers_file = \"" << folder << "/users\"\n";
  std::ofstream(folder + "/secret") << "hunter2\n";
  chmod((folder + "/secret").c_str(), 0644);
  std::ofstream(folder + "/open.toml")
      << "[mqtt]\nurl = \"mqtt://127.0.0.1\"\nusername = \"u\"\npassword_file = \"" << folder
      << "/secret\"\n";
  std::vector<std::string> args = {VOSTEMD};
  for (const std::string& a : GetParam().args) {
    // "@web.toml" becomes the folder, a slash and "web.toml". rfind from position 0 matches at the
    // very start only, so an "@" further on is left alone.
    args.push_back(a.rfind("@", 0) == 0 ? folder + "/" + a.substr(1) : a);
  }
  const testing_support::RunResult r = testing_support::Run(args);
  // Removed before the checks; the output is already in `r`, and a failure leaves no folder
  // behind.
  std::filesystem::remove_all(folder);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE(r.out.find(GetParam().out), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
  // Holds for each row: the content of the password file must not turn up in a message, even one
  // that complains about that file.
  EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Invocations,
    ::testing::Values(
        Invocation{{"--help"}, 0, "Usage: vostemd --config FILE", ""},
        Invocation{{"--version"}, 0, "vostemd ", ""}, Invocation{{}, 2, "", "give --config FILE"},
        Invocation{{"--bogus"}, 2, "", "vostemd --help"},
        Invocation{{"--check", "--config", "@good.toml"}, 0, "1 board from", ""},
        // Either face alone, never none; beyond this machine only with logins.
        Invocation{{"--check", "--config", "@web.toml"}, 0, "HTTP on 127.0.0.1:8181", ""},
        Invocation{
            {"--check", "--config", "@faceless.toml"}, 2, "", "no [mqtt] table and no [http]"},
        Invocation{{"--check", "--config", "@open-web.toml"}, 2, "", "users_file"},
        Invocation{{"--config", "@open-web.toml"}, 2, "", "users_file"},
        Invocation{{"--check", "--config", "@open-users.toml"}, 2, "", "chmod 600"},
        Invocation{{"--check", "--config", "@old.toml"}, 2, "", "old.toml:3: boards are no longer"},
        Invocation{
            {"--check", "--config", "@bad.toml"}, 2, "", "bad.toml:3: unknown key \"color\""},
        Invocation{{"--check", "--config", "@none.toml"}, 2, "", "cannot read"},
        Invocation{{"--check", "--config", "@open.toml"}, 2, "", "chmod 600"},
        Invocation{{"--config", "@open.toml"}, 2, "", "chmod 600"}));

// Who switched what, and how the service is doing, as operators see it: the log through the
// API, the metrics checked by Debian's promtool and scraped by a real Prometheus server.
class Observed : public Program {
 protected:
  // Waits, within a bound, for the web face to answer.
  static fake::Answer Ready(int port, const std::string& path) {
    fake::Answer answer;
    for (int i = 0; i < 500 && answer.status != 200; ++i) {
      try {
        answer = fake::Ask(port, "GET", path);
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return answer;
  }
  // Switches through both faces and vostemctl; returns the HTTP port.
  int SwitchEverywhere() {
    const int port = testing_support::FreeTcpPort();
    Start(WriteConfig("\n[http]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n"));
    EXPECT_TRUE(Online()) << Log();
    EXPECT_EQ(Ready(port, "/api/boards").status, 200) << Log();
    EXPECT_EQ(fake::Ask(port, "PUT", "/api/boards/greenhouse", "1010").status, 200);
    EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame1010);
    probe_.Publish("vostem/greenhouse/3/set", "OFF");
    EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame1000);
    const testing_support::RunResult r =
        testing_support::Run({VOSTEMCTL, "set", "-p", "3", "-a", "12", "0000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pty_.ReadExactly(2, 5000), kFrame0000);
    return port;
  }
  static std::string Metrics(int port) {
    const fake::Answer metrics = fake::Ask(port, "GET", "/metrics");
    EXPECT_EQ(metrics.status, 200) << metrics.body;
    return metrics.body;
  }
};

TEST_F(Observed, TheLogShowsWhoSwitchedThroughEachFaceAndTheMetricsCountIt) {
  const int port = SwitchEverywhere();
  const fake::Answer log = fake::Ask(port, "GET", "/api/log?board=greenhouse&limit=10");
  ASSERT_EQ(log.status, 200) << log.body;
  const nlohmann::json records = nlohmann::json::parse(log.body);
  ASSERT_EQ(records.size(), 3u) << log.body;
  EXPECT_EQ(records[0]["face"], "http");
  EXPECT_EQ(records[0]["who"], "loopback") << "no logins: only this machine can ask";
  EXPECT_EQ(records[0]["after"], "1010");
  EXPECT_EQ(records[1]["face"], "mqtt");
  EXPECT_EQ(records[1]["who"], "vostem/greenhouse/3/set");
  EXPECT_EQ(records[1]["before"], "1010");
  EXPECT_EQ(records[2]["face"], "vostemctl") << "another program's press is in the same log";
  EXPECT_EQ(records[2]["board"], nullptr) << "named by its place";
  // The limit takes the last ones; since takes the later ones.
  const nlohmann::json last =
      nlohmann::json::parse(fake::Ask(port, "GET", "/api/log?limit=1").body);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["face"], "vostemctl");
  const std::string since = records[1]["time"];
  const fake::Answer later = fake::Ask(port, "GET", "/api/log?since=" + since);
  EXPECT_EQ(nlohmann::json::parse(later.body).size(), 2u) << later.body;
  EXPECT_EQ(fake::Ask(port, "GET", "/api/log?since=yesterday").status, 400);
  EXPECT_EQ(fake::Ask(port, "GET", "/api/log?limit=0").status, 400);
  EXPECT_EQ(fake::Ask(port, "GET", "/api/log?board=attic").status, 404);
  EXPECT_EQ(fake::Ask(port, "POST", "/api/log").status, 405);

  // The MQTT attributes carry the last change and by whom.
  ASSERT_TRUE(probe_.WaitUntil([](const std::vector<MqttProbe::Message>& all) {
    for (const auto& m : all) {
      if (m.topic == "vostem/greenhouse" &&
          m.payload.find(R"("changed_by":"vostem/greenhouse/3/set","changed_through":"mqtt")") !=
              std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  const std::string metrics = Metrics(port);
  EXPECT_NE(
      metrics.find(R"(vostem_presses_total{board="greenhouse",face="http",outcome="confirmed"} 1)"),
      std::string::npos)
      << metrics;
  EXPECT_NE(
      metrics.find(R"(vostem_presses_total{board="greenhouse",face="mqtt",outcome="confirmed"} 1)"),
      std::string::npos);
  EXPECT_NE(metrics.find("vostem_press_duration_seconds_count 2\n"), std::string::npos);
  EXPECT_NE(metrics.find("vostem_mqtt_connected 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("vostem_mqtt_reconnects_total 0\n"), std::string::npos);
  EXPECT_NE(metrics.find(R"(vostem_line_failures_total{board="greenhouse"} 0)"), std::string::npos);
  EXPECT_NE(metrics.find("vostem_http_event_streams_open 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("vostem_build_info{version=\""), std::string::npos);

  // Each of the service's frames is one line of its own log, who and through which face.
  EXPECT_NE(Log().find("board greenhouse: outputs 1010 (confirmed), by loopback through http\n"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("board greenhouse: outputs 1000 (confirmed), by vostem/greenhouse/3/set "
                       "through mqtt\n"),
            std::string::npos);

  // Debian's promtool reads it as Prometheus would, and finds nothing wrong.
  const std::string file = folder_ + "/metrics.txt";
  std::ofstream(file) << metrics;
  const testing_support::RunResult check =
      testing_support::Run({"/bin/sh", "-c", "promtool check metrics < \"$0\"", file});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "") << "promtool found problems";
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

TEST_F(Observed, APrometheusServerOnLoopbackScrapesThePressesMade) {
  const int port = SwitchEverywhere();
  const int prometheusPort = testing_support::FreeTcpPort();
  const std::string config = folder_ + "/prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n"
                        << "scrape_configs:\n  - job_name: vostem\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << port << "']\n";
  const pid_t prometheus = fork();
  if (prometheus == 0) {
    const std::string log = folder_ + "/prometheus.log";
    if (!freopen(log.c_str(), "w", stderr)) _exit(126);
    const std::string configArg = "--config.file=" + config;
    const std::string storage = "--storage.tsdb.path=" + folder_ + "/tsdb";
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort);
    execlp("prometheus", "prometheus", configArg.c_str(), storage.c_str(), listen.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(prometheus, 0);
  // Bounded: Prometheus starts, scrapes every second, and answers the query once it has.
  nlohmann::json found;
  for (int i = 0; i < 600 && found.is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      const fake::Answer answer = fake::Ask(
          prometheusPort, "GET",
          "/api/v1/"
          "query?query=sum%20by%20(face)%20(vostem_presses_total%7Bboard%3D%22greenhouse%22%7D)");
      if (answer.status != 200) continue;
      const nlohmann::json result = nlohmann::json::parse(answer.body)["data"]["result"];
      if (result.size() >= 2) found = result;
    } catch (const std::exception&) {
      // not listening yet
    }
  }
  kill(prometheus, SIGTERM);
  waitpid(prometheus, nullptr, 0);
  ASSERT_FALSE(found.is_null()) << "Prometheus never showed the presses";
  std::map<std::string, std::string> byFace;
  for (const auto& series : found) byFace[series["metric"]["face"]] = series["value"][1];
  EXPECT_EQ(byFace["http"], "1");
  EXPECT_EQ(byFace["mqtt"], "1");
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

}  // namespace
