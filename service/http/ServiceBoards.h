#pragma once

// The HTTP face's boards (http::Boards) over the service's core: the boards it serves now (the
// registry's, read again on SIGHUP), their remembered states, and every change carried out by
// the core's worker of the board's line, beside the other faces' commands.

#include <map>
#include <memory>
#include <mutex>
#include <utility>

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

  // The requests waiting for cycles to end now, each cycle's first one included.
  std::size_t CycleRequests();

 private:
  // A cycle that runs, and the requests that wait for its end.
  struct Cycling;

  // Hands `command` to the core and waits for its answer, in the face's words.
  Outcome Carry(const std::string& id, core::Command command);

  core::Service& core_;
  core::Service::ListenerId listening_ = 0;
  // The face's listener, called under the lock: once Watch returned, the one it replaced is
  // never called again.
  std::mutex mutex_;
  Listener listener_;
  // By board id: why the service's last frame for it failed (View::failed).
  std::mutex failedMutex_;
  std::map<std::string, std::string> failed_;
  // The cycles running, by board id and output.
  std::mutex cyclesMutex_;
  std::map<std::pair<std::string, int>, std::shared_ptr<Cycling>> cycles_;
};

}  // namespace http
