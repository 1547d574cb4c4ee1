#pragma once

// The HTTP face's boards (http::Boards) over the service's core: the boards it serves now (the
// registry's, read again on SIGHUP), their remembered states, and every change carried out by
// the core's worker of the board's line, beside the other faces' commands.

#include <memory>
#include <mutex>

#include "service/core/Metrics.h"
#include "service/core/Service.h"
#include "service/http/Boards.h"

namespace http {

class ServiceBoards : public Boards {
 public:
  // Listens to `core` until destroyed.
  // `metrics`, when given, are what Metrics() writes.
  explicit ServiceBoards(core::Service& core, const core::Metrics* metrics = nullptr);
  ~ServiceBoards() override;
  ServiceBoards(const ServiceBoards&) = delete;
  ServiceBoards& operator=(const ServiceBoards&) = delete;

  std::vector<Board> List() override;
  std::optional<View> Current(const std::string& board) override;
  Outcome Apply(const std::string& board, const Change& change) override;
  void Watch(Listener changed) override;
  // The log's records, a board's found also by its place (the window knows no ids).
  std::vector<state::LogRecord> Log(const state::LogFilter& filter) override;
  std::string Metrics() override;

  // A board's state as the HTTP face shows it: nothing is a state not known.
  static View ViewOf(const std::optional<core::BoardView>& view);

 private:
  core::Service& core_;
  const core::Metrics* metrics_;
  core::Service::ListenerId listening_ = 0;
  // The face's listener, called under the lock: once Watch returned, the one it replaced is
  // never called again.
  std::mutex mutex_;
  Listener listener_;
};

}  // namespace http
