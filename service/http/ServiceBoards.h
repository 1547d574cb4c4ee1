#pragma once

// The HTTP face's boards (http::Boards) over the service's core: the boards it serves now (the
// registry's, read again on SIGHUP), their remembered states, and every change carried out by
// the core's worker of the board's line, beside the other faces' commands.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "service/core/Service.h"
#include "service/http/Boards.h"

namespace http {

class ServiceBoards : public Boards {
 public:
  // Listens to `core` until destroyed.
  explicit ServiceBoards(core::Service& core);
  ~ServiceBoards() override;
  ServiceBoards(const ServiceBoards&) = delete;
  ServiceBoards& operator=(const ServiceBoards&) = delete;

  std::vector<Board> List() override;
  std::optional<View> Current(const std::string& board) override;
  Outcome Apply(const std::string& board, const Change& change) override;
  void Watch(Listener changed) override;

  // A board's state as the HTTP face shows it: nothing is a state not known.
  static View ViewOf(const std::optional<core::BoardView>& view);

 private:
  // ViewOf with the board's line's last failure.
  View Shown(const std::string& board, const std::optional<core::BoardView>& view);
  // After each attempt at a frame: the failure kept, or cleared by a frame that got through.
  void Pressed(const core::Served& board, const core::Outcome& outcome);

  core::Service& core_;
  core::Service::ListenerId listening_ = 0;
  // The face's listener, called under the lock: once Watch returned, the one it replaced is
  // never called again.
  std::mutex mutex_;
  Listener listener_;
  std::mutex errorsMutex_;
  struct LineError {
    std::string text;
    std::chrono::system_clock::time_point when;
  };
  std::map<std::string, LineError> lineErrors_;  // by board id
};

}  // namespace http
