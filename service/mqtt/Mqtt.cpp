#include "service/mqtt/Mqtt.h"

#include <malloc.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace mqtt {
namespace {

// libmosquitto keeps global state (its TLS library, its sockets) that is set up once per
// process, before the first client, and never torn down while any client may still exist.
void InitLibrary() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

// A burst this large (every board's records at a connect: some 30 a board) is megabytes of
// copies in the library's queue, freed once it has gone out.
constexpr long kBurst = 256;

std::string Reason(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

MqttClient::MqttClient(MqttOptions options, Handlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {
  InitLibrary();
  // A persistent session (clean start off): the broker keeps the subscriptions and queues the
  // commands that arrive while the service is away, and sends them in order when it is back.
  mosq_ = mosquitto_new(options_.clientId.c_str(), false, this);
  if (!mosq_) throw MqttError("cannot make an MQTT client: " + std::string(std::strerror(errno)));
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // mosquitto 2.0.11 may send more than its own in-flight window of queued QoS 2 messages
  // right after a session resumes; at libmosquitto's default limit of 20 the client then drops
  // the connection as a protocol error, again at every reconnect. Commands are queued by the
  // workers anyway, so the client takes as many as the broker sends.
  mosquitto_int_option(mosq_, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
  // Commands and states are a few bytes each: they go out at once, not after the broker's
  // delayed acknowledgement of the previous packet.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_threaded_set(mosq_, true);
  mosquitto_connect_v5_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_message_v5_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_publish_v5_callback_set(mosq_, &MqttClient::OnPublish);
  int rc = MOSQ_ERR_SUCCESS;
  if (!options_.willTopic.empty()) {
    rc = mosquitto_will_set_v5(mosq_, options_.willTopic.c_str(),
                               static_cast<int>(options_.willPayload.size()),
                               options_.willPayload.data(), 1, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) throw MqttError("cannot set the last will: " + Reason(rc));
  }
  if (!options_.username.empty()) {
    rc = mosquitto_username_pw_set(mosq_, options_.username.c_str(),
                                   options_.password.empty() ? nullptr : options_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) throw MqttError("cannot set the user name: " + Reason(rc));
  }
  if (options_.tls) {
    // The broker's certificate is checked against the given authority, else the system's, and
    // its name against the host in the URL (libmosquitto's default, kept on).
    rc = mosquitto_tls_set(mosq_, options_.caFile.empty() ? nullptr : options_.caFile.c_str(),
                           options_.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                           nullptr);
    if (rc != MOSQ_ERR_SUCCESS) throw MqttError("cannot set up TLS: " + Reason(rc));
    mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
  }
}

MqttClient::~MqttClient() {
  stop_ = true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    published_.notify_all();
    // Close gave up on a thread stuck in a connection attempt: the process is exiting, and
    // the client stays with that thread.
    if (thread_.joinable() && !finished_ && closeGaveUp_) {
      thread_.detach();
      return;
    }
  }
  if (thread_.joinable()) {
    mosquitto_disconnect(mosq_);
    thread_.join();
  }
  mosquitto_destroy(mosq_);
}

void MqttClient::Start() {
  thread_ = std::thread([this] { Run(); });
}

void MqttClient::Log(const std::string& line) const {
  if (handlers_.log) handlers_.log(line);
}

bool MqttClient::Connect(bool first) {
  int rc;
  if (first) {
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 static_cast<uint32_t>(options_.sessionExpirySeconds));
    rc = mosquitto_connect_bind_v5(mosq_, options_.host.c_str(), options_.port,
                                   options_.keepAliveSeconds, nullptr, properties);
    mosquitto_property_free_all(&properties);
  } else {
    // The connect properties of the first connection (the session's expiry) are kept.
    rc = mosquitto_reconnect(mosq_);
  }
  if (rc == MOSQ_ERR_SUCCESS) return true;
  const std::string problem = "cannot reach the broker at " + options_.host + ":" +
                              std::to_string(options_.port) + ": " + Reason(rc);
  if (problem != lastProblem_) Log(problem + " (trying again until it answers)");
  lastProblem_ = problem;
  return false;
}

void MqttClient::Run() {
  RunLoop();
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  published_.notify_all();
}

void MqttClient::RunLoop() {
  bool first = true;
  bool linked = false;
  const auto pause = [this](int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    published_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
  };
  while (!stop_) {
    if (!linked) {
      if (!Connect(first)) {
        pause(options_.reconnectDelayMs);
        continue;
      }
      first = false;
      linked = true;
    }
    const int rc = mosquitto_loop(mosq_, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      linked = false;
      connected_ = false;
      if (stop_ || disconnecting_) break;
      const std::string problem = "lost the broker: " + Reason(rc);
      if (problem != lastProblem_) Log(problem);
      lastProblem_ = problem;
      pause(options_.reconnectDelayMs);
    }
  }
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*) {
  auto* client = static_cast<MqttClient*>(self);
  if (rc != 0) {
    const std::string problem =
        "the broker refused the connection: " + std::string(mosquitto_reason_string(rc));
    if (problem != client->lastProblem_) client->Log(problem);
    client->lastProblem_ = problem;
    return;
  }
  if (!client->lastProblem_.empty()) client->Log("connected to the broker again");
  client->lastProblem_.clear();
  client->connected_ = true;
  if (client->handlers_.connected) client->handlers_.connected(flags & 1);
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
  auto* client = static_cast<MqttClient*>(self);
  client->connected_ = false;
  if (client->handlers_.disconnected) client->handlers_.disconnected();
  std::lock_guard<std::mutex> lock(client->mutex_);
  client->published_.notify_all();
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                           const mosquitto_property*) {
  auto* client = static_cast<MqttClient*>(self);
  if (!client->handlers_.message || !m->topic) return;
  MqttMessage message;
  message.topic = m->topic;
  if (m->payload && m->payloadlen > 0) {
    message.payload.assign(static_cast<const char*>(m->payload),
                           static_cast<std::size_t>(m->payloadlen));
  }
  message.retained = m->retain;
  client->handlers_.message(message);
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
  auto* client = static_cast<MqttClient*>(self);
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(client->mutex_);
    if (client->closing_) {
      client->acknowledged_.push_back(mid);
      client->published_.notify_all();
    }
    // Below zero for a moment when the library tells of a message before Publish counted it.
    if (--client->unsent_ != 0) return;
    drained = client->unsentPeak_ >= kBurst;
    client->unsentPeak_ = 0;
  }
  // The allocator keeps the freed queue for later allocations, which never come near its size:
  // the service would stay megabytes larger for the rest of its run. Given back.
  if (drained) malloc_trim(0);
}

void MqttClient::Subscribe(const std::string& filter, int qos, bool noRetained, bool asPublished) {
  const int options = (noRetained ? MQTT_SUB_OPT_SEND_RETAIN_NEVER : 0) |
                      (asPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0);
  const int rc = mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), qos, options, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) Log("cannot subscribe to " + filter + ": " + Reason(rc));
}

void MqttClient::Unsubscribe(const std::string& filter) {
  const int rc = mosquitto_unsubscribe_v5(mosq_, nullptr, filter.c_str(), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) Log("cannot unsubscribe from " + filter + ": " + Reason(rc));
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, int qos,
                         bool retain) {
  const int rc =
      mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos, retain, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  unsentPeak_ = std::max(unsentPeak_, ++unsent_);
  return true;
}

bool MqttClient::Close(const std::string& topic, const std::string& payload, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (connected_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    int mid = -1;
    if (mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, true, nullptr) == MOSQ_ERR_SUCCESS) {
      std::unique_lock<std::mutex> lock(mutex_);
      published_.wait_until(lock, deadline, [&] {
        return !connected_ ||
               std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
      });
    }
    // A normal disconnect: the broker drops the will, the session stays for its expiry.
    disconnecting_ = true;
    mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    published_.wait_until(lock, deadline, [this] { return !connected_.load(); });
  }
  stop_ = true;
  std::unique_lock<std::mutex> lock(mutex_);
  published_.notify_all();
  // A connection attempt to a host that never answers blocks in the library for as long as
  // the system's TCP timeout: the network thread is then left to the process's exit.
  if (!published_.wait_until(lock, deadline + std::chrono::milliseconds(200),
                             [this] { return finished_; })) {
    closeGaveUp_ = true;
    return false;
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace mqtt
