#include "service/mqtt/Face.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace mqtt {
namespace {

// A topic as the log shows it: outside text, cut short and without control characters.
std::string Printable(const std::string& topic) {
  std::string printable;
  for (unsigned char c : topic.substr(0, 200)) printable += (c < 0x20 || c == 0x7F) ? '?' : c;
  return printable;
}

}  // namespace

Face::Face(BrokerConfig broker, std::string password, core::Service& core, LogFunction log,
           std::string boardsFile, std::string version)
    : broker_(std::move(broker)),
      core_(core),
      log_(std::move(log)),
      boardsFile_(std::move(boardsFile)),
      version_(std::move(version)) {
  MqttOptions options;
  options.host = broker_.host;
  options.port = broker_.port;
  options.tls = broker_.tls;
  options.caFile = broker_.caFile;
  options.clientId = broker_.clientId;
  options.username = broker_.username;
  options.password = std::move(password);
  options.willTopic = topics::BridgeState(broker_);
  options.willPayload = "offline";
  MqttClient::Handlers handlers;
  handlers.connected = [this](bool) {
    if (connection_) connection_(true);
    OnConnected();
  };
  handlers.disconnected = [this] {
    if (connection_) connection_(false);
  };
  handlers.message = [this](const MqttMessage& m) { OnMessage(m); };
  handlers.log = log_;
  client_ = std::make_unique<MqttClient>(std::move(options), std::move(handlers));
  core::Listener listener;
  listener.state = [this](const core::Served& board, const std::optional<core::BoardView>& view) {
    // The broker keeps the last state it was told; the other faces show an unknown one.
    if (view) PublishView(board, *view);
  };
  listener.pressed = [this](const core::Served& board, core::Attempt attempt,
                            const core::Outcome& outcome) { Pressed(board, attempt, outcome); };
  listener.superseded = [this](const core::Served& board, std::size_t commands) {
    // At QoS 0, never logged: a flood's notices are sent as they come, never kept for an
    // acknowledgement, or they would grow the memory the superseding is there to bound.
    const std::string& id = board.board.id;
    client_->Publish(
        topics::Error(broker_, id),
        (commands == 1 ? std::string("an earlier command for board ") + id + " was"
                       : std::to_string(commands) + " earlier commands for board " + id + " were") +
            " superseded by a later one before the line was free: the board gets "
            "the later one instead",
        0, false);
  };
  listener.reloaded = [this](const std::vector<core::ServedBoard>& removed) { Reloaded(removed); };
  listening_ = core_.Listen(std::move(listener));
}

Face::~Face() {
  if (!stopped_) Stop();
}

void Face::Start() {
  started_ = true;
  presence_ = std::make_unique<core::PresenceWatch>(
      [this](const registry::Board& board) { return core_.PresenceOf(board); },
      [this](const std::string& board, bool present) { LineCameOrWent(board, present); });
  FollowLines();
  sweeper_ = std::thread([this] { Sweep(); });
  client_->Start();
}

bool Face::Stop(int budgetMs) {
  if (stopped_) return true;
  stopped_ = true;
  const auto start = std::chrono::steady_clock::now();
  core_.Unlisten(listening_);
  presence_.reset();
  {
    std::lock_guard<std::mutex> lock(sweepMutex_);
    sweepStop_ = true;
  }
  sweepWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  if (!started_) return true;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return client_->Close(topics::BridgeState(broker_), "offline",
                        std::max<int>(100, budgetMs - static_cast<int>(spent.count())));
}

void Face::Reloaded(const std::vector<core::ServedBoard>& removed) {
  for (const core::ServedBoard& old : removed) {
    // A switch whose board is gone: its record emptied, so Home Assistant drops the entity,
    // and its availability with it.
    if (!broker_.discoveryPrefix.empty()) {
      for (const Discovery& d : DiscoveriesFor(broker_, old->board)) {
        client_->Publish(d.topic, "", 1, true);
      }
    }
    std::lock_guard<std::mutex> lock(healthMutex_);
    health_.erase(old->board.id);
    client_->Publish(topics::Availability(broker_, old->board.id), "", 1, true);
  }
  if (presence_) FollowLines();
  if (!broker_.discoveryPrefix.empty()) {
    // A board still served may have an output kept now, or no longer: its record moved from
    // switch to binary sensor or back, and the old one would stay as a second entity.
    for (const core::ServedBoard& board : core_.ServedBoards()) {
      for (const std::string& topic : FormerDiscoveries(broker_, board->board)) {
        client_->Publish(topic, "", 1, true);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(healthMutex_);
    for (const core::ServedBoard& board : core_.ServedBoards()) {
      PublishAvailability(board->board.id);
    }
  }
  PublishDiscovery();
}

namespace {
constexpr const char* kLineAbsent =
    "the line's device is not there: plug the adapter in, or link the port to the device it is "
    "on now (vostemctl link)";
}  // namespace

void Face::FollowLines() {
  const std::map<std::string, bool> present =
      presence_->Follow(core::BoardsOf(core_.ServedBoards()));
  std::lock_guard<std::mutex> lock(healthMutex_);
  for (const auto& [board, there] : present) {
    Health& health = health_[board];
    if (!there) {
      health.online = false;
      health.error = kLineAbsent;
    } else if (health.error == kLineAbsent) {
      health.online = true;
      health.error.clear();
    }
  }
}

void Face::LineCameOrWent(const std::string& board, bool present) {
  const core::ServedBoard served = core_.Find(board);
  if (!served) return;
  std::lock_guard<std::mutex> lock(healthMutex_);
  Health& health = health_[board];
  const bool was = health.online;
  // A device that appears is worth trying: a frame that fails on it says so soon enough.
  health.online = present;
  health.error = present ? std::string() : kLineAbsent;
  log_("the line of board " + board + (present ? " is there again" : " is gone: ") +
       (present ? "" : kLineAbsent));
  if (health.online != was) PublishAvailability(board);
  if (health.view) {
    client_->Publish(topics::Board(broker_, board),
                     BoardJson(*health.view, served->board, health.error), 1, true);
  }
}

void Face::OnConnected() {
  // Commands the broker kept from before are not sent (MQTT 5 retain handling): a command
  // retained while the service was away is stale by the time it comes. One published retained
  // now keeps its flag (retain-as-published), so OnMessage can clear it once carried out.
  // QoS 2: a duplicated TOGGLE would undo itself.
  for (const char* filter : {"/+/set", "/+/+/set", "/+/+/pulse"}) {
    client_->Subscribe(broker_.baseTopic + filter, 2, true, true);
  }
  if (!broker_.discoveryPrefix.empty()) {
    client_->Subscribe(topics::DiscoveryStatus(broker_), 1, false);
    // The records under the service's own node that no configured output matches are left
    // by boards since removed or renamed: gathered now, cleared once the broker sent them.
    {
      std::lock_guard<std::mutex> lock(sweepMutex_);
      collected_.clear();
      sweepDue_ = true;
      sweepDeadline_ = std::chrono::steady_clock::now() + kSweepWindow;
    }
    sweepWake_.notify_all();
    for (const std::string& node : DiscoveryNodes(broker_)) client_->Subscribe(node, 1, false);
  }
  client_->Publish(topics::BridgeState(broker_), "online", 1, true);
  {
    std::lock_guard<std::mutex> lock(healthMutex_);
    for (const core::ServedBoard& board : core_.ServedBoards()) {
      PublishAvailability(board->board.id);
    }
  }
  PublishDiscovery();
  // A broker that keeps nothing over a restart has lost the retained states: every board's
  // state again, not only those that changed while the service was away.
  Republish();
  core_.Refresh();
}

void Face::Republish() {
  for (const core::ServedBoard& board : core_.ServedBoards()) {
    if (const std::optional<core::BoardView> view = core_.Read(*board)) PublishView(*board, *view);
  }
}

void Face::PublishDiscovery() {
  if (broker_.discoveryPrefix.empty()) return;
  for (const core::ServedBoard& board : core_.ServedBoards()) {
    for (const Discovery& d : DiscoveriesFor(broker_, board->board, version_)) {
      client_->Publish(d.topic, d.json, 1, true);
    }
  }
}

void Face::OnMessage(const MqttMessage& message) {
  if (!broker_.discoveryPrefix.empty() && message.topic == topics::DiscoveryStatus(broker_)) {
    // Home Assistant started again: it may have missed everything, and its broker too.
    if (message.payload == "online") {
      PublishDiscovery();
      Republish();
    }
    return;
  }
  if (!broker_.discoveryPrefix.empty() && InDiscoveryNode(broker_, message.topic)) {
    // An empty record is one already cleared; a live one is the service's own publishing.
    if (message.retained && !message.payload.empty()) {
      std::lock_guard<std::mutex> lock(sweepMutex_);
      if (sweepDue_) collected_.insert(message.topic);
    }
    return;
  }
  if (message.retained) {
    // An empty retained message clears one (this service's own clearing, as the broker passes
    // it on): nothing to carry out.
    if (message.payload.empty()) return;
    // Sent now, with the flag kept as published: carried out this once, as any command, and
    // cleared from the broker, so that no later subscriber (this service after a restart, or
    // another one) switches again from what the broker would keep.
    client_->Publish(message.topic, "", 1, true);
    log_("cleared the retained command on " + Printable(message.topic) +
         " from the broker: a command is carried out once, never kept for the next "
         "subscriber; publish commands without the retain flag");
  }
  const Parsed parsed =
      ParseCommand(broker_.baseTopic, message.topic, message.payload,
                   [this](const std::string& id, std::string_view output) {
                     // An unknown board is refused below as such, not for its output.
                     const core::ServedBoard board = core_.Find(id);
                     if (!board) return 1;
                     const registry::Output* named = board->board.FindOutput(output);
                     return named ? static_cast<int>(named - board->board.outputs.data()) + 1 : 0;
                   });
  if (!parsed.command) {
    Refused(parsed.board, message.topic, parsed.refusal);
    return;
  }
  core::Command command = *parsed.command;
  // The topic is who asked: the broker knows the client, the command names no person.
  command.origin = {state::Face::kMqtt, message.topic};
  const std::optional<core::Outcome> now = core_.Submit(std::move(command), {}, listening_);
  if (!now) return;
  if (now->kind == core::Outcome::Kind::UnknownBoard) {
    Refused(parsed.board, message.topic,
            "there is no board \"" + parsed.board + "\" in " + boardsFile_);
    return;
  }
  // At QoS 0: a flood's refusals are sent as they come, never kept for an acknowledgement.
  if (const core::ServedBoard board = core_.Find(parsed.board)) {
    Refused(parsed.board, message.topic, core::Describe(*board, core::Attempt::Command, *now), 0);
  }
}

void Face::Refused(const std::string& board, const std::string& topic, const std::string& why,
                   int qos) {
  log_("refused a command on " + Printable(topic) + ": " + why);
  // The reason goes where the sender can see it, when the topic names a plausible board.
  if (!board.empty()) client_->Publish(topics::Error(broker_, board), why, qos, false);
}

void Face::PublishView(const core::Served& board, const core::BoardView& view) {
  const std::string& id = board.board.id;
  for (int i = 0; i < 4; ++i) {
    client_->Publish(topics::Output(broker_, id, i + 1), view.outputs.IsOn(i + 1) ? "ON" : "OFF", 1,
                     true);
  }
  std::lock_guard<std::mutex> lock(healthMutex_);
  Health& health = health_[id];
  health.view = view;
  client_->Publish(topics::Board(broker_, id), BoardJson(view, board.board, health.error), 1, true);
}

void Face::Pressed(const core::Served& board, core::Attempt attempt, const core::Outcome& outcome) {
  using Kind = core::Outcome::Kind;
  const std::string& id = board.board.id;
  std::string error;
  if (outcome.kind == Kind::UnknownState && attempt == core::Attempt::Command) {
    // Worded for the broker's users: what to publish.
    error = "the state of board " + id + " is not known: switch all four outputs once (" +
            topics::Board(broker_, id) + "/set with four digits, or vostemctl set)" +
            (outcome.text.empty() ? "" : " (" + outcome.text + ")");
  } else if (outcome.kind != Kind::Done || !outcome.text.empty()) {
    error = core::Describe(board, attempt, outcome);
  }
  if (!error.empty()) client_->Publish(topics::Error(broker_, id), error, 1, false);
  // A refusal never reached the line. A failure did, or tried to; a frame the board confirmed
  // says the line answers, even when it could not be recorded.
  const bool failed = outcome.kind == Kind::LineFailed;
  const bool answered = outcome.kind == Kind::Done && outcome.view;
  if (!failed && !answered) return;
  std::lock_guard<std::mutex> lock(healthMutex_);
  Health& health = health_[id];
  const bool was = health.online;
  health.online = answered;
  health.error = failed ? outcome.text : std::string();
  if (health.online != was) PublishAvailability(id);
  // With a frame the core tells the board's new state next; without one, the last one
  // published carries the error.
  if (failed && !outcome.view && health.view) {
    client_->Publish(topics::Board(broker_, id), BoardJson(*health.view, board.board, health.error),
                     1, true);
  }
}

void Face::PublishAvailability(const std::string& board) {
  client_->Publish(topics::Availability(broker_, board),
                   health_[board].online ? "online" : "offline", 1, true);
}

void Face::Sweep() {
  std::unique_lock<std::mutex> lock(sweepMutex_);
  for (;;) {
    sweepWake_.wait(lock, [&] { return sweepStop_ || sweepDue_; });
    if (sweepStop_) return;
    const auto deadline = sweepDeadline_;
    // A reconnect meanwhile starts the gathering again.
    if (sweepWake_.wait_until(lock, deadline,
                              [&] { return sweepStop_ || sweepDeadline_ != deadline; })) {
      continue;
    }
    std::set<std::string> found;
    found.swap(collected_);
    sweepDue_ = false;
    lock.unlock();
    ClearStale(found);
    lock.lock();
  }
}

void Face::ClearStale(const std::set<std::string>& found) {
  std::set<std::string> wanted;
  for (const core::ServedBoard& board : core_.ServedBoards()) {
    for (const Discovery& d : DiscoveriesFor(broker_, board->board)) wanted.insert(d.topic);
  }
  for (const std::string& topic : found) {
    if (wanted.count(topic)) continue;
    log_("cleared " + topic + ": no configured board has that switch or button");
    client_->Publish(topic, "", 1, true);
  }
  for (const std::string& node : DiscoveryNodes(broker_)) client_->Unsubscribe(node);
}

}  // namespace mqtt
