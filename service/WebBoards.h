#pragma once

// The HTTP face's boards (http::Boards) over the service: the boards the bridge serves now (the
// registry's, read again on SIGHUP), their remembered states, and every change carried out by the
// worker of the board's line, in arrival order with the MQTT face's commands.

#include <memory>
#include <mutex>

#include "service/Boards.h"
#include "service/http/Boards.h"
#include "service/mqtt/Bridge.h"

namespace bridge {

class WebBoards : public http::Boards {
 public:
  // Sets the bridge's view listener: create it before the bridge starts.
  WebBoards(Bridge& bridge, bridge::Boards& boards);
  ~WebBoards() override;

  std::vector<http::Board> List() override;
  std::optional<http::View> Current(const std::string& board) override;
  http::Outcome Apply(const std::string& board, const http::Change& change) override;
  void Watch(Listener changed) override;

  // A board's state as the HTTP face shows it: nothing is a state not known.
  static http::View ViewOf(const std::optional<BoardView>& view);

 private:
  std::optional<BoardConfig> Find(const std::string& name) const;

  Bridge& bridge_;
  bridge::Boards& boards_;
  // The HTTP face's listener, called under the lock: once Watch returned, the one it replaced
  // is never called again. Shared with the bridge's workers, which may outlive this object.
  struct Listening {
    std::mutex mutex;
    Listener listener;
  };
  std::shared_ptr<Listening> listening_ = std::make_shared<Listening>();
};

}  // namespace bridge
