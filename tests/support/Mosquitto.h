#pragma once

// Debian's mosquitto broker for a test, on a free loopback port, with persistence in a folder of
// its own (so a restart keeps sessions and retained messages, as a real broker would), and a
// small MQTT client that watches and publishes for the test.

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/JsonSubset.h"
#include "tests/support/Ser2net.h"  // FreeTcpPort, Listening

namespace testing_support {

class Mosquitto {
 public:
  // `listeners`: more listeners and their settings (each listener's own: per_listener_settings
  // is on), written after the plain, anonymous one on Port(). FOLDER in it stands for Folder().
  explicit Mosquitto(std::string listeners = {}) {
    char tmpl[] = "/tmp/vostem-mosquitto-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    folder_ = tmpl;
    port_ = FreeTcpPort();
    for (std::size_t at; (at = listeners.find("FOLDER")) != std::string::npos;) {
      listeners.replace(at, 6, folder_);
    }
    std::ofstream config(folder_ + "/mosquitto.conf");
    config << "per_listener_settings true\n"
           << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << "persistence true\n"
           << "persistence_location " << folder_
           << "/\n"
           // The tests publish bursts of thousands: the broker's default queue of 1000 per
           // client would drop the rest, which is the broker's limit and not the bridge's.
           << "max_queued_messages 0\n"
           // Small packets leave at once instead of waiting for the peer's delayed
           // acknowledgement (40 ms), as latency-minded deployments configure it.
           << "set_tcp_nodelay true\n"
           << "log_dest file " << folder_ << "/mosquitto.log\n"
           << "log_type all\n";
    // As root, mosquitto changes to its own user and then cannot reach this folder.
    if (geteuid() == 0) config << "user root\n";
    config << listeners;
    config.close();
    Start();
  }
  ~Mosquitto() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  int Port() const { return port_; }
  const std::string& Folder() const { return folder_; }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::ifstream log(folder_ + "/mosquitto.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
  }

  void Start() {
    const std::string config = folder_ + "/mosquitto.conf";
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const std::string out = folder_ + "/stdout.log";
      if (!freopen(out.c_str(), "a", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(126);
      execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), nullptr);
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Listening(port_)) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("mosquitto ended at start: " + Log());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        Stop();
        throw std::runtime_error("mosquitto did not listen within 10 seconds: " + Log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // While stopped: what persistence kept is thrown away, so the next start is that of a broker
  // that keeps nothing over a restart.
  void Forget() {
    std::error_code ignored;
    std::filesystem::remove(folder_ + "/mosquitto.db", ignored);
  }

  // SIGTERM: mosquitto saves its sessions and retained messages, then ends.
  void Stop() {
    if (pid_ <= 0) return;
    for (int signal : {SIGTERM, SIGKILL}) {
      kill(pid_, signal);
      for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

 private:
  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A test's own MQTT 5 client: records every message it receives, publishes and waits.
class MqttProbe {
 public:
  struct Message {
    std::string topic, payload;
    bool retained;
  };

  MqttProbe(int port, const std::string& id) {
    static const int init = mosquitto_lib_init();
    (void)init;
    mosq_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // mosquitto 2.0.11 can overrun libmosquitto's default window of 20 (see the bridge's client).
    mosquitto_int_option(mosq_, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_v5_callback_set(
        mosq_, [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property*) {
          auto* probe = static_cast<MqttProbe*>(self);
          std::lock_guard<std::mutex> lock(probe->mutex_);
          probe->messages_.push_back({m->topic,
                                      std::string(static_cast<const char*>(m->payload),
                                                  static_cast<std::size_t>(m->payloadlen)),
                                      m->retain});
          probe->changed_.notify_all();
        });
    mosquitto_publish_v5_callback_set(
        mosq_, [](mosquitto*, void* self, int, int, const mosquitto_property*) {
          auto* probe = static_cast<MqttProbe*>(self);
          std::lock_guard<std::mutex> lock(probe->mutex_);
          ++probe->completed_;
          probe->changed_.notify_all();
        });
    mosquitto_subscribe_v5_callback_set(
        mosq_, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
          auto* probe = static_cast<MqttProbe*>(self);
          std::lock_guard<std::mutex> lock(probe->mutex_);
          ++probe->subscribed_;
          probe->changed_.notify_all();
        });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("the probe cannot connect");
    }
  }
  ~MqttProbe() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }

  void Subscribe(const std::string& filter, int qos = 2) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int before = subscribed_;
    lock.unlock();
    // As published: the test sees which messages the bridge retained.
    mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), qos, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                           nullptr);
    lock.lock();
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return subscribed_ > before; });
  }

  // Publishes and waits until the broker has it (QoS 1 and 2) before returning; with
  // `wait` false, returns at once (WaitPublished waits for all).
  void Publish(const std::string& topic, const std::string& payload, int qos = 2,
               bool retain = false, bool wait = true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++sent_;
    }
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), qos, retain, nullptr);
    if (wait) WaitPublished();
  }
  bool WaitPublished() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return completed_ >= sent_; });
  }

  // Waits until `done` holds over the messages received so far.
  bool WaitUntil(const std::function<bool(const std::vector<Message>&)>& done,
                 int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return done(messages_); });
  }
  // Waits for a message on `topic` with `payload` (any payload when empty).
  bool WaitFor(const std::string& topic, const std::string& payload = {}, int timeoutMs = 5000) {
    return WaitUntil(
        [&](const std::vector<Message>& all) {
          for (const Message& m : all) {
            if (m.topic == topic && (payload.empty() || m.payload == payload)) return true;
          }
          return false;
        },
        timeoutMs);
  }
  // Waits for a message on `topic` whose JSON holds every key of `subset` (JsonSubset.h).
  bool WaitForJson(const std::string& topic, const nlohmann::json& subset, int timeoutMs = 5000) {
    return WaitUntil(
        [&](const std::vector<Message>& all) {
          for (const Message& m : all) {
            if (m.topic == topic && JsonHas(m.payload, subset)) return true;
          }
          return false;
        },
        timeoutMs);
  }
  std::vector<Message> On(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> found;
    for (const Message& m : messages_) {
      if (m.topic == topic) found.push_back(m);
    }
    return found;
  }
  std::vector<Message> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

 private:
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  int sent_ = 0, completed_ = 0, subscribed_ = 0;
};

}  // namespace testing_support
