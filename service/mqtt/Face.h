#pragma once

// The MQTT face of the board service: commands from the broker to the service's core, states
// from the core to the broker. The network thread only reads and routes; every frame is sent by
// the core's worker of the board's line.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "service/core/Presence.h"
#include "service/core/Service.h"
#include "service/mqtt/BrokerConfig.h"
#include "service/mqtt/Commands.h"
#include "service/mqtt/Mqtt.h"

namespace mqtt {

class Face {
 public:
  using LogFunction = std::function<void(const std::string&)>;

  // `boardsFile`: where the served boards come from, for the refusal of an unknown board.
  // `version`: the service's, for the discovery records. Listens to `core` from here on.
  Face(BrokerConfig broker, std::string password, core::Service& core, LogFunction log,
       std::string boardsFile, std::string version = {});

  // How long after connecting the face gathers the retained switch records under its own
  // discovery node before it clears those no configured output matches. The broker sends
  // them right after the subscription is acknowledged.
  static constexpr std::chrono::milliseconds kSweepWindow{1500};
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // Told on the network thread when the connection to the broker comes up (true) or goes
  // (false), for the service's metrics. Set before Start.
  void WatchConnection(std::function<void(bool connected)> watch) {
    connection_ = std::move(watch);
  }

  // Connects (and keeps reconnecting).
  void Start();

  // Publishes "offline" and disconnects within `budgetMs`, and stops listening to the core
  // (stop the core first: the ends of running pulses are published). False when the network
  // thread could not be ended in time (stuck connecting to a broker that does not answer):
  // exit the process.
  bool Stop(int budgetMs = 900);

 private:
  void OnConnected();
  void OnMessage(const MqttMessage& message);
  void PublishDiscovery();
  // Every served board's remembered state on its topics, retained, whether or not it changed.
  void Republish();
  // The reason goes to the board's error topic at `qos`, and to the log.
  void Refused(const std::string& board, const std::string& topic, const std::string& why,
               int qos = 1);
  // After a frame, or when the state changed elsewhere: the board's topics, retained.
  void PublishView(const core::Served& board, const core::BoardView& view);
  // After every attempt at a frame: the error, and the board's availability when it changed.
  void Pressed(const core::Served& board, core::Attempt attempt, const core::Outcome& outcome);
  // The registry read again: discovery and availability cleared for the boards that are gone.
  void Reloaded(const std::vector<core::ServedBoard>& removed);
  // With healthMutex_ held.
  void PublishAvailability(const std::string& board);
  // The sweep of stale discovery records: its own thread, so the network thread never waits.
  void Sweep();
  void ClearStale(const std::set<std::string>& found);
  // The served boards' lines followed from now on; the health of each set from what is there.
  void FollowLines();
  // From the presence watch's thread.
  void LineCameOrWent(const std::string& board, bool present);

  BrokerConfig broker_;
  core::Service& core_;
  LogFunction log_;
  std::string boardsFile_;
  std::string version_;
  std::unique_ptr<MqttClient> client_;
  core::Service::ListenerId listening_ = 0;
  // What Home Assistant is told of each served board, by id.
  struct Health {
    // While its line is there, until a frame fails; online again when a frame gets through or
    // the line's device appears.
    bool online = true;
    std::string error;  // the last error of its line; empty once a frame got through
    std::optional<core::BoardView> view;  // the last published
  };
  std::mutex healthMutex_;
  std::map<std::string, Health> health_;
  std::mutex sweepMutex_;
  std::condition_variable sweepWake_;
  bool sweepDue_ = false;  // gathering since the last connect
  bool sweepStop_ = false;
  std::chrono::steady_clock::time_point sweepDeadline_;
  std::set<std::string> collected_;  // retained records seen under the node
  std::thread sweeper_;
  std::unique_ptr<core::PresenceWatch> presence_;
  bool started_ = false;
  bool stopped_ = false;
  std::function<void(bool)> connection_;
};

}  // namespace mqtt
