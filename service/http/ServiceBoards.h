#pragma once

// The HTTP face's boards (http::Boards) over the service's core: the boards it serves now (the
// registry's, read again on SIGHUP), their remembered states, and every change carried out by
// the core's worker of the board's line, beside the other faces' commands.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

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
  std::optional<Board> Find(const std::string& board) override;
  std::optional<View> Current(const std::string& board) override;
  std::string ListJson() override;
  Outcome Apply(const std::string& board, const Change& change) override;
  void Watch(Listener changed) override;
  // The log's records, a board's found also by its place (the window knows no ids).
  std::vector<state::LogRecord> Log(const state::LogFilter& filter) override;
  std::string Metrics() override;

  // A board's state as the HTTP face shows it: nothing is a state not known.
  static View ViewOf(const std::optional<core::BoardView>& view);

  // The requests waiting for cycles to end now, each cycle's first one included.
  std::size_t CycleRequests();

 private:
  // A board's view with its line's last failure.
  View WithError(const std::string& board, View shown);
  // After each attempt at a frame: the failure kept, or cleared by a frame that got through.
  void Pressed(const core::Served& board, const core::Outcome& outcome);
  // A cycle that runs, and the requests that wait for its end.
  struct Cycling;

  // Hands `command` to the core and waits for its answer, in the face's words.
  Outcome Carry(const std::string& id, core::Command command);

  core::Service& core_;
  const core::Metrics* metrics_;
  core::Service::ListenerId listening_ = 0;
  // The boards' states as the core last told them, by id: while the core watches the state
  // folder it tells every change, so a page's or a script's reads are answered from memory
  // instead of a file read per board per request. Emptied when the registry is read again (a
  // board may have moved to another line); `generation_` counts those, so a state read before
  // one is not kept after it.
  std::mutex cacheMutex_;
  std::unordered_map<std::string, View> cache_;
  std::uint64_t generation_ = 0;
  // The list as last written, while no state was told and no registry read since: `changes_`
  // counts both, and the list is kept for the count it was written at.
  std::uint64_t changes_ = 0;
  std::uint64_t listAt_ = 0;
  std::string list_;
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
  // By board id: why the service's last frame for it failed (View::failed).
  std::mutex failedMutex_;
  std::map<std::string, std::string> failed_;
  // The cycles running, by board id and output.
  std::mutex cyclesMutex_;
  std::map<std::pair<std::string, int>, std::shared_ptr<Cycling>> cycles_;
};

}  // namespace http
