/*
 * Counts what the service's listeners report and writes the totals as Prometheus text. Attempts at
 * a frame and commands that got none arrive through callbacks registered in the constructor, and
 * add to maps and histogram buckets guarded by one mutex. The MQTT connection's state is kept
 * apart in atomics, set by whoever calls MqttConnected. Text combines both with what the service
 * says at that moment of its boards and waiting frames.
 */
#include "service/core/Metrics.h"

#include <cstdio>

#ifndef VOSTEM_VERSION
#define VOSTEM_VERSION "unknown"
#endif

namespace core {
namespace {

void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Nine significant digits without trailing zeros, so a bucket's bound reads as it is written in
// kBuckets: 0.0025 gives "0.0025" and 1.0 gives "1".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

std::string PrometheusLabel(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Metrics::Metrics(Service& service) : service_(service) {
  Listener listener;
  listener.pressed = [this](const Served& board, Attempt, const Outcome& outcome) {
    Pressed(board, outcome);
  };
  listener.unsent = [this](const Served& board, const Outcome& outcome, std::size_t commands) {
    Unsent(board, outcome, commands);
  };
  // Registered in the body, when the mutex and counters are already constructed, since a callback
  // may use them from then on. The callbacks hold `this`, which is why the destructor must
  // unlisten.
  listening_ = service_.Listen(std::move(listener));
}

Metrics::~Metrics() { service_.Unlisten(listening_); }

// Done without a view means no frame was needed, hence "unchanged". The views returned point at
// string literals, so they outlive the outcome.
std::string_view Metrics::OutcomeLabel(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Done:
      if (!outcome.view) return "unchanged";
      return outcome.view->confirmed ? "confirmed" : "unconfirmed";
    case Outcome::Kind::LineFailed:
      return "failed";
    case Outcome::Kind::Refused:
    case Outcome::Kind::Broken:
    case Outcome::Kind::Busy:
    case Outcome::Kind::UnknownBoard:
      return "refused";
    case Outcome::Kind::UnknownState:
      return "unknown_state";
    case Outcome::Kind::Stopping:
      return "stopping";
  }
  return "refused";
}

void Metrics::Pressed(const Served& board, const Outcome& outcome) {
  const double seconds = std::chrono::duration<double>(outcome.pressTime).count();
  std::lock_guard<std::mutex> lock(mutex_);
  ++presses_[{board.board.id, std::string(state::FaceName(outcome.origin.face)),
              std::string(OutcomeLabel(outcome))}];
  if (outcome.kind == Outcome::Kind::LineFailed) ++lineFailures_[board.board.id];
  // An attempt with no press time is counted by outcome above but kept out of the histogram, where
  // it would pass for a very fast press.
  if (outcome.pressTime.count() > 0) {
    ++pressCount_;
    pressSeconds_ += seconds;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      // Goes into the first bucket whose bound is not exceeded: 0.03 s adds to the 0.05 bucket
      // alone. A press of 2 s fits none and shows only in pressCount_, which Text writes as +Inf.
      if (seconds <= kBuckets[i]) {
        ++buckets_[i];
        break;
      }
    }
  }
}

void Metrics::Unsent(const Served& board, const Outcome& outcome, std::size_t commands) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outcome.kind == Outcome::Kind::Busy) refused_[board.board.id] += commands;
  if (outcome.superseded) superseded_[board.board.id] += commands;
}

void Metrics::MqttConnected(bool connected) {
  mqttSeen_ = true;
  // exchange returns the earlier value, so a repeated "connected" is not counted again: true,
  // true, false, true makes two connections, written as one reconnect.
  if (connected && !mqttConnected_.exchange(true)) ++mqttConnections_;
  if (!connected) mqttConnected_ = false;
}

std::string Metrics::Text() const {
  std::string out;
  Header(out, "vostem_build_info", "gauge", "The program's version; always 1.");
  out += "vostem_build_info{version=\"" + PrometheusLabel(VOSTEM_VERSION) + "\"} 1\n";
  // Every served board shows its counters from zero, so a rate over them never starts missing.
  const std::vector<ServedBoard> boards = service_.ServedBoards();
  // Call with mutex_ held, as it copies a live map. emplace leaves existing counts alone: with
  // counts {a: 3} and boards a and b served, it writes a 3 and b 0. A board no longer served keeps
  // its line.
  const auto perBoard = [&](const char* name, const char* help,
                            const std::map<std::string, std::uint64_t>& counts) {
    Header(out, name, "counter", help);
    std::map<std::string, std::uint64_t> all = counts;
    for (const ServedBoard& board : boards) all.emplace(board->board.id, 0);
    for (const auto& [board, count] : all) {
      out += std::string(name) + "{board=\"" + PrometheusLabel(board) + "\"} " +
             std::to_string(count) + "\n";
    }
  };
  // Held to the end, so the buckets, their sum and their count describe the same set of presses.
  std::lock_guard<std::mutex> lock(mutex_);
  Header(out, "vostem_presses_total", "counter",
         "Frames the service tried to send, by board, face and outcome.");
  for (const auto& [key, count] : presses_) {
    const auto& [board, face, outcome] = key;
    out += "vostem_presses_total{board=\"" + PrometheusLabel(board) + "\",face=\"" +
           PrometheusLabel(face) + "\",outcome=\"" + PrometheusLabel(outcome) + "\"} " +
           std::to_string(count) + "\n";
  }
  perBoard("vostem_line_failures_total", "Presses whose line failed, by board.", lineFailures_);
  perBoard("vostem_commands_refused_total",
           "Commands refused at once because their board had too many waiting.", refused_);
  perBoard("vostem_commands_superseded_total",
           "Commands a later command for the same board took the place of before the line was "
           "free.",
           superseded_);
  Header(out, "vostem_commands_waiting", "gauge", "Frames waiting for their line now, by line.");
  for (const auto& [line, waiting] : service_.WaitingByLine()) {
    out += "vostem_commands_waiting{line=\"" + PrometheusLabel(line) + "\"} " +
           std::to_string(waiting) + "\n";
  }
  Header(out, "vostem_press_duration_seconds", "histogram",
         "Time from taking a board's line to the record of its frame.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    // The format wants each bucket to include the smaller ones: stored counts 2, 0, 3 are written
    // as 2, 2, 5.
    cumulative += buckets_[i];
    out += "vostem_press_duration_seconds_bucket{le=\"" + Number(kBuckets[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  out += "vostem_press_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(pressCount_) + "\n";
  out += "vostem_press_duration_seconds_sum " + Number(pressSeconds_) + "\n";
  out += "vostem_press_duration_seconds_count " + std::to_string(pressCount_) + "\n";
  if (mqttSeen_) {
    Header(out, "vostem_mqtt_connected", "gauge", "1 while the MQTT broker is connected.");
    out += "vostem_mqtt_connected " + std::string(mqttConnected_ ? "1" : "0") + "\n";
    Header(out, "vostem_mqtt_reconnects_total", "counter",
           "Connections to the MQTT broker after the first.");
    // Loaded once, so the test and the subtraction see the same value and an unsigned zero cannot
    // wrap.
    const std::uint64_t connections = mqttConnections_;
    out += "vostem_mqtt_reconnects_total " + std::to_string(connections > 0 ? connections - 1 : 0) +
           "\n";
  }
  return out;
}

}  // namespace core
