#pragma once

// The bridge itself: commands from the broker to the boards, states from the boards to the
// broker. The network thread only reads and routes; every frame is sent by the worker of the
// board's line, one at a time, in the order the commands arrived.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "service/Boards.h"
#include "service/Config.h"
#include "service/PulseJournal.h"
#include "service/mqtt/Commands.h"
#include "service/mqtt/Mqtt.h"

namespace bridge {

class Bridge {
 public:
  using LogFunction = std::function<void(const std::string&)>;

  // `pulseJournal`: the file that keeps the running pulses over a crash (empty: none).
  // `version`: the service's, for the discovery records.
  Bridge(Config config, std::string password, Boards& boards, LogFunction log,
         std::string pulseJournal = {}, std::string version = {});

  // How long after connecting the service gathers the retained switch records under its own
  // discovery node before it clears those no configured output matches. The broker sends
  // them right after the subscription is acknowledged.
  static constexpr std::chrono::milliseconds kSweepWindow{1500};
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Restores the boards that ask for it, starts watching the state and connects.
  void Start();

  // The registry read again (SIGHUP): boards added, removed, relabelled or moved. Discovery is
  // published for the new list and cleared (empty retained records) for the switches that are
  // gone; commands already queued and running pulses finish on the boards they were for.
  void Reload(std::vector<BoardConfig> boards);

  // The boards now served.
  std::vector<BoardConfig> ServedBoards() const;

  // A change from another of the service's faces, carried out by the worker of the board's line
  // in arrival order with the broker's commands. `done` is called once, on the worker's thread,
  // when the frame went out or why it did not (`refused`: the board's state did not allow the
  // change; the reason is in the result's error). Nothing is called unless Queued.
  enum class Submitted { Queued, UnknownBoard, Busy };
  using Done = std::function<void(const Boards::Result& result, bool refused)>;
  Submitted Submit(const std::string& board, Command command, Done done);

  // Called, from the workers' threads, with each state the bridge publishes for a board: after
  // its own frames and when another program changed the board; nothing when its state became
  // unknown (forgotten, damaged). Set before Start.
  using ViewListener =
      std::function<void(const BoardConfig& board, const std::optional<BoardView>& view)>;
  void SetViewListener(ViewListener listener) { viewListener_ = std::move(listener); }

  // Ends running pulses, carries out what is queued for at most about a second, publishes
  // "offline" and disconnects: all within `budgetMs`. False when the network thread could not
  // be ended in time (stuck connecting to a broker that does not answer): exit the process.
  bool Stop(int budgetMs = 1800);

 private:
  class Worker;
  friend class Worker;

  void OnConnected();
  void OnMessage(const MqttMessage& message);
  void PublishDiscovery();
  // The reason goes to the board's error topic at `qos`, and to the log.
  void Refused(const std::string& board, const std::string& topic, const std::string& why,
               int qos = 1);
  // After a frame, or when the state changed elsewhere: the board's topics, retained.
  void PublishView(const BoardConfig& board, const BoardView& view);
  void PublishError(const BoardConfig& board, const std::string& error);
  // After every attempt at a frame: the error, and the board's availability when it changed.
  // `refused`: the computation sent nothing, which says nothing about the line.
  void Pressed(const BoardConfig& board, const Boards::Result& result, bool refused);
  // With healthMutex_ held.
  void PublishAvailability(const std::string& board);
  // The sweep of stale discovery records: its own thread, so the network thread never waits.
  void Sweep();
  void ClearStale(const std::set<std::string>& found);
  const BoardConfig* FindBoard(const std::string& name) const;
  Worker& WorkerOf(const BoardConfig& board);
  // The boards now served, as stable pointers (a copy of the list, taken under the lock).
  std::vector<const BoardConfig*> Current() const;
  // Makes `boards` the current list: each gets a worker for its line. With boardsMutex_ held.
  void Serve(std::vector<BoardConfig> boards);
  void Watch();

  Config config_;
  Boards& boards_;
  LogFunction log_;
  PulseJournal journal_;
  std::unique_ptr<MqttClient> client_;  // none without [mqtt]: the workers serve other faces
  ViewListener viewListener_;
  // Every board ever served, at a stable address: queued jobs and running pulses point at the
  // board they were for, also after a reload removed or changed it.
  mutable std::mutex boardsMutex_;
  std::deque<BoardConfig> allBoards_;
  std::vector<const BoardConfig*> current_;
  std::map<std::string, std::unique_ptr<Worker>> workers_;  // by line
  std::map<const BoardConfig*, Worker*> workerOfBoard_;
  std::string version_;
  // What Home Assistant is told of each served board, by name.
  struct Health {
    bool online = true;             // until a frame fails: the line is only known by using it
    std::string error;              // the last error of its line; empty once a frame got through
    std::optional<BoardView> view;  // the last published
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
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace bridge
