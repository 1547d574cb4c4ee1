#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "relay/Outputs.h"
#include "state/Files.h"
#include "state/Origin.h"

namespace state {

// The remembered state of the boards: the four outputs of the last frame each board was sent,
// whether that frame was confirmed, and when. A board is a line (the text the port map resolves
// a port number to: a comN entry's target as written, or the built-in device's path) and an
// address on it. Every program shares one folder of small text files, one per board, and one
// lock file per line:
//
//   $VOSTEM_STATE_DIR, when set (created 0700 when missing);
//   else /var/lib/vostem, when it exists and this user may write it (the package makes it,
//     group dialout, mode 2770: whoever may drive the serial ports shares their boards);
//   else ${XDG_STATE_HOME:-~/.local/state}/vostem (created 0700; a relative XDG_STATE_HOME is
//     ignored, as the XDG Base Directory rules say).
//
// Files are replaced whole (a new file, flushed, renamed over the old one, the folder flushed),
// so a process killed at any instant leaves the old state or the new one, never a torn file.

// A state that could not be written, a folder that could not be made, a lock that could not be
// taken. The message names the full path and the system's reason.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A state folder that others may write (see FolderTrust.h): what it holds cannot be trusted, so
// no frame goes out on it, not even a whole-board one whose record alone would be missing.
class LooseFolderError : public StateError {
 public:
  using StateError::StateError;
};

// The version of the file format this program reads and writes.
inline constexpr int kFormatVersion = 1;

// The addresses a board may have.
inline constexpr int kFirstAddress = 0;
inline constexpr int kLastAddress = 255;

struct BoardState {
  std::string line;
  int address = 0;
  relay::Outputs outputs;
  // False when the last press failed after it had started writing: the board may or may not
  // have the outputs. The next frame that goes out whole confirms the board again.
  bool confirmed = false;
  std::chrono::system_clock::time_point changed;  // kept to the millisecond
  // Who made the change, and through which face; nothing in files written before it was kept.
  std::optional<Origin> by;
  // When each output last went off (outputs[0] is output 1), for the dead time between two
  // outputs of an interlock, also when another program switched the first; nothing when it is
  // not known (it has not gone off since, or the file was written before this was kept).
  std::array<std::optional<std::chrono::system_clock::time_point>, 4> wentOff;
  // When each output last went on, for its auto-off: vostemd switches it off that long after,
  // whichever program switched it on. Nothing when not known (the file was written before this
  // was kept: then `changed` stands in for an output that is on).
  std::array<std::optional<std::chrono::system_clock::time_point>, 4> wentOn;
};

// What is remembered of one board.
struct Recalled {
  enum class Status {
    kKnown,    // `board` holds the state
    kNone,     // never recorded, or forgotten
    kUnknown,  // the file is damaged, of another version, unreadable or not a regular file
  };
  Status status = Status::kNone;
  BoardState board;     // kKnown: the state; otherwise line and address as far as known
  std::string path;     // the board's file, a full path
  std::string problem;  // kUnknown: what is wrong, naming `path`, and what to do about it
};

// The folder the states live in, as the rules above choose it, as a full path. Nothing is
// created. Throws StateError when no rule gives one (no HOME and no home in the user database).
std::string StateFolder();

// The safe file name part for a line: any text (slashes, colons, dots, control characters) maps
// to one plain file name, never a path, and two different lines never to the same name.
std::string LineKey(std::string_view line);

class Store;

// The exclusive lock of one line's states, held while one frame is computed, sent and recorded:
// other programs that change a board on the same line wait for it. An flock on the line's lock
// file, so it goes with the process whatever ends it. Hold it for one frame only, never across
// a pulse's wait.
class LineLock {
 public:
  // Waits for the lock (a press holds it for a few seconds at most) and creates the folder and
  // the lock file when missing. Throws StateError when the folder or the lock file cannot be
  // made or opened, or when the lock is not free within `patience`; LooseFolderError when
  // others may write the folder.
  LineLock(const Store& store, std::string line,
           std::chrono::milliseconds patience = std::chrono::seconds(30));
  ~LineLock();
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  const std::string& Line() const { return line_; }
  // True when another program held the lock first: whatever the holder read before may have
  // changed meanwhile.
  bool Waited() const { return waited_; }

 private:
  friend class Store;
  const Store* store_;
  std::string line_;
  int fd_ = -1;
  bool waited_ = false;
};

class Store {
 public:
  // The states in StateFolder().
  Store();
  // The states in a given folder (made absolute).
  explicit Store(std::string folder);

  const std::string& Folder() const { return folder_; }

  // The file that holds a board's state: Folder()/LineKey(line)@ADDRESS.state.
  std::string BoardFile(std::string_view line, int address) const;
  // The line's lock file: Folder()/LineKey(line).lock.
  std::string LockFile(std::string_view line) const;

  // What is remembered of a board. Never throws: a file that cannot be used makes the board
  // unknown, with the message in `problem`. Safe without the lock (files are replaced whole),
  // but read it under the lock when the result decides the next frame.
  Recalled Read(std::string_view line, int address) const;

  // Every board file of the folder, known or not, ordered by line and address. A missing folder
  // holds none.
  std::vector<Recalled> List() const;

  // Records a board's state under its line's lock: replaces the board's file whole. Throws
  // StateError, leaving the old file as it was, when the state cannot be written.
  void Write(const LineLock& lock, const BoardState& board) const;

  // Forgets a board, or every board of the lock's line: its files are removed. Returns how many
  // boards were forgotten. Throws StateError when a file cannot be removed.
  int Forget(const LineLock& lock, int address) const;
  int ForgetLine(const LineLock& lock) const;

  // Creates the folder (0700) when missing. Throws StateError when that fails.
  void MakeFolder() const;

 private:
  std::string folder_;
};

// What is wrong with the text of a state file: nothing (empty), or a description for a person
// ("line 3: ...", "it is of format version 2 and this program reads version 1").
struct StateFileProblem {
  std::string what;
  // The file is of a format version this program does not read: not damaged, but newer.
  bool otherVersion = false;

  bool empty() const { return what.empty(); }
};

// The text of a state file, and back. Exposed for the tests and for a reader that wants the
// same checks; Store uses them. ParseStateFile fills `board` when it finds no problem.
std::string FormatStateFile(const BoardState& board);
StateFileProblem ParseStateFile(std::string_view text, BoardState& board);

// A UTC time as ISO 8601 to the millisecond, as the state files keep it and every face shows
// it: "2026-12-15T15:43:39.123Z".
std::string IsoTime(std::chrono::system_clock::time_point time);

}  // namespace state
