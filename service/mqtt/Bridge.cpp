/*
 * Routes commands from the broker and from Submit to one worker per line, and publishes the
 * states, errors, availability and discovery records that result. OnMessage and Submit only queue
 * jobs; results come back through Pressed and PublishView. Three mutexes divide the shared state:
 * boardsMutex_ guards the board list and its workers, healthMutex_ what was last published of each
 * board, and sweepMutex_ the gathering of stale records. Start is called once after construction,
 * Reload may follow, and after Stop a Reload does nothing.
 */
#include "service/mqtt/Bridge.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "service/mqtt/Worker.h"

namespace bridge {

Bridge::Bridge(Config config, std::string password, Boards& boards, LogFunction log,
               std::string pulseJournal, std::string version)
    : config_(std::move(config)),
      boards_(boards),
      log_(std::move(log)),
      journal_(std::move(pulseJournal)),
      version_(std::move(version)) {
  const BrokerConfig& b = config_.broker;
  // Without a broker client_ stays null, and the publishing methods test for that; boards and
  // workers are set up all the same, for Submit.
  if (!b.on) {
    std::lock_guard<std::mutex> lock(boardsMutex_);
    Serve(std::move(config_.boards));
    config_.boards.clear();
    return;
  }
  MqttOptions options;
  options.host = b.host;
  options.port = b.port;
  options.tls = b.tls;
  options.caFile = b.caFile;
  options.clientId = b.clientId;
  options.username = b.username;
  options.password = std::move(password);
  // The broker publishes this will itself when the connection is lost without a proper goodbye.
  // OnConnected writes "online" to the same topic.
  options.willTopic = topics::BridgeState(b);
  options.willPayload = "offline";
  MqttClient::Handlers handlers;
  // The handlers hold this, so the bridge must stay at its address while the client exists;
  // copying is deleted.
  handlers.connected = [this](bool) { OnConnected(); };
  handlers.message = [this](const MqttMessage& m) { OnMessage(m); };
  handlers.log = log_;
  client_ = std::make_unique<MqttClient>(std::move(options), std::move(handlers));
  std::lock_guard<std::mutex> lock(boardsMutex_);
  Serve(std::move(config_.boards));
  config_.boards.clear();
}

// Replaces the current list but only adds to allBoards_, workers_ and workerOfBoard_. A reload
// therefore makes fresh copies even of unchanged boards, and pointers to the earlier copies stay
// valid.
void Bridge::Serve(std::vector<BoardConfig> boards) {
  current_.clear();
  for (BoardConfig& board : boards) {
    const std::string line = boards_.LineOf(board);
    allBoards_.push_back(std::move(board));
    // A deque does not move its elements on push_back, so this address holds for the life of the
    // bridge; a vector would break it when growing.
    const BoardConfig* kept = &allBoards_.back();
    // Boards on the same line share one worker, which keeps their frames in sequence. A reload
    // reuses the worker of a line already known.
    auto& worker = workers_[line];
    if (!worker) worker = std::make_unique<Worker>(*this);
    workerOfBoard_[kept] = worker.get();
    current_.push_back(kept);
  }
}

// Returns a copy so that the lock is released before the caller loops: the loops call WorkerOf,
// which takes the same non-recursive mutex.
std::vector<const BoardConfig*> Bridge::Current() const {
  std::lock_guard<std::mutex> lock(boardsMutex_);
  return current_;
}

std::vector<BoardConfig> Bridge::ServedBoards() const {
  std::vector<BoardConfig> list;
  for (const BoardConfig* board : Current()) list.push_back(*board);
  return list;
}

Bridge::~Bridge() {
  if (started_ && !stopped_) Stop();
}

// Searches the current boards only, so a name removed by a reload gives null although its old copy
// still exists.
const BoardConfig* Bridge::FindBoard(const std::string& name) const {
  for (const BoardConfig* board : Current()) {
    if (board->name == name) return board;
  }
  return nullptr;
}

// Looks up by address, not by name: `board` must be an element of allBoards_, as FindBoard and
// Current return. For a copy, such as those from ServedBoards, at() would throw.
Bridge::Worker& Bridge::WorkerOf(const BoardConfig& board) {
  std::lock_guard<std::mutex> lock(boardsMutex_);
  return *workerOfBoard_.at(&board);
}

void Bridge::Start() {
  started_ = true;
  // Pulses a crash cut short end first; a board restored after them gets its state as it is
  // with the pulse over.
  for (const RunningPulse& left : journal_.Left()) {
    const BoardConfig* board = FindBoard(left.board);
    // The board may have left the configuration since the journal was written; its pulse is then
    // skipped.
    if (!board) continue;
    log_("board " + left.board + ": ending a pulse the last run did not end");
    Worker::Job job{Worker::Job::Kind::EndLeftPulse, board, {}, left, {}};
    WorkerOf(*board).Post(std::move(job));
  }
  for (const BoardConfig* board : Current()) {
    if (board->restore) WorkerOf(*board).Post({Worker::Job::Kind::Restore, board, {}, {}, {}});
  }
  Watch();
  // Connecting comes last, so the leftover pulses and the restores are queued before the first
  // command from the broker can arrive.
  if (client_) {
    sweeper_ = std::thread([this] { Sweep(); });
    client_->Start();
  }
}

void Bridge::Watch() {
  const std::string problem = boards_.Watch(ServedBoards(), [this](const BoardConfig& changed) {
    // The jobs point at the bridge's own copy of the board, which outlives every worker.
    if (const BoardConfig* board = FindBoard(changed.name)) {
      WorkerOf(*board).Post({Worker::Job::Kind::Refresh, board, {}, {}, {}});
    }
  });
  // A failed watch is logged and the bridge carries on, since its own frames do not depend on it.
  if (!problem.empty()) {
    log_("cannot watch the state directory (" + problem +
         "); frames sent by other programs appear only after the bridge's own");
  }
}

void Bridge::Reload(std::vector<BoardConfig> boards) {
  if (stopped_) return;
  const std::vector<BoardConfig> before = ServedBoards();
  // The watch was set up for the old list, so it ends before the list is replaced and starts anew
  // afterwards.
  boards_.StopWatching();
  {
    std::lock_guard<std::mutex> lock(boardsMutex_);
    Serve(std::move(boards));
  }
  Watch();
  const std::vector<const BoardConfig*> now = Current();
  const BrokerConfig& b = config_.broker;
  for (const BoardConfig& old : before) {
    bool kept = false;
    // Boards are matched by name alone: one moved to another line or relabelled counts as kept,
    // while a renamed one counts as removed under its old name and new under the other.
    for (const BoardConfig* board : now) kept = kept || board->name == old.name;
    if (kept) continue;
    // A switch whose board is gone: its record emptied, so Home Assistant drops the entity,
    // and its availability with it.
    if (client_ && !b.discoveryPrefix.empty()) {
      for (int output = 1; output <= 4; ++output) {
        client_->Publish(DiscoveryFor(b, old, output).topic, "", 1, true);
      }
    }
    std::lock_guard<std::mutex> lock(healthMutex_);
    // Forgetting the record means that a board of this name added later starts as online, without
    // the old error.
    health_.erase(old.name);
    if (client_) client_->Publish(topics::Availability(b, old.name), "", 1, true);
  }
  {
    std::lock_guard<std::mutex> lock(healthMutex_);
    // This also creates the health record of a newly added board, which starts as online.
    for (const BoardConfig* board : now) PublishAvailability(board->name);
  }
  PublishDiscovery();
  for (const BoardConfig* board : now) {
    WorkerOf(*board).Post({Worker::Job::Kind::Refresh, board, {}, {}, {}});
  }
}

// Winds down in order of dependence: the watch, the sweeper and the workers end before the client
// closes, because they may still queue or publish something. A second call returns true at once.
bool Bridge::Stop(int budgetMs) {
  if (stopped_) return true;
  stopped_ = true;
  const auto start = Clock::now();
  boards_.StopWatching();
  {
    std::lock_guard<std::mutex> lock(sweepMutex_);
    // Set under the mutex, so that Sweep cannot test the flag, miss the change and then sleep
    // through the notification.
    sweepStop_ = true;
  }
  sweepWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  // Queued commands get about half the budget; pulses are ended whatever it is.
  const auto deadline = start + std::chrono::milliseconds(budgetMs / 2);
  // Every worker is given the same deadline before the first Join waits, so the lines finish side
  // by side instead of one after another.
  for (auto& [line, worker] : workers_) worker->Finish(deadline);
  for (auto& [line, worker] : workers_) worker->Join();
  if (!client_) return true;
  // The client gets what is left, but at least 100 ms: of 1800 ms, 1300 spent leaves 500, and 1750
  // spent still gives 100.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return client_->Close(topics::BridgeState(config_.broker), "offline",
                        std::max<int>(100, budgetMs - static_cast<int>(spent.count())));
}

void Bridge::OnConnected() {
  const BrokerConfig& b = config_.broker;
  // Retained commands are neither sent (MQTT 5 retain handling) nor, should a broker send them
  // anyway, carried out (OnMessage drops them). QoS 2: a duplicated TOGGLE would undo itself.
  for (const char* filter : {"/+/set", "/+/+/set", "/+/+/pulse"}) {
    // Each + stands for exactly one topic level: with base topic "home", "home/door/set" matches
    // the first filter and "home/door/2/pulse" the third.
    client_->Subscribe(b.baseTopic + filter, 2, true);
  }
  if (!b.discoveryPrefix.empty()) {
    client_->Subscribe(topics::DiscoveryStatus(b), 1, false);
    // The records under the service's own node that no configured output matches are left
    // by boards since removed or renamed: gathered now, cleared once the broker sent them.
    {
      std::lock_guard<std::mutex> lock(sweepMutex_);
      collected_.clear();
      // Set before the subscription below, because OnMessage drops records that arrive while no
      // sweep is due. Whatever an earlier connection gathered is discarded.
      sweepDue_ = true;
      sweepDeadline_ = std::chrono::steady_clock::now() + kSweepWindow;
    }
    sweepWake_.notify_all();
    // Unlike for the commands, the retained messages are wanted here: they are what the sweep
    // examines.
    client_->Subscribe(DiscoveryNode(b), 1, false);
  }
  // Retained, so it replaces an "offline" left by the will or by the last Stop.
  client_->Publish(topics::BridgeState(b), "online", 1, true);
  {
    std::lock_guard<std::mutex> lock(healthMutex_);
    for (const BoardConfig* board : Current()) PublishAvailability(board->name);
  }
  PublishDiscovery();
  for (const BoardConfig* board : Current()) {
    WorkerOf(*board).Post({Worker::Job::Kind::Refresh, board, {}, {}, {}});
  }
}

void Bridge::PublishDiscovery() {
  // Discovery is optional: an empty prefix switches it off here, in the subscriptions and in the
  // sweep.
  if (!client_ || config_.broker.discoveryPrefix.empty()) return;
  for (const BoardConfig* board : Current()) {
    for (int output = 1; output <= 4; ++output) {
      const Discovery d = DiscoveryFor(config_.broker, *board, output, version_);
      // Retained, so a Home Assistant that subscribes later still receives the records.
      client_->Publish(d.topic, d.json, 1, true);
    }
  }
}

void Bridge::OnMessage(const MqttMessage& message) {
  const BrokerConfig& b = config_.broker;
  if (!b.discoveryPrefix.empty() && message.topic == topics::DiscoveryStatus(b)) {
    // Home Assistant announces itself with "online" when it starts, and is then sent the records
    // again; other payloads are ignored.
    if (message.payload == "online") PublishDiscovery();
    return;
  }
  // The closing slash keeps similar names apart: with prefix "ha" and client id "b1", the node
  // "ha/switch/b1/" does not match topics under "ha/switch/b10/".
  const std::string node = b.discoveryPrefix + "/switch/" + b.clientId + "/";
  if (!b.discoveryPrefix.empty() && message.topic.compare(0, node.size(), node) == 0) {
    // An empty record is one already cleared; a live one is the service's own publishing.
    if (message.retained && !message.payload.empty()) {
      std::lock_guard<std::mutex> lock(sweepMutex_);
      if (sweepDue_) collected_.insert(message.topic);
    }
    return;
  }
  // This test must follow the discovery ones, whose messages are expected to be retained.
  if (message.retained) {
    log_("ignored a retained message on " + message.topic +
         ": a retained command never switches anything");
    return;
  }
  const Parsed parsed = ParseCommand(b.baseTopic, message.topic, message.payload,
                                     [this](const std::string& name, std::string_view output) {
                                       // An unknown board is refused below as such, not for its
                                       // output.
                                       const BoardConfig* board = FindBoard(name);
                                       return board ? board->OutputNumber(output) : 1;
                                     });
  const BoardConfig* board = FindBoard(parsed.board);
  if (!parsed.command) {
    Refused(parsed.board, message.topic, parsed.refusal);
    return;
  }
  if (!board) {
    Refused(parsed.board, message.topic,
            "there is no board \"" + parsed.board + "\" in " +
                (config_.registryFile.empty() ? config_.file : config_.registryFile));
    return;
  }
  Worker::Job job{Worker::Job::Kind::Command, board, *parsed.command, {}, {}};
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
  // Control characters become '?' and the topic is cut to 200 bytes, so a topic cannot break or
  // flood the log line.
  for (unsigned char c : topic.substr(0, 200)) printable += (c < 0x20 || c == 0x7F) ? '?' : c;
  log_("refused a command on " + printable + ": " + why);
  // The reason goes where the sender can see it, when the topic names a plausible board.
  if (client_ && !board.empty()) {
    // Not retained: a refusal concerns one command and should not greet those who subscribe later.
    client_->Publish(topics::Error(config_.broker, board), why, qos, false);
  }
}

Bridge::Submitted Bridge::Submit(const std::string& name, Command command, Done done) {
  const BoardConfig* board = FindBoard(name);
  if (!board) return Submitted::UnknownBoard;
  // The command takes the name of the board found, whatever the caller had put there.
  command.board = board->name;
  Worker::Job job{Worker::Job::Kind::Command, board, std::move(command), {}, std::move(done)};
  return WorkerOf(*board).Post(std::move(job)) ? Submitted::Queued : Submitted::Busy;
}

void Bridge::PublishView(const BoardConfig& board, const BoardView& view) {
  // The listener comes before the client test, so the other faces receive states without a broker
  // too.
  if (viewListener_) viewListener_(board, view);
  if (!client_) return;
  const BrokerConfig& b = config_.broker;
  for (int i = 0; i < 4; ++i) {
    client_->Publish(topics::Output(b, board.name, i + 1), view.outputs.IsOn(i + 1) ? "ON" : "OFF",
                     1, true);
  }
  // The lock is held through the publishing, so the JSON carries the error that belongs to this
  // view and Pressed cannot publish an older view in between.
  std::lock_guard<std::mutex> lock(healthMutex_);
  Health& health = health_[board.name];
  health.view = view;
  client_->Publish(topics::Board(b, board.name), BoardJson(view, board, health.error), 1, true);
}

void Bridge::Pressed(const BoardConfig& board, const Boards::Result& result, bool refused) {
  if (!result.error.empty()) PublishError(board, result.error);
  // A refusal never reached the line. Any other error did, or tried to: failed unless the
  // board confirmed the frame.
  const bool failed =
      !result.error.empty() && !refused && (!result.view || !result.view->confirmed);
  // An error with a confirmed view still counts as answered: the error is published, but the board
  // is online. A refusal without a view is neither failed nor answered and leaves the health
  // untouched.
  const bool answered = result.view && !failed;
  if (!failed && !answered) return;
  std::lock_guard<std::mutex> lock(healthMutex_);
  Health& health = health_[board.name];
  const bool was = health.online;
  health.online = answered;
  health.error = failed ? result.error : std::string();
  // Only a change is published. Since a record starts as online, a first success publishes nothing
  // here and a first failure publishes "offline".
  if (health.online != was) PublishAvailability(board.name);
  // With a frame the worker publishes the board's JSON next; without one, the last one
  // published carries the error.
  if (client_ && failed && !result.view && health.view) {
    client_->Publish(topics::Board(config_.broker, board.name),
                     BoardJson(*health.view, board, health.error), 1, true);
  }
}

void Bridge::PublishAvailability(const std::string& board) {
  if (!client_) return;
  // The index operator adds a missing board as online. The caller holds healthMutex_, which is not
  // recursive, so it must not be locked here.
  client_->Publish(topics::Availability(config_.broker, board),
                   health_[board].online ? "online" : "offline", 1, true);
}

void Bridge::Sweep() {
  std::unique_lock<std::mutex> lock(sweepMutex_);
  for (;;) {
    sweepWake_.wait(lock, [&] { return sweepStop_ || sweepDue_; });
    if (sweepStop_) return;
    // The copy shows whether OnConnected has moved the deadline. Connected at 0 ms, the sweep is
    // due at 1500; a reconnect at 1000 moves it to 2500, and the loop waits again. Only a wait
    // that times out goes on to the clearing.
    const auto deadline = sweepDeadline_;
    // A reconnect meanwhile starts the gathering again.
    if (sweepWake_.wait_until(lock, deadline,
                              [&] { return sweepStop_ || sweepDeadline_ != deadline; })) {
      continue;
    }
    std::set<std::string> found;
    // The swap takes the records and leaves collected_ empty for the next gathering.
    found.swap(collected_);
    sweepDue_ = false;
    // Unlocked while publishing, because OnMessage and OnConnected need this mutex on the network
    // thread.
    lock.unlock();
    ClearStale(found);
    lock.lock();
  }
}

void Bridge::ClearStale(const std::set<std::string>& found) {
  const BrokerConfig& b = config_.broker;
  std::set<std::string> wanted;
  // The boards are read now, not when the gathering began, so a switch added by a reload meanwhile
  // is kept.
  for (const BoardConfig* board : Current()) {
    for (int output = 1; output <= 4; ++output)
      wanted.insert(DiscoveryFor(b, *board, output).topic);
  }
  for (const std::string& topic : found) {
    if (wanted.count(topic)) continue;
    log_("cleared " + topic + ": no configured board has that switch");
    // An empty retained message makes the broker delete the record.
    client_->Publish(topic, "", 1, true);
  }
  // The gathering is over, so the service stops receiving its own records; OnConnected subscribes
  // again at the next connection.
  client_->Unsubscribe(DiscoveryNode(b));
}

void Bridge::PublishError(const BoardConfig& board, const std::string& error) {
  log_("board " + board.name + ": " + error);
  // Not retained, as it reports an event; the lasting error is in the board's JSON.
  if (client_) client_->Publish(topics::Error(config_.broker, board.name), error, 1, false);
}

}  // namespace bridge
