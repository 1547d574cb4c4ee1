#pragma once

// A small C++ face of libmosquitto for the MQTT face: one MQTT 5 connection with a persistent
// session, its own network thread that connects and reconnects for as long as the object
// lives, and callbacks for "connected" and "message". Thread-safe publishing.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace mqtt {

class MqttError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MqttOptions {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string caFile;  // empty: the system's certificates
  std::string clientId;
  std::string username;
  std::string password;
  std::string willTopic;  // retained, QoS 1
  std::string willPayload;
  int sessionExpirySeconds = 300;
  int keepAliveSeconds = 30;
  int reconnectDelayMs = 500;
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class MqttClient {
 public:
  struct Handlers {
    // On the network thread, after every accepted connection (the first and each reconnect).
    std::function<void(bool sessionPresent)> connected;
    // On the network thread, when a connection ended (lost, or closed by either side).
    std::function<void()> disconnected;
    // On the network thread, for every message. Must not block.
    std::function<void(const MqttMessage&)> message;
    // Lines for the log: connection lost, refused, reconnected.
    std::function<void(const std::string&)> log;
  };

  MqttClient(MqttOptions options, Handlers handlers);  // throws MqttError
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts the network thread, which connects and keeps reconnecting.
  void Start();

  // Subscribes at `qos`; `noRetained` asks the broker not to send what is retained there;
  // `asPublished` keeps the retain flag of a message published while subscribed (MQTT 5
  // retain-as-published), so that such a message is known to be kept by the broker too.
  // Called from `connected`; subscriptions of a kept session are simply renewed.
  void Subscribe(const std::string& filter, int qos, bool noRetained, bool asPublished = false);

  // Ends a subscription made by Subscribe.
  void Unsubscribe(const std::string& filter);

  // Queues a message; false when the library refused it (for instance not connected at QoS 0).
  bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain);

  // Publishes `payload` on `topic` (retained, QoS 1), waits at most `timeoutMs` for it to leave,
  // then disconnects normally (so the will is not sent) and ends the network thread. False when
  // that thread is stuck in a connection attempt: the caller should end the process.
  bool Close(const std::string& topic, const std::string& payload, int timeoutMs);

  bool Connected() const { return connected_; }

 private:
  static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
  static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message*,
                        const mosquitto_property*);
  static void OnPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*);
  void Run();
  void RunLoop();
  bool Connect(bool first);
  void Log(const std::string& line) const;

  MqttOptions options_;
  Handlers handlers_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> disconnecting_{false};
  std::mutex mutex_;
  std::condition_variable published_;
  bool closing_ = false;
  bool finished_ = false;          // the network thread has ended
  bool closeGaveUp_ = false;       // Close returned without it
  std::vector<int> acknowledged_;  // message ids acknowledged while closing
  // Messages handed to the library and not yet sent (QoS 0) or acknowledged, and the most of
  // them since they last all went out.
  long unsent_ = 0;
  long unsentPeak_ = 0;
  std::string lastProblem_;  // so a broker that stays away is logged once, not every attempt
};

}  // namespace mqtt
