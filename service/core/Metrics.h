#pragma once

// What the service counts for its operators, in memory, and writes in Prometheus' text
// exposition format (version 0.0.4) under names beginning vostem_. The core's listeners hear of
// every attempt at a frame and every command that got none; the faces add what only they see
// (MQTT's connection here; open event streams and failed logins on the HTTP face's own lines).
//
//   vostem_build_info{version}                          1
//   vostem_presses_total{board,face,outcome}            frames tried, by how they ended
//   vostem_line_failures_total{board}                   presses the line failed
//   vostem_commands_waiting{line}                       frames waiting for the line now
//   vostem_commands_refused_total{board}                commands refused at once (a busy board)
//   vostem_commands_superseded_total{board}             commands a later one took the place of
//   vostem_press_duration_seconds{le} (histogram)       from taking the line to the record
//   vostem_mqtt_connected                               1 while the broker is connected
//   vostem_mqtt_reconnects_total                        connections after the first

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "service/core/Service.h"

namespace core {

class Metrics {
 public:
  // Listens to `service` until destroyed.
  explicit Metrics(Service& service);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The MQTT face's connection to its broker: up, or lost.
  void MqttConnected(bool connected);

  // Every metric, as a scrape reads it.
  std::string Text() const;

  // The outcome label of an attempt: confirmed, unconfirmed, unchanged, failed, refused,
  // unknown_state, stopping.
  static std::string_view OutcomeLabel(const Outcome& outcome);

  // The histogram's upper bounds, in seconds.
  static constexpr std::array<double, 10> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,  0.1,    0.25,  0.5,  1.0};

 private:
  void Pressed(const Served& board, const Outcome& outcome);
  void Unsent(const Served& board, const Outcome& outcome, std::size_t commands);

  Service& service_;
  Service::ListenerId listening_ = 0;
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> presses_;
  std::map<std::string, std::uint64_t> lineFailures_, refused_, superseded_;
  std::array<std::uint64_t, kBuckets.size()> buckets_{};  // not cumulative: each its own
  std::uint64_t pressCount_ = 0;
  double pressSeconds_ = 0;
  std::atomic<bool> mqttSeen_{false};
  std::atomic<bool> mqttConnected_{false};
  std::atomic<std::uint64_t> mqttConnections_{0};
};

// A label's value as the exposition format writes it: backslash, double quote and line feed
// escaped.
std::string PrometheusLabel(std::string_view value);

}  // namespace core
