// The MQTT face on the service's core against a real mosquitto on loopback, with boards in
// memory: what reaches the boards, in which order, and what the broker's subscribers see.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "service/Config.h"
#include "service/core/Service.h"
#include "service/mqtt/Face.h"
#include "tests/service/FakeBoards.h"
#include "tests/support/Mosquitto.h"

namespace {

using testing_support::FakeBoards;
using testing_support::Mosquitto;
using testing_support::MqttProbe;
using Outputs = relay::Outputs;

class Log {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::size_t Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

registry::Board Board(const std::string& name, int port, int address) {
  registry::Board b;
  b.id = name;
  b.label = name;
  b.port = port;
  b.address = address;
  for (int i = 0; i < 4; ++i) {
    b.outputs[i].number = i + 1;
    b.outputs[i].label = name + " output " + std::to_string(i + 1);
  }
  return b;
}

// The service as vostemd runs it with the MQTT face alone: the core on the boards, the face on
// the core.
struct Running {
  Running(FakeBoards& boards, const service::Config& config, const std::string& password,
          Log& log) {
    const auto sink = [&log](const std::string& l) { log.Add(l); };
    core::Service::Options options;
    core = std::make_unique<core::Service>(boards, config.boards, sink, options);
    face = std::make_unique<mqtt::Face>(config.broker, password, *core, sink, config.file);
    core->Start();
    face->Start();
  }
  bool Stop() {
    core->Stop();
    return face->Stop();
  }

  std::unique_ptr<core::Service> core;
  std::unique_ptr<mqtt::Face> face;
};

// How many commands the face said were superseded, in the notices on `topic`.
template <typename Messages>
std::size_t SupersededIn(const Messages& all, const std::string& topic) {
  std::size_t n = 0;
  for (const auto& m : all) {
    if (m.topic != topic || m.payload.find("superseded by a later one") == std::string::npos) {
      continue;
    }
    n += m.payload.rfind("an earlier command", 0) == 0 ? 1 : std::stoul(m.payload);
  }
  return n;
}

Outputs Digits(const std::string& four) {
  return {four[0] == '1', four[1] == '1', four[2] == '1', four[3] == '1'};
}

// Whether `seen` is `sent` with some left out, in the same order.
bool InOrder(const std::vector<Outputs>& seen, const std::vector<Outputs>& sent) {
  std::size_t at = 0;
  for (const Outputs& outputs : seen) {
    while (at < sent.size() && sent[at] != outputs) ++at;
    if (at == sent.size()) return false;
    ++at;
  }
  return true;
}

class FaceOnBroker : public ::testing::Test {
 protected:
  FaceOnBroker() : probe_(broker_.Port(), "probe") { probe_.Subscribe("#"); }

  service::Config MakeConfig(const std::string& base = "vostem",
                             const std::string& clientId = "vostem-test") {
    service::Config config;
    config.file = "test.toml";
    config.broker.url = broker_.Url();
    config.broker.host = "127.0.0.1";
    config.broker.port = broker_.Port();
    config.broker.clientId = clientId;
    config.broker.baseTopic = base;
    config.boards = {Board("greenhouse", 3, 12), Board("door", 3, 13), Board("bench", 4, 1)};
    return config;
  }

  std::unique_ptr<Running> Start(FakeBoards& boards, const service::Config& config,
                                 Log* log = nullptr) {
    return std::make_unique<Running>(boards, config, "", log ? *log : log_);
  }
  std::unique_ptr<Running> Start() { return Start(boards_, MakeConfig()); }

  // Waits for the service's "online" (the n-th since the test began).
  bool Online(int n = 1, const std::string& base = "vostem") {
    return probe_.WaitUntil([&](const std::vector<MqttProbe::Message>& all) {
      int seen = 0;
      for (const auto& m : all) seen += m.topic == base + "/bridge/state" && m.payload == "online";
      return seen >= n;
    });
  }
  bool FramesReach(const FakeBoards& boards, std::size_t count, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (boards.FrameCount() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Mosquitto broker_;
  MqttProbe probe_;
  FakeBoards boards_;
  Log log_;
};

TEST_F(FaceOnBroker, TopicsAndDiscovery) {
  boards_.Remember("door", {false, true, false, false});
  auto service = Start();
  ASSERT_TRUE(Online()) << log_.All();
  // A known board's state is published on connecting; an unknown one's is not made up.
  ASSERT_TRUE(probe_.WaitFor("vostem/door/2", "ON"));
  ASSERT_TRUE(probe_.WaitFor("vostem/door"));
  EXPECT_TRUE(probe_.On("vostem/greenhouse/1").empty());

  // Discovery: four switches per board, retained, at the documented topics.
  ASSERT_TRUE(probe_.WaitUntil([](const auto& all) {
    int n = 0;
    for (const auto& m : all) n += m.topic.rfind("homeassistant/switch/vostem-test/", 0) == 0;
    return n >= 12;
  }));
  const auto config = probe_.On("homeassistant/switch/vostem-test/greenhouse_3/config");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_TRUE(config[0].retained);
  const auto json = nlohmann::json::parse(config[0].payload);
  EXPECT_EQ(json["command_topic"], "vostem/greenhouse/3/set");
  EXPECT_EQ(json["state_topic"], "vostem/greenhouse/3");
  EXPECT_EQ(json["availability"][0]["topic"], "vostem/bridge/state");
  EXPECT_EQ(json["availability"][1]["topic"], "vostem/greenhouse/availability");
  EXPECT_EQ(json["name"], "greenhouse output 3");

  // A whole board, then one output: one frame each, and every state topic after each.
  probe_.Publish("vostem/greenhouse/set", "1010");
  ASSERT_TRUE(probe_.WaitForJson(
      "vostem/greenhouse",
      nlohmann::json::parse(R"({"1":"ON","2":"OFF","3":"ON","4":"OFF","frame":"0C A0",)"
                            R"("confirmed":true,"port":3,"address":12,"error":""})")));
  probe_.Publish("vostem/greenhouse/4/set", "ON");
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/4", "ON"));
  probe_.Publish("vostem/greenhouse/set", R"({"1":"OFF","2":"TOGGLE"})");
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/2", "ON"));
  const auto frames = boards_.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].outputs, Digits("1010"));
  EXPECT_EQ(frames[1].outputs, Digits("1011"));
  EXPECT_EQ(frames[2].outputs, Digits("0111"));
  const auto one = probe_.On("vostem/greenhouse/1");
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[2].payload, "OFF");
  EXPECT_TRUE(one[2].retained);

  // A frame by another program appears on the topics.
  boards_.SwitchElsewhere("bench", {true, true, false, false});
  ASSERT_TRUE(probe_.WaitForJson(
      "vostem/bench",
      nlohmann::json::parse(R"({"1":"ON","2":"ON","3":"OFF","4":"OFF","frame":"01 C0",)"
                            R"("confirmed":true,"port":4,"address":1,"error":""})")));

  // Home Assistant coming back asks for discovery again.
  probe_.Clear();
  probe_.Publish("homeassistant/status", "online");
  ASSERT_TRUE(probe_.WaitFor("homeassistant/switch/vostem-test/bench_4/config"));
}

TEST_F(FaceOnBroker, RecordsOfSwitchesNoLongerConfiguredAreClearedAtConnect) {
  // Left by an earlier run: a board since removed, a board still served, and another
  // service's and another kind's records, which are not this service's to touch.
  const std::string own = "homeassistant/switch/vostem-test/";
  probe_.Publish(own + "oldboard_1/config", R"({"name":"gone"})", 1, true);
  probe_.Publish(own + "bench_5/config", R"({"name":"gone too"})", 1, true);
  probe_.Publish(own + "greenhouse_1/config", R"({"name":"as it was"})", 1, true);
  probe_.Publish("homeassistant/switch/other-service/oldboard_1/config", R"({"name":"x"})", 1,
                 true);
  probe_.Publish("homeassistant/light/vostem-test/oldboard_1/config", R"({"name":"y"})", 1, true);
  auto service = Start();
  ASSERT_TRUE(Online()) << log_.All();
  // Waits for the clearing itself: the probe also hears the records it left.
  const auto cleared = [&](const std::string& topic) {
    return probe_.WaitUntil([&](const auto& all) {
      for (const auto& m : all) {
        if (m.topic == topic && m.payload.empty() && m.retained) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(cleared(own + "oldboard_1/config")) << log_.All();
  ASSERT_TRUE(cleared(own + "bench_5/config")) << log_.All();
  EXPECT_EQ(log_.Count("no configured board has that switch"), 2u) << log_.All();

  // What a newcomer finds retained: the served switches and the other nodes' records.
  MqttProbe later(broker_.Port(), "later");
  later.Subscribe("homeassistant/#");
  ASSERT_TRUE(later.WaitUntil([](const auto& all) { return all.size() >= 14; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(later.On(own + "oldboard_1/config").empty());
  EXPECT_TRUE(later.On(own + "bench_5/config").empty());
  EXPECT_EQ(later.On("homeassistant/switch/other-service/oldboard_1/config").size(), 1u);
  EXPECT_EQ(later.On("homeassistant/light/vostem-test/oldboard_1/config").size(), 1u);
  const auto greenhouse = later.On(own + "greenhouse_1/config");
  ASSERT_EQ(greenhouse.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(greenhouse[0].payload)["default_entity_id"],
            "switch.greenhouse_1");

  // The sweep is over: a record published now is not gathered until the next connect.
  probe_.Publish(own + "late_1/config", R"({"name":"late"})", 1, true);
  std::this_thread::sleep_for(mqtt::Face::kSweepWindow + std::chrono::milliseconds(300));
  EXPECT_EQ(probe_.On(own + "late_1/config").size(), 1u);
}

TEST_F(FaceOnBroker, ABoardWhoseLineFailsIsUnavailableUntilAFrameGetsThrough) {
  boards_.Remember("bench", {false, false, false, false});
  auto service = Start();
  ASSERT_TRUE(Online());
  const auto retained = [&](const std::string& topic, const std::string& payload) {
    return probe_.WaitUntil([&](const auto& all) {
      std::string last;
      bool kept = false;
      for (const auto& m : all) {
        if (m.topic == topic) last = m.payload, kept = m.retained;
      }
      return kept && last == payload;
    });
  };
  ASSERT_TRUE(retained("vostem/bench/availability", "online"));
  ASSERT_TRUE(retained("vostem/door/availability", "online"));

  // The line goes away: the board's switches go unavailable, and its JSON says why.
  boards_.Fail(true);
  probe_.Publish("vostem/bench/set", "1111");
  ASSERT_TRUE(retained("vostem/bench/availability", "offline"));
  ASSERT_TRUE(probe_.WaitUntil([](const auto& all) {
    for (const auto& m : all) {
      if (m.topic == "vostem/bench" && m.retained &&
          m.payload.find(R"j("error":"Port is not open (the line went away)")j") !=
              std::string::npos) {
        return true;
      }
    }
    return false;
  })) << log_.All();
  // A command refused before any frame says nothing of a line: door stays available.
  probe_.Publish("vostem/door/1/set", "ON");
  ASSERT_TRUE(probe_.WaitFor("vostem/door/error"));
  // Nor does a frame the press refused before the line (its lock held elsewhere).
  boards_.Refuse("the line's lock is held by another program");
  probe_.Publish("vostem/door/set", "1111");
  ASSERT_TRUE(probe_.WaitFor("vostem/door/error", "the line's lock is held by another program"));
  boards_.Refuse("");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probe_.On("vostem/door/availability").size(), 1u);

  // A new connection keeps what is known: still offline.
  broker_.Stop();
  broker_.Start();
  MqttProbe after(broker_.Port(), "probe-after");
  after.Subscribe("vostem/#");
  ASSERT_TRUE(after.WaitFor("vostem/bridge/state", "online", 5000)) << log_.All();
  ASSERT_TRUE(after.WaitFor("vostem/bench/availability"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(after.On("vostem/bench/availability").back().payload, "offline");

  const auto retainedAfter = [&](const std::string& topic, const std::string& payload) {
    return after.WaitUntil([&](const auto& all) {
      for (const auto& m : all) {
        if (m.topic == topic && m.retained &&
            (m.payload == payload ||
             (payload.front() == '{' &&
              testing_support::JsonHas(m.payload, nlohmann::json::parse(payload))))) {
          return true;
        }
      }
      return false;
    });
  };
  // The line is back: the next frame makes the board available again, with no error.
  boards_.Fail(false);
  after.Publish("vostem/bench/set", "0110");
  ASSERT_TRUE(retainedAfter("vostem/bench/availability", "online"));
  ASSERT_TRUE(retainedAfter("vostem/bench",
                            R"({"1":"OFF","2":"ON","3":"ON","4":"OFF",)"
                            R"("frame":"01 60","confirmed":true,"port":4,"address":1,)"
                            R"("error":""})"));
}

// Home Assistant's way out of an unknown state: the board's "All off" button, pressed as Home
// Assistant presses it, from what its retained record says.
TEST_F(FaceOnBroker, TheAllOffButtonBringsAnUnknownBoardToAKnownState) {
  boards_.Remember("bench", {true, false, true, false});
  auto service = Start();
  ASSERT_TRUE(Online()) << log_.All();
  ASSERT_TRUE(probe_.WaitFor("homeassistant/button/vostem-test/greenhouse_all_off/config"));
  const auto record = nlohmann::json::parse(
      probe_.On("homeassistant/button/vostem-test/greenhouse_all_off/config").at(0).payload);
  EXPECT_TRUE(probe_.On("vostem/greenhouse/1").empty()) << "greenhouse starts unknown";
  probe_.Publish(record["command_topic"], record["payload_press"], record["qos"]);
  ASSERT_TRUE(probe_.WaitForJson(
      "vostem/greenhouse",
      nlohmann::json::parse(R"({"1":"OFF","2":"OFF","3":"OFF","4":"OFF","frame":"0C 00",)"
                            R"("confirmed":true})")))
      << log_.All();
  for (int output = 1; output <= 4; ++output) {
    EXPECT_TRUE(probe_.WaitFor("vostem/greenhouse/" + std::to_string(output), "OFF"));
  }
  // A known board's button switches it off as well.
  const auto bench = nlohmann::json::parse(
      probe_.On("homeassistant/button/vostem-test/bench_all_off/config").at(0).payload);
  probe_.Publish(bench["command_topic"], bench["payload_press"], bench["qos"]);
  ASSERT_TRUE(probe_.WaitForJson("vostem/bench", nlohmann::json::parse(R"({"frame":"01 00"})")));
  const auto frames = boards_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].outputs, Digits("0000"));
  EXPECT_EQ(frames[1].outputs, Digits("0000"));
}

// A broker that kept nothing over its restart, and Home Assistant started again: every known
// board's state topics are there again without any switching.
TEST_F(FaceOnBroker, EveryStateTopicIsPublishedAgainAfterABrokerForgotThem) {
  boards_.Remember("door", {false, true, false, false});
  boards_.Remember("bench", {true, true, false, true});
  auto service = Start();
  ASSERT_TRUE(Online());
  probe_.Publish("vostem/greenhouse/set", "1010");
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/3", "ON"));

  broker_.Stop();
  broker_.Forget();
  broker_.Start();
  const std::map<std::string, std::string> states = {
      {"vostem/greenhouse/1", "ON"},  {"vostem/greenhouse/2", "OFF"}, {"vostem/greenhouse/3", "ON"},
      {"vostem/greenhouse/4", "OFF"}, {"vostem/door/1", "OFF"},       {"vostem/door/2", "ON"},
      {"vostem/door/3", "OFF"},       {"vostem/door/4", "OFF"},       {"vostem/bench/1", "ON"},
      {"vostem/bench/2", "ON"},       {"vostem/bench/3", "OFF"},      {"vostem/bench/4", "ON"}};
  const auto allThere = [&](const std::vector<MqttProbe::Message>& all, bool retainedOnly) {
    std::set<std::string> seen;
    for (const auto& m : all) {
      const auto state = states.find(m.topic);
      if (state != states.end() && state->second == m.payload && (m.retained || !retainedOnly)) {
        seen.insert(m.topic);
      }
      if ((m.topic == "vostem/greenhouse" || m.topic == "vostem/door" ||
           m.topic == "vostem/bench") &&
          (m.retained || !retainedOnly)) {
        seen.insert(m.topic);
      }
    }
    return seen.size() == states.size() + 3;
  };
  {
    // A subscriber that comes after the reconnection gets them from the broker, retained.
    MqttProbe after(broker_.Port(), "probe-after");
    after.Subscribe("vostem/bridge/state");
    ASSERT_TRUE(after.WaitFor("vostem/bridge/state", "online", 5000)) << log_.All();
    MqttProbe late(broker_.Port(), "probe-late");
    late.Subscribe("vostem/#");
    EXPECT_TRUE(late.WaitUntil([&](const auto& all) { return allThere(all, true); }, 5000))
        << log_.All();
  }
  // Home Assistant starting again hears them again, as they are now.
  MqttProbe ha(broker_.Port(), "probe-ha");
  ha.Subscribe("vostem/+/+");
  ha.Subscribe("vostem/+");
  ha.Clear();
  ha.Publish("homeassistant/status", "online");
  EXPECT_TRUE(ha.WaitUntil([&](const auto& all) { return allThere(all, false); }, 5000));
}

TEST_F(FaceOnBroker, RetainedCommandsNeverSwitchAnything) {
  probe_.Publish("vostem/greenhouse/1/set", "ON", 2, true);
  probe_.Publish("vostem/greenhouse/set", "1111", 2, true);
  probe_.Publish("vostem/bench/2/pulse", "1s", 2, true);
  auto service = Start();
  ASSERT_TRUE(Online());
  // A command after them goes through, so they had their chance to arrive first.
  probe_.Publish("vostem/door/set", "0001");
  ASSERT_TRUE(FramesReach(boards_, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto frames = boards_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].board, "door");
}

// Published retained while the service listens: carried out this once, as any command, and
// cleared from the broker, so no later subscriber finds it kept there; a refused one too.
TEST_F(FaceOnBroker, ARetainedCommandIsCarriedOutOnceAndClearedFromTheBroker) {
  auto service = Start();
  ASSERT_TRUE(Online());
  probe_.Publish("vostem/greenhouse/set", "1111", 2, true);
  probe_.Publish("vostem/bench/1/set", "ONN", 2, true);
  ASSERT_TRUE(FramesReach(boards_, 1));
  const auto cleared = [&](const std::string& topic) {
    return probe_.WaitUntil([&](const auto& all) {
      for (const auto& m : all) {
        if (m.topic == topic && m.payload.empty()) return true;
      }
      return false;
    });
  };
  EXPECT_TRUE(cleared("vostem/greenhouse/set")) << log_.All();
  EXPECT_TRUE(cleared("vostem/bench/1/set")) << log_.All();
  ASSERT_TRUE(probe_.WaitFor("vostem/bench/error"));

  MqttProbe later(broker_.Port(), "probe-later");
  later.Subscribe("vostem/#");
  ASSERT_TRUE(later.WaitFor("vostem/bridge/state", "online", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(later.On("vostem/greenhouse/set").empty()) << "the broker still keeps it";
  EXPECT_TRUE(later.On("vostem/bench/1/set").empty()) << "the broker still keeps it";
  const auto frames = boards_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].board, "greenhouse");
  EXPECT_EQ(log_.Count("cleared the retained command"), 2u) << log_.All();
}

TEST_F(FaceOnBroker, BadInputIsRefusedWithAReasonAndNeverAFrame) {
  auto service = Start();
  ASSERT_TRUE(Online());
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"vostem/greenhouse/1/set", "ONN"},
      {"vostem/greenhouse/1/set", std::string(2000, 'O')},
      {"vostem/greenhouse/1/set", "\xC3\x28"},
      {"vostem/greenhouse/set", "{\"1\":"},
      {"vostem/greenhouse/set", "{\"9\":\"ON\"}"},
      {"vostem/greenhouse/1/pulse", "forever"},
      {"vostem/greenhouse/7/set", "ON"},
      {"vostem/attic/1/set", "ON"},
      {"vostem/greenhouse/1/set", "TOGGLE"},  // the state is not known yet
  };
  for (const auto& [topic, payload] : bad) probe_.Publish(topic, payload);
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/error", "", 5000));
  ASSERT_TRUE(probe_.WaitUntil([](const auto& all) {
    int n = 0;
    for (const auto& m : all) n += m.topic == "vostem/greenhouse/error";
    return n >= 8;
  })) << log_.All();
  ASSERT_TRUE(probe_.WaitFor("vostem/attic/error"));
  const auto attic = probe_.On("vostem/attic/error");
  EXPECT_NE(attic[0].payload.find("no board \"attic\""), std::string::npos) << attic[0].payload;
  EXPECT_FALSE(attic[0].retained);
  EXPECT_EQ(log_.Count("refused a command"), 8u) << log_.All();
  EXPECT_EQ(boards_.FrameCount(), 0u);
  // And the service goes on.
  probe_.Publish("vostem/greenhouse/set", "1000");
  ASSERT_TRUE(FramesReach(boards_, 1));
}

TEST_F(FaceOnBroker, ASerialFailureIsPublishedAndTheServiceGoesOn) {
  auto service = Start();
  ASSERT_TRUE(Online());
  boards_.Fail(true);
  probe_.Publish("vostem/bench/set", "1111");
  ASSERT_TRUE(probe_.WaitFor("vostem/bench/error", "Port is not open (the line went away)"));
  boards_.Fail(false);
  probe_.Publish("vostem/bench/set", "0110");
  ASSERT_TRUE(probe_.WaitFor("vostem/bench/3", "ON"));
}

TEST_F(FaceOnBroker, APulseSwitchesBackUnlessAnotherCommandChangedTheOutput) {
  boards_.Remember("bench", {false, false, false, false});
  auto service = Start();
  ASSERT_TRUE(Online());
  probe_.Publish("vostem/bench/1/pulse", "100ms");
  probe_.Publish("vostem/bench/2/pulse", "300ms");
  probe_.Publish("vostem/bench/2/set", "ON");  // during the pulse: output 2 stays on
  ASSERT_TRUE(FramesReach(boards_, 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto frames = boards_.Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].outputs, Digits("1000"));
  EXPECT_EQ(frames[1].outputs, Digits("1100"));
  EXPECT_EQ(frames[2].outputs, Digits("1100"));
  EXPECT_EQ(frames[3].outputs, Digits("0100"));  // the end of the first pulse only
}

TEST_F(FaceOnBroker, StoppingEndsRunningPulsesAndSaysOffline) {
  boards_.Remember("bench", {false, false, true, false});
  auto service = Start();
  ASSERT_TRUE(Online());
  probe_.Publish("vostem/bench/1/pulse", "1h");
  ASSERT_TRUE(FramesReach(boards_, 1));
  service->Stop();
  const auto frames = boards_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].outputs, Digits("0010"));
  ASSERT_TRUE(probe_.WaitFor("vostem/bridge/state", "offline"));
  EXPECT_TRUE(probe_.On("vostem/bridge/state").back().retained);
}

// Commands that wait for a board are bounded by the board, not by their number: those that a
// later one superseded are told so, and every board ends at the last command sent to it.
TEST_F(FaceOnBroker, CommandsPublishedWhileTheServiceIsAwayEndAtTheLastInOrder) {
  auto first = Start();
  ASSERT_TRUE(Online());
  first->Stop();
  first.reset();
  ASSERT_TRUE(probe_.WaitFor("vostem/bridge/state", "offline"));
  std::vector<Outputs> sent;
  for (int i = 0; i < 50; ++i) {
    std::string digits;
    for (int bit = 3; bit >= 0; --bit) digits += (i >> bit) & 1 ? '1' : '0';
    probe_.Publish("vostem/greenhouse/set", digits);
    sent.push_back(Digits(digits));
  }
  auto second = Start();
  // Each became a frame, or was told superseded by a later one.
  ASSERT_TRUE(probe_.WaitUntil([&](const auto& all) {
    return boards_.FrameCount() + SupersededIn(all, "vostem/greenhouse/error") >= sent.size();
  })) << boards_.FrameCount()
      << log_.All() << broker_.Log();
  const auto frames = boards_.Frames();
  std::vector<Outputs> seen;
  for (const auto& f : frames) seen.push_back(f.outputs);
  EXPECT_TRUE(InOrder(seen, sent));
  EXPECT_EQ(seen.back(), sent.back());
  EXPECT_EQ(seen.size() + SupersededIn(probe_.All(), "vostem/greenhouse/error"), sent.size());
}

TEST_F(FaceOnBroker, ABrokerRestartLosesNoCommandAndTheServiceComesBackOnline) {
  boards_.SetFrameTime(std::chrono::milliseconds(3));
  auto service = Start();
  ASSERT_TRUE(Online());
  ASSERT_TRUE(probe_.WaitFor("homeassistant/switch/vostem-test/bench_4/config"));
  // Commands the broker has accepted, most still queued for the slow board when it stops.
  constexpr int kCommands = 300;
  std::vector<Outputs> sent;
  for (int i = 0; i < kCommands; ++i) {
    probe_.Publish("vostem/bench/set", (i % 2) ? "1001" : "0110");
    sent.push_back(Digits((i % 2) ? "1001" : "0110"));
  }
  broker_.Stop();
  const std::size_t before = boards_.FrameCount();
  broker_.Start();
  MqttProbe after(broker_.Port(), "probe-after");
  after.Subscribe("#");
  // Online again, the state and discovery republished.
  ASSERT_TRUE(after.WaitFor("vostem/bridge/state", "online", 5000)) << log_.All();
  after.Publish("vostem/bench/4/set", "TOGGLE");
  // The toggle comes after every command the broker kept, on the last of them.
  ASSERT_TRUE(after.WaitUntil(
      [](const auto& all) {
        for (const auto& m : all) {
          if (m.topic == "vostem/bench" &&
              testing_support::JsonHas(m.payload,
                                       {{"1", "ON"}, {"2", "OFF"}, {"3", "OFF"}, {"4", "OFF"}})) {
            return true;
          }
        }
        return false;
      },
      10000))
      << boards_.FrameCount() << log_.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<Outputs> seen;
  for (const auto& f : boards_.Frames()) seen.push_back(f.outputs);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_LT(before, static_cast<std::size_t>(kCommands)) << "nothing was in flight";
  EXPECT_EQ(seen.back(), Digits("1000"));
  seen.pop_back();
  EXPECT_EQ(seen.back(), sent.back());
  EXPECT_TRUE(InOrder(seen, sent));
}

TEST_F(FaceOnBroker, TwoServicesWithTheirOwnBaseTopicsDoNotHearEachOther) {
  FakeBoards other;
  auto a = Start(boards_, MakeConfig("site/a", "bridge-a"));
  auto b = Start(other, MakeConfig("site/b", "bridge-b"));
  ASSERT_TRUE(Online(1, "site/a"));
  ASSERT_TRUE(Online(1, "site/b"));
  probe_.Publish("site/a/bench/set", "1000");
  probe_.Publish("site/b/bench/set", "0001");
  probe_.Publish("site/b/bench/2/set", "ON");
  ASSERT_TRUE(probe_.WaitFor("site/b/bench/2", "ON"));
  ASSERT_TRUE(probe_.WaitFor("site/a/bench/1", "ON"));
  ASSERT_EQ(boards_.FrameCount(), 1u);
  ASSERT_EQ(other.FrameCount(), 2u);
  EXPECT_EQ(boards_.Frames()[0].outputs, Digits("1000"));
  EXPECT_EQ(other.Frames()[1].outputs, Digits("0101"));
  // Neither service takes the other's topics for unknown boards of its own.
  EXPECT_TRUE(probe_.On("site/a/error").empty());
  EXPECT_EQ(log_.Count("refused"), 0u) << log_.All();
}

// 2,000 whole-board sets over 16 boards on one slow line: every board ends at the last state
// sent to it, its frames in the order sent, and each command is a frame or told superseded.
TEST_F(FaceOnBroker, AFloodOverSixteenBoardsOnOneLineEndsEachBoardAtItsLastCommand) {
  service::Config config = MakeConfig();
  config.boards.clear();
  for (int i = 0; i < 16; ++i) config.boards.push_back(Board("b" + std::to_string(i), 1, i));
  boards_.SetFrameTime(std::chrono::milliseconds(1));
  auto service = Start(boards_, config);
  ASSERT_TRUE(Online());
  constexpr int kCommands = 2000;
  std::map<std::string, std::vector<Outputs>> sent;
  for (int i = 0; i < kCommands; ++i) {
    const std::string board = "b" + std::to_string(i % 16);
    std::string digits;
    for (int bit = 3; bit >= 0; --bit) digits += ((i / 16) >> bit) & 1 ? '1' : '0';
    probe_.Publish("vostem/" + board + "/set", digits, 2, false, false);
    sent[board].push_back(Digits(digits));
  }
  ASSERT_TRUE(probe_.WaitPublished());
  const auto told = [&](const auto& all) {
    std::size_t n = 0;
    for (const auto& [board, list] : sent) n += SupersededIn(all, "vostem/" + board + "/error");
    return n;
  };
  ASSERT_TRUE(probe_.WaitUntil(
      [&](const auto& all) { return boards_.FrameCount() + told(all) >= kCommands; }, 30000))
      << boards_.FrameCount() << " frames, " << told(probe_.All()) << " superseded";
  std::map<std::string, std::vector<Outputs>> seen;
  for (const auto& f : boards_.Frames()) seen[f.board].push_back(f.outputs);
  for (const auto& [board, list] : sent) {
    ASSERT_FALSE(seen[board].empty()) << board;
    EXPECT_EQ(seen[board].back(), list.back()) << board;
    EXPECT_TRUE(InOrder(seen[board], list)) << board;
    // And the state its topic keeps, once the last publication arrived.
    nlohmann::json json;
    for (int i = 1; i <= 4; ++i) json[std::to_string(i)] = list.back().IsOn(i) ? "ON" : "OFF";
    EXPECT_TRUE(probe_.WaitUntil([&, topic = "vostem/" + board](const auto& all) {
      for (auto m = all.rbegin(); m != all.rend(); ++m) {
        if (m->topic == topic) return testing_support::JsonHas(m->payload, json);
      }
      return false;
    })) << board;
  }
  EXPECT_EQ(boards_.FrameCount() + told(probe_.All()), static_cast<std::size_t>(kCommands));
}

// A line that hangs while commands pour in: only the newest command for the board waits, each
// one it replaced is told so at once, and the boards on other lines never wait for it.
TEST_F(FaceOnBroker, AFloodOnAHeldLineKeepsOnlyTheNewestAndNeverHoldsTheOthers) {
  auto service = Start();
  ASSERT_TRUE(Online());
  boards_.Hold("bench");
  probe_.Publish("vostem/bench/set", "0000");
  ASSERT_TRUE(boards_.HoldReached());
  constexpr int kFlood = 1000;
  std::string last;
  for (int i = 0; i < kFlood; ++i) {
    last.clear();
    for (int bit = 3; bit >= 0; --bit) last += ((i + 1) >> bit) & 1 ? '1' : '0';
    probe_.Publish("vostem/bench/set", last, 2, false, false);
  }
  ASSERT_TRUE(probe_.WaitPublished());
  ASSERT_TRUE(probe_.WaitUntil([&](const auto& all) {
    return SupersededIn(all, "vostem/bench/error") >= kFlood - 1;
  })) << SupersededIn(probe_.All(), "vostem/bench/error");
  // Another line goes on meanwhile.
  probe_.Publish("vostem/greenhouse/set", "1000");
  ASSERT_TRUE(FramesReach(boards_, 1));
  EXPECT_EQ(boards_.Frames()[0].board, "greenhouse");
  boards_.Release();
  ASSERT_TRUE(FramesReach(boards_, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<Outputs> seen;
  for (const auto& f : boards_.Frames()) {
    if (f.board == "bench") seen.push_back(f.outputs);
  }
  EXPECT_EQ(seen, (std::vector<Outputs>{Digits("0000"), Digits(last)}));
  EXPECT_EQ(SupersededIn(probe_.All(), "vostem/bench/error"), kFlood - 1u);
  probe_.Publish("vostem/bench/set", "1111");
  ASSERT_TRUE(FramesReach(boards_, 4));
}

}  // namespace

namespace {

// A broker with two more listeners beside the plain one the probe uses: one that wants a user
// name and password, one that speaks TLS with a certificate from an authority of the test's own.
class SecureBroker : public ::testing::Test {
 protected:
  static std::string MakeFiles() {
    char tmpl[] = "/tmp/vostemd-tls-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    const std::string f = tmpl;
    // Elliptic-curve keys: made in milliseconds, where RSA keys take long on a busy machine.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string commands =
        "cd " + f + " && openssl req -x509" + key + " -keyout ca.key -out ca.crt -days 2" +
        " -subj /CN=vostem-test-ca && openssl req -x509" + key +
        " -keyout other.key -out other.crt -days 2 -subj /CN=another-ca && openssl req" + key +
        " -keyout server.key -out server.csr -subj /CN=localhost && printf "
        "'subjectAltName=DNS:localhost\\n' > san && openssl x509 -req -in server.csr -CA ca.crt "
        "-CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile san && "
        "mosquitto_passwd -b -c passwd vostem 'c0rrect horse' && chmod 644 server.key passwd";
    if (std::system(("(" + commands + ") > " + f + "/log 2>&1").c_str()) != 0) {
      throw std::runtime_error("cannot make the test's certificates: " + commands);
    }
    return f;
  }

  SecureBroker()
      : files_(MakeFiles()),
        authPort_(testing_support::FreeTcpPort()),
        tlsPort_(testing_support::FreeTcpPort()),
        broker_("listener " + std::to_string(authPort_) + " 127.0.0.1\nallow_anonymous false\n" +
                "password_file " + files_ + "/passwd\nlistener " + std::to_string(tlsPort_) +
                " 127.0.0.1\nallow_anonymous true\ncafile " + files_ + "/ca.crt\ncertfile " +
                files_ + "/server.crt\nkeyfile " + files_ + "/server.key\n"),
        probe_(broker_.Port(), "probe") {
    probe_.Subscribe("#");
  }
  ~SecureBroker() override { std::filesystem::remove_all(files_); }

  service::Config MakeConfig(int port) {
    service::Config config;
    config.file = "test.toml";
    config.broker.host = "localhost";
    config.broker.port = port;
    config.broker.clientId = "secure";
    config.boards = {Board("bench", 1, 1)};
    return config;
  }
  bool LogSays(const Log& log, const std::string& part) {
    for (int i = 0; i < 500 && !log.Count(part); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log.Count(part) > 0;
  }

  std::string files_;
  int authPort_, tlsPort_;
  Mosquitto broker_;
  MqttProbe probe_;
  FakeBoards boards_;
  Log log_;
};

TEST_F(SecureBroker, TheRightPasswordConnectsAndAWrongOneIsRefusedUnlogged) {
  service::Config config = MakeConfig(authPort_);
  config.broker.username = "vostem";
  {
    Running wrong(boards_, config, "wr0ng horse", log_);
    EXPECT_TRUE(LogSays(log_, "refused the connection")) << log_.All();
  }
  EXPECT_EQ(log_.All().find("wr0ng"), std::string::npos) << log_.All();
  EXPECT_TRUE(probe_.On("vostem/bridge/state").empty());
  Running right(boards_, config, "c0rrect horse", log_);
  EXPECT_TRUE(probe_.WaitFor("vostem/bridge/state", "online")) << log_.All();
  EXPECT_EQ(log_.All().find("c0rrect"), std::string::npos) << log_.All();
}

TEST_F(SecureBroker, TlsChecksTheBrokersCertificateAgainstTheGivenAuthority) {
  service::Config config = MakeConfig(tlsPort_);
  config.broker.tls = true;
  config.broker.caFile = files_ + "/other.crt";
  {
    Running untrusted(boards_, config, "", log_);
    EXPECT_TRUE(LogSays(log_, "TLS")) << log_.All();
  }
  EXPECT_TRUE(probe_.On("vostem/bridge/state").empty());
  config.broker.caFile = files_ + "/ca.crt";
  Running trusted(boards_, config, "", log_);
  EXPECT_TRUE(probe_.WaitFor("vostem/bridge/state", "online")) << log_.All();
  probe_.Publish("vostem/bench/set", "1001");
  EXPECT_TRUE(probe_.WaitFor("vostem/bench/4", "ON"));
}

}  // namespace
