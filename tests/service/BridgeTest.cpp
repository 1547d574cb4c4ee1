// The bridge against a real mosquitto on loopback, with boards in memory: what reaches the
// boards, in which order, and what the broker's subscribers see.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "service/WebBoards.h"
#include "service/mqtt/Bridge.h"
#include "tests/service/FakeBoards.h"
#include "tests/support/Mosquitto.h"

namespace {

using testing_support::FakeBoards;
using testing_support::Mosquitto;
using testing_support::MqttProbe;
using Outputs = relay::Outputs;

// The bridges write to it through their log callback while the test reads it, so each method takes
// the lock. The mutex is mutable so that the const readers can lock it too.
class Log {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Counts lines, not occurrences: a line that holds `part` twice still adds one. The comparison
  // binds tighter than `+=`, so what is added is 0 or 1.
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

// Each output's text is built from the board's name, as in "greenhouse output 3"; the discovery
// test expects that very text as the switch's name.
bridge::BoardConfig Board(const std::string& name, int port, int address) {
  bridge::BoardConfig b;
  b.name = name;
  b.port = port;
  b.address = address;
  for (int i = 0; i < 4; ++i) b.outputs[i] = name + " output " + std::to_string(i + 1);
  return b;
}

// The leftmost digit is output 1: "1010" gives outputs 1 and 3 on, 2 and 4 off. A character other
// than '1' counts as off, so a typing slip in a test is not noticed. The string must have four
// digits.
Outputs Digits(const std::string& four) {
  return {four[0] == '1', four[1] == '1', four[2] == '1', four[3] == '1'};
}

// Tests keep their bridge in a local variable, so it is destroyed before the fixture's boards and
// log, which it refers to. A test that makes its own FakeBoards must declare it before the bridge
// for the same reason.
class BridgeOnBroker : public ::testing::Test {
 protected:
  // Subscribes before a test can start a bridge, so the probe also hears what is published at the
  // first connect. The "#" filter matches ordinary topics at any depth, whatever base topic a test
  // chooses.
  BridgeOnBroker() : probe_(broker_.Port(), "probe") { probe_.Subscribe("#"); }

  // Two tests depend on how the ports are shared out here: greenhouse and door are on port 3,
  // bench is alone on port 4. The client id is part of the discovery topics, so a change to
  // "vostem-test" must be carried over to the topics the tests spell out.
  bridge::Config MakeConfig(const std::string& base = "vostem",
                            const std::string& clientId = "vostem-test") {
    bridge::Config config;
    config.file = "test.toml";
    config.broker.url = broker_.Url();
    config.broker.host = "127.0.0.1";
    config.broker.port = broker_.Port();
    config.broker.clientId = clientId;
    config.broker.baseTopic = base;
    config.boards = {Board("greenhouse", 3, 12), Board("door", 3, 13), Board("bench", 4, 1)};
    return config;
  }

  // The callback keeps a plain pointer to the log, so a log passed in must outlive the bridge;
  // without one the fixture's own is used. `boards` is taken by reference and must outlive the
  // bridge as well. Tests wait with Online() after this before they rely on the connection.
  std::unique_ptr<bridge::Bridge> Start(FakeBoards& boards, bridge::Config config,
                                        Log* log = nullptr) {
    Log* sink = log ? log : &log_;
    auto b = std::make_unique<bridge::Bridge>(std::move(config), "", boards,
                                              [sink](const std::string& l) { sink->Add(l); });
    b->Start();
    return b;
  }
  std::unique_ptr<bridge::Bridge> Start() { return Start(boards_, MakeConfig()); }

  // Waits for the bridge's "online" (the n-th since the test began).
  bool Online(int n = 1, const std::string& base = "vostem") {
    return probe_.WaitUntil([&](const std::vector<MqttProbe::Message>& all) {
      int seen = 0;
      for (const auto& m : all) seen += m.topic == base + "/bridge/state" && m.payload == "online";
      return seen >= n;
    });
  }
  // Polls every 5 ms and succeeds once at least `count` frames went out. It says nothing about
  // frames too many: a test that needs the exact number sleeps a little afterwards and compares
  // the count again.
  bool FramesReach(const FakeBoards& boards, std::size_t count, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (boards.FrameCount() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The order matters: probe_ is built from broker_.Port(), so the broker has to be declared, and
  // thereby started, first. Destruction runs the other way, and the probe goes before its broker.
  Mosquitto broker_;
  MqttProbe probe_;
  FakeBoards boards_;
  Log log_;
};

TEST_F(BridgeOnBroker, TopicsAndDiscovery) {
  // Only door gets a known state, and before the bridge starts, so the messages at connect can be
  // told apart: door has something to publish, greenhouse has not.
  boards_.Remember("door", {false, true, false, false});
  auto bridge = Start();
  ASSERT_TRUE(Online()) << log_.All();
  // A known board's state is published on connecting; an unknown one's is not made up.
  ASSERT_TRUE(probe_.WaitFor("vostem/door/2", "ON"));
  ASSERT_TRUE(probe_.WaitFor("vostem/door"));
  EXPECT_TRUE(probe_.On("vostem/greenhouse/1").empty());

  // Discovery: four switches per board, retained, at the documented topics.
  ASSERT_TRUE(probe_.WaitUntil([](const auto& all) {
    int n = 0;
    // Finding the prefix at position 0 is a "starts with" test. Three boards of four outputs make
    // the 12 records waited for below; the count is of messages, not of distinct topics.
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
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse",
                             R"({"1":"ON","2":"OFF","3":"ON","4":"OFF","frame":"0C A0",)"
                             R"("confirmed":true,"port":3,"address":12,"error":""})"));
  probe_.Publish("vostem/greenhouse/4/set", "ON");
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/4", "ON"));
  probe_.Publish("vostem/greenhouse/set", R"({"1":"OFF","2":"TOGGLE"})");
  ASSERT_TRUE(probe_.WaitFor("vostem/greenhouse/2", "ON"));
  // Each frame carries the whole board, worked out from the state before it: "1010", then output 4
  // on gives "1011", then 1 off and 2 toggled gives "0111", with 3 and 4 kept.
  const auto frames = boards_.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].outputs, Digits("1010"));
  EXPECT_EQ(frames[1].outputs, Digits("1011"));
  EXPECT_EQ(frames[2].outputs, Digits("0111"));
  // Output 1 is told after each of the three frames, also after the second, which left it alone:
  // ON, ON, OFF. A bridge that published only changes would give two messages here.
  const auto one = probe_.On("vostem/greenhouse/1");
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[2].payload, "OFF");
  EXPECT_TRUE(one[2].retained);

  // A frame by another program appears on the topics.
  boards_.SwitchElsewhere("bench", {true, true, false, false});
  ASSERT_TRUE(probe_.WaitFor("vostem/bench",
                             R"({"1":"ON","2":"ON","3":"OFF","4":"OFF","frame":"01 02",)"
                             R"("confirmed":true,"port":4,"address":1,"error":""})"));

  // Home Assistant coming back asks for discovery again.
  probe_.Clear();
  // The probe's messages were cleared just above. Otherwise the record from the first connect
  // would satisfy the wait, and a bridge that ignored the request would pass.
  probe_.Publish("homeassistant/status", "online");
  ASSERT_TRUE(probe_.WaitFor("homeassistant/switch/vostem-test/bench_4/config"));
}

TEST_F(BridgeOnBroker, RecordsOfSwitchesNoLongerConfiguredAreClearedAtConnect) {
  // Left by an earlier run: a board since removed, a board still served, and another
  // service's and another kind's records, which are not this service's to touch.
  const std::string own = "homeassistant/switch/vostem-test/";
  // Of the three records under this client id, oldboard_1 names no configured board, and bench_5
  // names a configured board but an output it does not have. Both must go. greenhouse_1 matches a
  // served switch and must be replaced, not removed.
  probe_.Publish(own + "oldboard_1/config", R"({"name":"gone"})", 1, true);
  probe_.Publish(own + "bench_5/config", R"({"name":"gone too"})", 1, true);
  probe_.Publish(own + "greenhouse_1/config", R"({"name":"as it was"})", 1, true);
  probe_.Publish("homeassistant/switch/other-service/oldboard_1/config", R"({"name":"x"})", 1,
                 true);
  probe_.Publish("homeassistant/light/vostem-test/oldboard_1/config", R"({"name":"y"})", 1, true);
  auto bridge = Start();
  ASSERT_TRUE(Online()) << log_.All();
  // Waits for the clearing itself: the probe also hears the records it left.
  const auto cleared = [&](const std::string& topic) {
    return probe_.WaitUntil([&](const auto& all) {
      for (const auto& m : all) {
        // An empty retained payload is how MQTT deletes a retained message. Both conditions are
        // needed: the records left above are retained too, but not empty.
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
  // 12 served switches and the 2 records of others make 14. The short sleep after it gives a
  // record that should be gone the time to arrive as well, so that the checks for absence mean
  // something.
  ASSERT_TRUE(later.WaitUntil([](const auto& all) { return all.size() >= 14; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(later.On(own + "oldboard_1/config").empty());
  EXPECT_TRUE(later.On(own + "bench_5/config").empty());
  EXPECT_EQ(later.On("homeassistant/switch/other-service/oldboard_1/config").size(), 1u);
  EXPECT_EQ(later.On("homeassistant/light/vostem-test/oldboard_1/config").size(), 1u);
  const auto greenhouse = later.On(own + "greenhouse_1/config");
  // The record left at the start held only a name, so finding default_entity_id in it shows that
  // the bridge wrote its own record over the old one.
  ASSERT_EQ(greenhouse.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(greenhouse[0].payload)["default_entity_id"],
            "switch.greenhouse_1");

  // The sweep is over: a record published now is not gathered until the next connect.
  probe_.Publish(own + "late_1/config", R"({"name":"late"})", 1, true);
  // Sleeps past the sweep's window, so a sweep still gathering would have acted by now. Clearing
  // the record would show as a second, empty message on the topic, which is why exactly one is
  // expected.
  std::this_thread::sleep_for(bridge::Bridge::kSweepWindow + std::chrono::milliseconds(300));
  EXPECT_EQ(probe_.On(own + "late_1/config").size(), 1u);
}

TEST_F(BridgeOnBroker, ABoardWhoseLineFailsIsUnavailableUntilAFrameGetsThrough) {
  boards_.Remember("bench", {false, false, false, false});
  auto bridge = Start();
  ASSERT_TRUE(Online());
  // Judges the last message on the topic, not any of them: availability goes from online to
  // offline, and an earlier match must not count. The last one must also be retained, so that a
  // later subscriber learns it.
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
  // A whole-board command asks for all four outputs and so gets as far as the line, where it
  // fails. That is what makes bench unavailable.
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
  // Nothing is known of door's state, so switching one output of it is refused. The single
  // availability message expected below is the "online" from the connect; a second one would mean
  // that the refusal was taken for a failed line.
  ASSERT_TRUE(probe_.WaitFor("vostem/door/error"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probe_.On("vostem/door/availability").size(), 1u);

  // A new connection keeps what is known: still offline.
  broker_.Stop();
  // From here on a new probe does the listening, so what it holds can only come from after the
  // restart. The bridge has to connect again by itself.
  broker_.Start();
  MqttProbe after(broker_.Port(), "probe-after");
  after.Subscribe("vostem/#");
  ASSERT_TRUE(after.WaitFor("vostem/bridge/state", "online", 5000)) << log_.All();
  ASSERT_TRUE(after.WaitFor("vostem/bench/availability"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Looks at the last message after a pause, so a bridge that first said "offline" and then
  // "online" merely because it had connected again would be caught.
  EXPECT_EQ(after.On("vostem/bench/availability").back().payload, "offline");

  // Unlike the check before the restart, one matching retained message anywhere is enough here: it
  // is used for the change back to "online" and for the JSON that goes with it.
  const auto retainedAfter = [&](const std::string& topic, const std::string& payload) {
    return after.WaitUntil([&](const auto& all) {
      for (const auto& m : all) {
        if (m.topic == topic && m.payload == payload && m.retained) return true;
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

TEST_F(BridgeOnBroker, RetainedCommandsNeverSwitchAnything) {
  // Published as retained before the bridge subscribes, so the broker hands them over at the
  // connect, marked as retained. Were such commands obeyed, each new connection would switch the
  // outputs again, long after anyone asked for it.
  probe_.Publish("vostem/greenhouse/1/set", "ON", 2, true);
  probe_.Publish("vostem/greenhouse/set", "1111", 2, true);
  probe_.Publish("vostem/bench/2/pulse", "1s", 2, true);
  auto bridge = Start();
  ASSERT_TRUE(Online());
  // A command after them goes through, so they had their chance to arrive first.
  probe_.Publish("vostem/door/set", "0001");
  ASSERT_TRUE(FramesReach(boards_, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto frames = boards_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].board, "door");
}

TEST_F(BridgeOnBroker, BadInputIsRefusedWithAReasonAndNeverAFrame) {
  auto bridge = Start();
  ASSERT_TRUE(Online());
  // Eight of the nine name greenhouse, and their refusals go to its error topic, also the one for
  // output 7, which it does not have. The ninth names a board that is not configured and is
  // answered under that name. The third payload is not valid UTF-8: 0xC3 opens a two-byte
  // character, and 0x28 cannot be its second byte.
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
  // Not retained, so someone who subscribes later is not shown the refusal of a command long past.
  EXPECT_FALSE(attic[0].retained);
  EXPECT_EQ(log_.Count("refused a command"), 8u) << log_.All();
  EXPECT_EQ(boards_.FrameCount(), 0u);
  // And the bridge goes on.
  probe_.Publish("vostem/greenhouse/set", "1000");
  ASSERT_TRUE(FramesReach(boards_, 1));
}

TEST_F(BridgeOnBroker, ASerialFailureIsPublishedAndTheBridgeGoesOn) {
  auto bridge = Start();
  ASSERT_TRUE(Online());
  boards_.Fail(true);
  probe_.Publish("vostem/bench/set", "1111");
  ASSERT_TRUE(probe_.WaitFor("vostem/bench/error", "Port is not open (the line went away)"));
  boards_.Fail(false);
  probe_.Publish("vostem/bench/set", "0110");
  ASSERT_TRUE(probe_.WaitFor("vostem/bench/3", "ON"));
}

TEST_F(BridgeOnBroker, APulseSwitchesBackUnlessAnotherCommandChangedTheOutput) {
  boards_.Remember("bench", {false, false, false, false});
  auto bridge = Start();
  ASSERT_TRUE(Online());
  // The frames in turn: pulse on 1 gives "1000", pulse on 2 gives "1100", and the set of 2 sends
  // "1100" again though nothing changes. At 100 ms the first pulse ends with "0100". The set took
  // output 2 over, so its pulse ends without a frame.
  probe_.Publish("vostem/bench/1/pulse", "100ms");
  probe_.Publish("vostem/bench/2/pulse", "300ms");
  probe_.Publish("vostem/bench/2/set", "ON");  // during the pulse: output 2 stays on
  ASSERT_TRUE(FramesReach(boards_, 4));
  // The fourth frame comes about 100 ms after the first pulse began, so this sleep reaches well
  // past the 300 ms of the second pulse. A fifth frame would have been sent by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto frames = boards_.Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].outputs, Digits("1000"));
  EXPECT_EQ(frames[1].outputs, Digits("1100"));
  EXPECT_EQ(frames[2].outputs, Digits("1100"));
  EXPECT_EQ(frames[3].outputs, Digits("0100"));  // the end of the first pulse only
}

TEST_F(BridgeOnBroker, StoppingEndsRunningPulsesAndSaysOffline) {
  boards_.Remember("bench", {false, false, true, false});
  auto bridge = Start();
  ASSERT_TRUE(Online());
  probe_.Publish("vostem/bench/1/pulse", "1h");
  ASSERT_TRUE(FramesReach(boards_, 1));
  bridge->Stop();
  // Read straight after Stop() with no wait: the frame that ends the pulse must be out before
  // Stop() returns. Output 3 was on before the pulse and stays on, so "1010" goes back to "0010"
  // and not to all off.
  const auto frames = boards_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].outputs, Digits("0010"));
  ASSERT_TRUE(probe_.WaitFor("vostem/bridge/state", "offline"));
  EXPECT_TRUE(probe_.On("vostem/bridge/state").back().retained);
}

TEST_F(BridgeOnBroker, CommandsPublishedWhileTheBridgeIsAwayAreCarriedOutInOrder) {
  auto first = Start();
  ASSERT_TRUE(Online());
  // The first bridge has to have been online once: that leaves the broker a session with
  // subscriptions, which gathers messages while the client is away. The second bridge uses the
  // same client id and so takes that session over.
  first->Stop();
  first.reset();
  ASSERT_TRUE(probe_.WaitFor("vostem/bridge/state", "offline"));
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    std::string digits;
    // Writes the low four bits of i, highest first: 5 gives "0101", and 20 gives "0100", since
    // only 4 is left of it. Neighbours always differ, so two commands that changed places show up
    // in the comparison.
    for (int bit = 3; bit >= 0; --bit) digits += (i >> bit) & 1 ? '1' : '0';
    probe_.Publish("vostem/greenhouse/set", digits);
    sent.push_back(digits);
  }
  auto second = Start();
  ASSERT_TRUE(FramesReach(boards_, sent.size()))
      << boards_.FrameCount() << log_.All() << broker_.Log();
  const auto frames = boards_.Frames();
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(frames[i].outputs, Digits(sent[i])) << i;
}

TEST_F(BridgeOnBroker, ABrokerRestartLosesNoCommandAndTheBridgeComesBackOnline) {
  boards_.SetFrameTime(std::chrono::milliseconds(3));
  auto bridge = Start();
  ASSERT_TRUE(Online());
  ASSERT_TRUE(probe_.WaitFor("homeassistant/switch/vostem-test/bench_4/config"));
  // Commands the broker has accepted, most still queued for the slow board when it stops.
  constexpr int kCommands = 300;
  for (int i = 0; i < kCommands; ++i) {
    probe_.Publish("vostem/bench/set", (i % 2) ? "1001" : "0110");
  }
  broker_.Stop();
  // Taken while the broker is down, and compared with kCommands further below: if all 300 frames
  // had already gone out, the restart would have interrupted nothing and the test would prove
  // nothing.
  const std::size_t before = boards_.FrameCount();
  broker_.Start();
  MqttProbe after(broker_.Port(), "probe-after");
  after.Subscribe("#");
  // Online again, the state and discovery republished.
  ASSERT_TRUE(after.WaitFor("vostem/bridge/state", "online", 5000)) << log_.All();
  // The toggle depends on the frame before it. Command 299 is odd and leaves "1001", so toggling
  // output 4 must give "1000" as the very last frame.
  after.Publish("vostem/bench/4/set", "TOGGLE");
  ASSERT_TRUE(FramesReach(boards_, kCommands + 1)) << boards_.FrameCount() << log_.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto frames = boards_.Frames();
  // Exactly 301, after a pause for stragglers: one fewer means a lost command, one more means that
  // a command delivered again after the reconnect was also carried out again.
  ASSERT_EQ(frames.size(), kCommands + 1u) << "frames before the restart: " << before;
  EXPECT_LT(before, static_cast<std::size_t>(kCommands)) << "nothing was in flight";
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(frames[i].outputs, Digits((i % 2) ? "1001" : "0110")) << i;
  }
  EXPECT_EQ(frames.back().outputs, Digits("1000"));
}

TEST_F(BridgeOnBroker, TwoBridgesWithTheirOwnBaseTopicsDoNotHearEachOther) {
  FakeBoards other;
  // Both base topics have two levels and share the first, so a bridge that looked only at the
  // start of a topic, or took the base for a single level, would mix them up. Both bridges write
  // to the same log, so the count of refusals at the end covers the two of them.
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
  // The two frames at the second bridge are "0001" and then output 2 on, which gives "0101". The
  // counts are compared only after the state topics have shown that the commands were carried out.
  ASSERT_EQ(other.FrameCount(), 2u);
  EXPECT_EQ(boards_.Frames()[0].outputs, Digits("1000"));
  EXPECT_EQ(other.Frames()[1].outputs, Digits("0101"));
  // Neither bridge takes the other's topics for unknown boards of its own.
  EXPECT_TRUE(probe_.On("site/a/error").empty());
  EXPECT_EQ(log_.Count("refused"), 0u) << log_.All();
}

TEST_F(BridgeOnBroker, ABurstOverManyBoardsKeepsEachBoardsOrder) {
  bridge::Config config = MakeConfig();
  config.boards.clear();
  // Spreads eight boards over three lines: b0, b3 and b6 on port 1, b1, b4 and b7 on port 2, b2
  // and b5 on port 3. Each board gets 125 commands, so a line gets at most 375, below the 512 that
  // may wait for one line.
  for (int i = 0; i < 8; ++i) config.boards.push_back(Board("b" + std::to_string(i), 1 + i % 3, i));
  auto bridge = Start(boards_, config);
  ASSERT_TRUE(Online());
  constexpr int kCommands = 1000;
  std::map<std::string, std::vector<Outputs>> expected;
  for (int i = 0; i < kCommands; ++i) {
    const std::string board = "b" + std::to_string(i % 8);
    std::string digits;
    // i / 8 is the command's number within its board. Command 43 goes to b3 as its number 5 and
    // asks for "0101".
    for (int bit = 3; bit >= 0; --bit) digits += ((i / 8) >> bit) & 1 ? '1' : '0';
    probe_.Publish("vostem/" + board + "/set", digits, 2, false, false);
    expected[board].push_back(Digits(digits));
  }
  ASSERT_TRUE(probe_.WaitPublished());
  ASSERT_TRUE(FramesReach(boards_, kCommands)) << boards_.FrameCount();
  std::map<std::string, std::vector<Outputs>> seen;
  for (const auto& f : boards_.Frames()) seen[f.board].push_back(f.outputs);
  // Order is compared board by board: how the frames of different boards fall between each other
  // is left open. Equal maps also mean that no board lost or gained a frame.
  EXPECT_EQ(seen, expected);
}

// A line that hangs while commands pour in: the commands past the line's limit are refused at
// once with a reason, the others are carried out in order once the line moves again, and the
// boards on other lines never wait for it.
TEST_F(BridgeOnBroker, AFloodOnOneLineIsRefusedPastItsLimitAndNeverHeld) {
  auto bridge = Start();
  ASSERT_TRUE(Online());
  boards_.Hold("bench");
  probe_.Publish("vostem/bench/set", "0000");
  ASSERT_TRUE(boards_.HoldReached());
  constexpr int kFlood = 1000;
  constexpr int kLimit = 512;
  // The command in the held frame has left the queue and does not count towards the limit. So 513
  // frames are expected: this one and the first 512 of the flood.
  std::vector<Outputs> expected = {Digits("0000")};
  for (int i = 0; i < kFlood; ++i) {
    std::string digits;
    for (int bit = 3; bit >= 0; --bit) digits += (i >> bit) & 1 ? '1' : '0';
    probe_.Publish("vostem/bench/set", digits, 2, false, false);
    if (i < kLimit) expected.push_back(Digits(digits));
  }
  ASSERT_TRUE(probe_.WaitPublished());
  const auto refusals = [](const auto& all) {
    int n = 0;
    for (const auto& m : all) {
      n += m.topic == "vostem/bench/error" &&
           m.payload.find("512 commands are already waiting for the line of board bench") !=
               std::string::npos;
    }
    return n;
  };
  // Waits for 1000 - 512 = 488 refusals while the line still hangs, which shows that they are
  // given at once and not when the line moves again. The exact number is checked after the
  // release.
  ASSERT_TRUE(probe_.WaitUntil([&](const auto& all) { return refusals(all) >= kFlood - kLimit; }))
      << refusals(probe_.All());
  // Another line goes on meanwhile.
  probe_.Publish("vostem/greenhouse/set", "1000");
  // The held frame is not among the recorded ones yet, so the first frame to appear is
  // greenhouse's, from the other line.
  ASSERT_TRUE(FramesReach(boards_, 1));
  EXPECT_EQ(boards_.Frames()[0].board, "greenhouse");
  boards_.Release();
  // 514 in all: greenhouse's one and the 513 expected for bench. The pause after it leaves time
  // for a refused command that was sent all the same.
  ASSERT_TRUE(FramesReach(boards_, 1 + expected.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<Outputs> seen;
  for (const auto& f : boards_.Frames()) {
    if (f.board == "bench") seen.push_back(f.outputs);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(refusals(probe_.All()), kFlood - kLimit);
  // The line takes commands again once its queue has room.
  probe_.Publish("vostem/bench/set", "1111");
  ASSERT_TRUE(FramesReach(boards_, 2 + expected.size()));
}

// The web face's boards over a bridge with no broker: the same line workers, their order and
// their bound, and each change's end told to the waiting request.
class WebFace : public ::testing::Test {
 protected:
  // With the broker off, changes come in only through web_ or through Submit() on the bridge. The
  // boards and the log are declared before the bridge and web_ after it, so each is destroyed
  // before what it refers to.
  WebFace() {
    bridge::Config config;
    config.file = "test.toml";
    config.broker.on = false;
    config.boards = {Board("greenhouse", 3, 12), Board("door", 3, 13), Board("bench", 4, 1)};
    bridge_ = std::make_unique<bridge::Bridge>(std::move(config), "", boards_,
                                               [this](const std::string& l) { log_.Add(l); });
    web_ = std::make_unique<bridge::WebBoards>(*bridge_, boards_);
    bridge_->Start();
  }
  // Names all four outputs as on or off, so the result does not depend on the state before it.
  // Such a change is carried out even on a board whose state is unknown.
  static http::Change Whole(const std::string& digits) {
    http::Change change;
    for (int i = 0; i < 4; ++i) {
      change.changes[i] = digits[i] == '1' ? relay::Change::kOn : relay::Change::kOff;
    }
    return change;
  }

  FakeBoards boards_;
  Log log_;
  std::unique_ptr<bridge::Bridge> bridge_;
  std::unique_ptr<bridge::WebBoards> web_;
};

TEST_F(WebFace, ChangesShareTheLinesOrderAndBoundAndEachEndIsTold) {
  using Kind = http::Outcome::Kind;
  std::mutex seenMutex;
  std::vector<std::string> seen;  // "BOARD DIGITS": each new state the listener heard of
  web_->Watch([&](const std::string& board, const http::View& view) {
    std::lock_guard<std::mutex> lock(seenMutex);
    if (view.outputs) {
      std::string digits;
      for (bool on : *view.outputs) digits += on ? '1' : '0';
      seen.push_back(board + " " + digits);
    }
  });
  EXPECT_EQ(web_->List().size(), 3u);
  EXPECT_EQ(web_->Apply("cellar", Whole("1111")).kind, Kind::UnknownBoard);

  // One output of a board nothing is known of: refused with what to do, nothing sent.
  http::Change one;
  // The other three outputs are left unasked, and a frame carries all four. While greenhouse's
  // state is unknown there is nothing to fill them in from, hence the refusal; after "1010" the
  // same change goes through.
  one.changes[0] = relay::Change::kOn;
  const http::Outcome refused = web_->Apply("greenhouse", one);
  EXPECT_EQ(refused.kind, Kind::UnknownState);
  EXPECT_NE(refused.message.find("vostemctl set greenhouse"), std::string::npos) << refused.message;
  EXPECT_EQ(boards_.FrameCount(), 0u);

  const http::Outcome done = web_->Apply("greenhouse", Whole("1010"));
  ASSERT_EQ(done.kind, Kind::Done) << done.message;
  ASSERT_TRUE(done.view && done.view->outputs);
  EXPECT_EQ(*done.view->outputs, (std::array<bool, 4>{true, false, true, false}));
  EXPECT_EQ(web_->Apply("greenhouse", one).kind, Kind::Done);

  // The line's queue: full at its bound, never held; what was queued goes out in order.
  boards_.Hold("door");
  // A change that asks for nothing, sent only to keep the line's worker busy. HoldReached() must
  // be waited for before the queue is filled: while this command still sat in the queue it would
  // take one of the 512 places.
  ASSERT_EQ(bridge_->Submit("door", {bridge::Command::Kind::Change, "door", {}, {}}, {}),
            bridge::Bridge::Submitted::Queued);
  ASSERT_TRUE(boards_.HoldReached());
  std::atomic<int> told{0};
  std::vector<Outputs> expected;
  for (int i = 0; i < 512; ++i) {
    bridge::Command command;
    command.changes = Whole(i % 2 ? "1100" : "0011").changes;
    expected.push_back(Digits(i % 2 ? "1100" : "0011"));
    // The callback counts only results that carry a view. The counter is atomic because the line's
    // worker calls back while the test thread reads it.
    ASSERT_EQ(bridge_->Submit("door", command,
                              [&](const bridge::Boards::Result& r, bool) { told += !!r.view; }),
              bridge::Bridge::Submitted::Queued);
  }
  EXPECT_EQ(web_->Apply("door", Whole("1111")).kind, Kind::Busy);
  EXPECT_EQ(web_->Apply("greenhouse", Whole("1111")).kind, Kind::Busy);  // the same line
  EXPECT_EQ(web_->Apply("bench", Whole("0000")).kind, Kind::Done);       // another line goes on
  boards_.Release();
  for (int i = 0; i < 1000 && told < 512; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(told, 512);
  std::vector<Outputs> sent;
  for (const auto& f : boards_.Frames()) {
    if (f.board == "door") sent.push_back(f.outputs);
  }
  EXPECT_EQ(sent, expected);  // the held one changed nothing on a board of unknown state

  // A line that fails: the serial message, nothing said to have arrived.
  boards_.Fail(true);
  const http::Outcome failed = web_->Apply("bench", Whole("1111"));
  EXPECT_EQ(failed.kind, Kind::LineFailed);
  EXPECT_NE(failed.message.find("Port is not open"), std::string::npos) << failed.message;
  EXPECT_FALSE(failed.mayHaveArrived);
  boards_.Fail(false);

  // Another program's frame reaches the listener.
  boards_.SwitchElsewhere("bench", Digits("0110"));
  // Waits up to 2.5 seconds. The lock is taken in an inner block and given back before the sleep;
  // held throughout, it would keep the listener from adding the very entry waited for.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      if (std::count(seen.begin(), seen.end(), "bench 0110")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(seenMutex);
  EXPECT_EQ(seen.back(), "bench 0110");
  // Every frame is told, also one that left the outputs as they were.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "greenhouse 1010"), 2);
  // One only: the failed "1111" on bench must not have told the listener the old outputs as though
  // a new frame had gone out.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "bench 0000"), 1);
}

TEST_F(WebFace, AChangeStillWaitingWhenTheServiceStopsIsAnsweredNeverHeld) {
  boards_.Hold("bench");
  ASSERT_EQ(bridge_->Submit("bench", {bridge::Command::Kind::Change, "bench", {}, {}}, {}),
            bridge::Bridge::Submitted::Queued);
  ASSERT_TRUE(boards_.HoldReached());
  http::Outcome outcome;
  // Apply() blocks until the change has its answer, so it needs a thread of its own. `outcome` is
  // written by that thread and read only after join(), which is what makes the plain variable
  // sound.
  std::thread request([&] { outcome = web_->Apply("bench", Whole("1111")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // queued behind the held frame
  // Stop() runs beside the test because the held frame keeps the line busy. It gives the queue 200
  // ms; the release comes at about 300 ms, so the waiting change is past its time and must be
  // answered without a frame.
  std::thread stop([&] { bridge_->Stop(200); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the queue's deadline
  boards_.Release();
  request.join();
  stop.join();
  EXPECT_EQ(outcome.kind, http::Outcome::Kind::LineFailed);
  EXPECT_NE(outcome.message.find("nothing was sent"), std::string::npos) << outcome.message;
  // And one asked after the stop is answered at once.
  EXPECT_EQ(web_->Apply("bench", Whole("0000")).kind, http::Outcome::Kind::LineFailed);
}

}  // namespace

namespace {

// A broker with two more listeners beside the plain one the probe uses: one that wants a user
// name and password, one that speaks TLS with a certificate from an authority of the test's own.
class SecureBroker : public ::testing::Test {
 protected:
  // Makes two authorities that know nothing of each other, a server certificate signed by the
  // first, and a password file. It is static because the constructor calls it for the first
  // member, before the others exist.
  static std::string MakeFiles() {
    char tmpl[] = "/tmp/vostemd-tls-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    const std::string f = tmpl;
    // Elliptic-curve keys: made in milliseconds, where RSA keys take long on a busy machine.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The steps are joined with &&, so the first to fail ends the chain and gives the non-zero
    // result checked below. The certificate is made out to localhost, the host MakeConfig()
    // connects to; with another name there, checking the host would fail even with the right
    // authority.
    const std::string commands =
        "cd " + f + " && openssl req -x509" + key + " -keyout ca.key -out ca.crt -days 2" +
        " -subj /CN=vostem-test-ca && openssl req -x509" + key +
        " -keyout other.key -out other.crt -days 2 -subj /CN=another-ca && openssl req" + key +
        " -keyout server.key -out server.csr -subj /CN=localhost && printf "
        "'subjectAltName=DNS:localhost\\n' > san && openssl x509 -req -in server.csr -CA ca.crt "
        "-CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile san && "
        "mosquitto_passwd -b -c passwd vostem 'c0rrect horse' && chmod 644 server.key passwd";
    // The brackets make the redirection cover the whole chain, so the output of all steps ends up
    // in one log file in the folder.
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

  // The base topic keeps its default, which the tests below take to be "vostem". The port picks
  // the listener, and with it whether a password or TLS is wanted.
  bridge::Config MakeConfig(int port) {
    bridge::Config config;
    config.file = "test.toml";
    config.broker.host = "localhost";
    config.broker.port = port;
    config.broker.clientId = "secure";
    config.boards = {Board("bench", 1, 1)};
    return config;
  }
  // Looks every 10 ms for up to about 5 seconds, and once more at the end. A refused connection
  // publishes nothing the probe could wait for, so the log is the place to see it.
  bool LogSays(const Log& log, const std::string& part) {
    for (int i = 0; i < 500 && !log.Count(part); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log.Count(part) > 0;
  }

  // Members are initialised in this order, and the broker's settings are put together from the
  // folder and both ports. Moving broker_ above them would build the settings from members not yet
  // made.
  std::string files_;
  int authPort_, tlsPort_;
  Mosquitto broker_;
  MqttProbe probe_;
  FakeBoards boards_;
  Log log_;
};

TEST_F(SecureBroker, TheRightPasswordConnectsAndAWrongOneIsRefusedUnlogged) {
  bridge::Config config = MakeConfig(authPort_);
  config.broker.username = "vostem";
  {
    // Lives in a block of its own so that it is gone before the second bridge starts. Both use the
    // client id "secure", and a broker drops the older of two connections with the same id.
    bridge::Bridge wrong(config, "wr0ng horse", boards_,
                         [this](const std::string& l) { log_.Add(l); });
    wrong.Start();
    EXPECT_TRUE(LogSays(log_, "refused the connection")) << log_.All();
  }
  EXPECT_EQ(log_.All().find("wr0ng"), std::string::npos) << log_.All();
  // The probe listens on the plain listener of the same broker, so it would have heard an "online"
  // from the bridge with the wrong password.
  EXPECT_TRUE(probe_.On("vostem/bridge/state").empty());
  bridge::Bridge right(config, "c0rrect horse", boards_,
                       [this](const std::string& l) { log_.Add(l); });
  right.Start();
  EXPECT_TRUE(probe_.WaitFor("vostem/bridge/state", "online")) << log_.All();
  EXPECT_EQ(log_.All().find("c0rrect"), std::string::npos) << log_.All();
}

TEST_F(SecureBroker, TlsChecksTheBrokersCertificateAgainstTheGivenAuthority) {
  bridge::Config config = MakeConfig(tlsPort_);
  config.broker.tls = true;
  // A well-formed authority, but not the one that signed the broker's certificate: the connection
  // must fail over trust, not over a file that cannot be read. The block below ends this bridge
  // before the next one uses the same client id.
  config.broker.caFile = files_ + "/other.crt";
  {
    bridge::Bridge untrusted(config, "", boards_, [this](const std::string& l) { log_.Add(l); });
    untrusted.Start();
    EXPECT_TRUE(LogSays(log_, "TLS")) << log_.All();
  }
  EXPECT_TRUE(probe_.On("vostem/bridge/state").empty());
  config.broker.caFile = files_ + "/ca.crt";
  bridge::Bridge trusted(config, "", boards_, [this](const std::string& l) { log_.Add(l); });
  trusted.Start();
  EXPECT_TRUE(probe_.WaitFor("vostem/bridge/state", "online")) << log_.All();
  // A command there and its state back show that the connection carries traffic both ways, beyond
  // the "online" message. "1001" switches output 4 on, which is what the wait looks for.
  probe_.Publish("vostem/bench/set", "1001");
  EXPECT_TRUE(probe_.WaitFor("vostem/bench/4", "ON"));
}

}  // namespace
