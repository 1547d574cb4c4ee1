#include "bridge/Bridge.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace bridge {

using Clock = std::chrono::steady_clock;

// One line's worker: its queue of jobs, carried out one at a time in arrival order, and the
// pulses running on its boards, whose ends come due between jobs.
class Bridge::Worker {
 public:
  struct Job {
    enum class Kind { Command, Restore, Refresh, EndLeftPulse };
    Kind kind;
    const BoardConfig* board;
    Command command;
    RunningPulse left;  // EndLeftPulse: a pulse an earlier run did not end
  };

  // Commands that may wait for one line at a time. A line takes a frame in milliseconds, so
  // this is far more than anyone sends on purpose; a flood past it is refused, never held, so
  // that it cannot grow the service's memory.
  static constexpr std::size_t kMaxWaitingCommands = 512;

  explicit Worker(Bridge& bridge) : bridge_(bridge), thread_([this] { Run(); }) {}
  ~Worker() {
    Finish(Clock::now());
    if (thread_.joinable()) thread_.join();
  }

  // False when the job is a command and kMaxWaitingCommands wait already: it is not taken.
  bool Post(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (finishing_) return true;
      if (job.kind == Job::Kind::Refresh) {
        // One pending refresh per board is enough: it reads the state when it runs.
        for (const Job& queued : jobs_) {
          if (queued.kind == Job::Kind::Refresh && queued.board == job.board) return true;
        }
      }
      if (job.kind == Job::Kind::Command) {
        if (waitingCommands_ >= kMaxWaitingCommands) return false;
        ++waitingCommands_;
      }
      jobs_.push_back(std::move(job));
    }
    // After unlocking: the worker wakes to a free lock instead of waiting for this thread.
    wake_.notify_one();
    return true;
  }

  // Ends the running pulses at once, carries out what is queued until `deadline`, then ends.
  void Finish(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
    deadline_ = deadline;
    wake_.notify_one();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Pulse {
    Clock::time_point end;
    const BoardConfig* board;
    std::array<bool, 4> outputs{};  // the outputs the pulse named
    std::array<std::uint64_t, 4> stamp{};
    state::Outputs before = 0;  // the remembered outputs before its first frame
    state::Outputs pulsed = 0;  // what its first frame carried
    std::uint64_t journalId = 0;
    bool leftByCrash = false;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (finishing_) {
        // Pulses first: a relay left on by a stopped bridge is the worst outcome of stopping.
        std::vector<Pulse> pulses;
        pulses.swap(pulses_);
        lock.unlock();
        for (const Pulse& p : pulses) EndPulse(p);
        lock.lock();
        std::size_t dropped = 0;
        while (!jobs_.empty()) {
          Job job = Take();
          if (Clock::now() >= deadline_) {
            dropped += job.kind == Job::Kind::Command;
            continue;
          }
          lock.unlock();
          // A pulse asked for now would outlive the bridge: only its first frame goes out,
          // and it is ended at once.
          Carry(job, true);
          lock.lock();
        }
        pulses.swap(pulses_);
        lock.unlock();
        for (const Pulse& p : pulses) EndPulse(p);
        if (dropped) {
          bridge_.log_("stopping: " + std::to_string(dropped) +
                       " queued commands were not carried out in time");
        }
        return;
      }
      const Pulse* due = nullptr;
      for (const Pulse& p : pulses_) {
        if (!due || p.end < due->end) due = &p;
      }
      if (due && due->end <= Clock::now()) {
        const Pulse pulse = *due;
        pulses_.erase(pulses_.begin() + (due - pulses_.data()));
        lock.unlock();
        EndPulse(pulse);
        lock.lock();
        continue;
      }
      if (!jobs_.empty()) {
        Job job = Take();
        lock.unlock();
        Carry(job, false);
        lock.lock();
        continue;
      }
      if (due) {
        wake_.wait_until(lock, due->end);
      } else {
        wake_.wait(lock);
      }
    }
  }

  // The next job, with the mutex held.
  Job Take() {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    if (job.kind == Job::Kind::Command) --waitingCommands_;
    return job;
  }

  void Carry(const Job& job, bool stopping) {
    const BoardConfig& board = *job.board;
    switch (job.kind) {
      case Job::Kind::Refresh: {
        const auto view = bridge_.boards_.Read(board);
        if (view && (!published_.count(board.name) || !Same(published_[board.name], *view))) {
          Publish(board, *view);
        }
        return;
      }
      case Job::Kind::Restore:
        Send(board,
             [&board](std::optional<state::Outputs> remembered,
                      std::string& refusal) -> std::optional<state::Outputs> {
               if (!remembered) {
                 refusal = "board " + board.name +
                           ": no remembered state to restore, nothing sent (switch all four once)";
               }
               return remembered;
             });
        return;
      case Job::Kind::EndLeftPulse: {
        Pulse pulse;
        pulse.board = &board;
        pulse.before = job.left.before;
        pulse.pulsed = job.left.pulsed;
        pulse.leftByCrash = true;
        for (int i = 0; i < 4; ++i) {
          pulse.outputs[i] = state::IsOn(job.left.selected, i + 1);
          pulse.stamp[i] = touched_[board.name][i];
        }
        EndPulse(pulse);
        return;
      }
      case Job::Kind::Command:
        break;
    }
    const Command& command = job.command;
    state::Outputs named = 0;
    for (int i = 0; i < 4; ++i) {
      if (command.changes[i]) named |= state::OutputBit(i + 1);
    }
    Boards::Compute compute =
        ChangeOutputs(board, command.changes, bridge_.config_.broker.baseTopic);
    std::uint64_t journalId = 0;
    if (command.kind == Command::Kind::Pulse) {
      // A pulse is on disk before its first frame leaves: a crash at any instant after that
      // finds it at the next start, which ends it if its frame went out and nobody changed the
      // outputs since.
      compute = [&, change = std::move(compute)](std::optional<state::Outputs> remembered,
                                                 std::string& refusal) {
        const std::optional<state::Outputs> outputs = change(remembered, refusal);
        if (outputs && remembered) {
          journalId = bridge_.journal_.Add({board.name, named, *remembered, *outputs});
          const std::string problem = bridge_.journal_.Problem();
          if (!problem.empty()) {
            bridge_.log_("cannot keep the running pulses (" + problem +
                         "): a crash now would leave this pulse's relays as they are");
          }
        }
        return outputs;
      };
    }
    const Boards::Result result = Send(board, compute, named);
    if (command.kind != Command::Kind::Pulse) return;
    if (!result.view || !result.before) {
      bridge_.journal_.Remove(journalId);
      return;
    }
    Pulse pulse;
    pulse.end = Clock::now() + command.duration;
    pulse.board = &board;
    pulse.before = *result.before;
    pulse.pulsed = ToOutputs(result.view->outputs);
    pulse.journalId = journalId;
    for (int i = 0; i < 4; ++i) {
      pulse.outputs[i] = command.changes[i].has_value();
      pulse.stamp[i] = touched_[board.name][i];
    }
    if (stopping) {
      EndPulse(pulse);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pulses_.push_back(pulse);
  }

  // Switches back the outputs of a pulse that nobody has changed since: not by a command of
  // this bridge (even to the same value), and not as the remembered state shows it.
  void EndPulse(const Pulse& pulse) {
    state::Outputs selected = 0;
    for (int i = 0; i < 4; ++i) {
      if (pulse.outputs[i] && touched_[pulse.board->name][i] == pulse.stamp[i]) {
        selected |= state::OutputBit(i + 1);
      }
    }
    if (!selected) {
      bridge_.journal_.Remove(pulse.journalId);
      return;
    }
    const std::string name = pulse.board->name;
    Send(*pulse.board,
         [&](std::optional<state::Outputs> now,
             std::string& refusal) -> std::optional<state::Outputs> {
           if (!now) {
             refusal = "the state of board " + name +
                       " is no longer known: the end of a pulse was not sent; switch all four once";
             return std::nullopt;
           }
           const state::Outputs back =
               state::SwitchBack(selected, pulse.before, pulse.pulsed, *now);
           if (back != *now) return back;
           // A crash may have come between the pulse's frame and its record: the board may have
           // the pulse's outputs while the state still says `before`. Sending the state as it is
           // makes the two agree again.
           const state::Outputs unrecorded =
               static_cast<state::Outputs>(selected & ~(*now ^ pulse.before) & state::kAllOutputs);
           if (pulse.leftByCrash && unrecorded) return back;
           return std::nullopt;  // nothing left to switch back
         });
    bridge_.journal_.Remove(pulse.journalId);
  }

  // `named`: the outputs the command named. Such a frame counts as a change of them even when
  // it leaves them as they were, so a running pulse leaves alone an output a later command named.
  Boards::Result Send(const BoardConfig& board, const Boards::Compute& compute,
                      state::Outputs named = 0) {
    Boards::Result result = bridge_.boards_.Apply(board, compute);
    if (!result.error.empty()) bridge_.PublishError(board, result.error);
    if (!result.view) return result;
    for (int i = 0; i < 4; ++i) touched_[board.name][i] += state::IsOn(named, i + 1);
    Publish(board, *result.view);
    return result;
  }

  void Publish(const BoardConfig& board, const BoardView& view) {
    published_[board.name] = view;
    bridge_.PublishView(board, view);
  }

  static bool Same(const BoardView& a, const BoardView& b) {
    return a.outputs == b.outputs && a.frame == b.frame && a.confirmed == b.confirmed;
  }

  Bridge& bridge_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t waitingCommands_ = 0;  // of jobs_
  std::vector<Pulse> pulses_;
  bool finishing_ = false;
  Clock::time_point deadline_;
  // Only the worker's own thread touches these.
  std::map<std::string, std::array<std::uint64_t, 4>> touched_;  // changes per output, by board
  std::map<std::string, BoardView> published_;
  std::thread thread_;  // last: starts when everything above is ready
};

Bridge::Bridge(Config config, std::string password, Boards& boards, LogFunction log,
               std::string pulseJournal)
    : config_(std::move(config)),
      boards_(boards),
      log_(std::move(log)),
      journal_(std::move(pulseJournal)) {
  const BrokerConfig& b = config_.broker;
  MqttOptions options;
  options.host = b.host;
  options.port = b.port;
  options.tls = b.tls;
  options.caFile = b.caFile;
  options.clientId = b.clientId;
  options.username = b.username;
  options.password = std::move(password);
  options.willTopic = topics::BridgeState(b);
  options.willPayload = "offline";
  MqttClient::Handlers handlers;
  handlers.connected = [this](bool) { OnConnected(); };
  handlers.message = [this](const MqttMessage& m) { OnMessage(m); };
  handlers.log = log_;
  client_ = std::make_unique<MqttClient>(std::move(options), std::move(handlers));
  for (const BoardConfig& board : config_.boards) {
    const std::string line = boards_.LineOf(board);
    auto& worker = workers_[line];
    if (!worker) worker = std::make_unique<Worker>(*this);
    workerOfBoard_[board.name] = worker.get();
  }
}

Bridge::~Bridge() {
  if (started_ && !stopped_) Stop();
}

const BoardConfig* Bridge::FindBoard(const std::string& name) const {
  for (const BoardConfig& board : config_.boards) {
    if (board.name == name) return &board;
  }
  return nullptr;
}

Bridge::Worker& Bridge::WorkerOf(const BoardConfig& board) {
  return *workerOfBoard_.at(board.name);
}

void Bridge::Start() {
  started_ = true;
  // Pulses a crash cut short end first; a board restored after them gets its state as it is
  // with the pulse over.
  for (const RunningPulse& left : journal_.Left()) {
    const BoardConfig* board = FindBoard(left.board);
    if (!board) continue;
    log_("board " + left.board + ": ending a pulse the last run did not end");
    Worker::Job job{Worker::Job::Kind::EndLeftPulse, board, {}, left};
    WorkerOf(*board).Post(std::move(job));
  }
  for (const BoardConfig& board : config_.boards) {
    if (board.restore) WorkerOf(board).Post({Worker::Job::Kind::Restore, &board, {}, {}});
  }
  const std::string problem = boards_.Watch(config_.boards, [this](const BoardConfig& changed) {
    // The jobs point at the bridge's own copy of the board, which outlives every worker.
    if (const BoardConfig* board = FindBoard(changed.name)) {
      WorkerOf(*board).Post({Worker::Job::Kind::Refresh, board, {}, {}});
    }
  });
  if (!problem.empty()) {
    log_("cannot watch the state directory (" + problem +
         "); frames sent by other programs appear only after the bridge's own");
  }
  client_->Start();
}

bool Bridge::Stop(int budgetMs) {
  if (stopped_) return true;
  stopped_ = true;
  const auto start = Clock::now();
  boards_.StopWatching();
  // Queued commands get about half the budget; pulses are ended whatever it is.
  const auto deadline = start + std::chrono::milliseconds(budgetMs / 2);
  for (auto& [line, worker] : workers_) worker->Finish(deadline);
  for (auto& [line, worker] : workers_) worker->Join();
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return client_->Close(topics::BridgeState(config_.broker), "offline",
                        std::max<int>(100, budgetMs - static_cast<int>(spent.count())));
}

void Bridge::OnConnected() {
  const BrokerConfig& b = config_.broker;
  // Retained commands are neither sent (MQTT 5 retain handling) nor, should a broker send them
  // anyway, carried out (OnMessage drops them). QoS 2: a duplicated TOGGLE would undo itself.
  for (const char* filter : {"/+/set", "/+/+/set", "/+/+/pulse"}) {
    client_->Subscribe(b.baseTopic + filter, 2, true);
  }
  if (!b.discoveryPrefix.empty()) client_->Subscribe(topics::DiscoveryStatus(b), 1, false);
  client_->Publish(topics::BridgeState(b), "online", 1, true);
  PublishDiscovery();
  for (const BoardConfig& board : config_.boards) {
    WorkerOf(board).Post({Worker::Job::Kind::Refresh, &board, {}, {}});
  }
}

void Bridge::PublishDiscovery() {
  if (config_.broker.discoveryPrefix.empty()) return;
  for (const BoardConfig& board : config_.boards) {
    for (int output = 1; output <= 4; ++output) {
      const Discovery d = DiscoveryFor(config_.broker, board, output);
      client_->Publish(d.topic, d.json, 1, true);
    }
  }
}

void Bridge::OnMessage(const MqttMessage& message) {
  const BrokerConfig& b = config_.broker;
  if (!b.discoveryPrefix.empty() && message.topic == topics::DiscoveryStatus(b)) {
    if (message.payload == "online") PublishDiscovery();
    return;
  }
  if (message.retained) {
    log_("ignored a retained message on " + message.topic +
         ": a retained command never switches anything");
    return;
  }
  const Parsed parsed = ParseCommand(b.baseTopic, message.topic, message.payload);
  const BoardConfig* board = FindBoard(parsed.board);
  if (!parsed.command) {
    Refused(parsed.board, message.topic, parsed.refusal);
    return;
  }
  if (!board) {
    Refused(parsed.board, message.topic,
            "there is no board \"" + parsed.board + "\" in " + config_.file);
    return;
  }
  Worker::Job job{Worker::Job::Kind::Command, board, *parsed.command, {}};
  if (!WorkerOf(*board).Post(std::move(job))) {
    // At QoS 0: a flood's refusals are sent as they come, never kept for an acknowledgement,
    // or they would grow the memory the refusal is there to protect.
    Refused(board->name, message.topic,
            std::to_string(Worker::kMaxWaitingCommands) +
                " commands are already waiting for the line of board " + board->name +
                ": this one is refused and will not be carried out; send it again when they are "
                "done",
            0);
  }
}

void Bridge::Refused(const std::string& board, const std::string& topic, const std::string& why,
                     int qos) {
  std::string printable;
  for (unsigned char c : topic.substr(0, 200)) printable += (c < 0x20 || c == 0x7F) ? '?' : c;
  log_("refused a command on " + printable + ": " + why);
  // The reason goes where the sender can see it, when the topic names a plausible board.
  if (!board.empty()) {
    client_->Publish(topics::Error(config_.broker, board), why, qos, false);
  }
}

void Bridge::PublishView(const BoardConfig& board, const BoardView& view) {
  const BrokerConfig& b = config_.broker;
  for (int i = 0; i < 4; ++i) {
    client_->Publish(topics::Output(b, board.name, i + 1), view.outputs[i] ? "ON" : "OFF", 1, true);
  }
  client_->Publish(topics::Board(b, board.name), BoardJson(view), 1, true);
}

void Bridge::PublishError(const BoardConfig& board, const std::string& error) {
  log_("board " + board.name + ": " + error);
  client_->Publish(topics::Error(config_.broker, board.name), error, 1, false);
}

}  // namespace bridge
