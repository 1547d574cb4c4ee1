#pragma once

// The registry kept between reads by a program that presses many times (the window): read again
// only when what it was read from may have changed, so that a press pays a stat or two for it.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "registry/Registry.h"

namespace registry {

// The registry as LoadRegistry() reads it now, kept between calls and read again
// only when what it was read from may have changed.
//
// Each call looks, without reading, at what LoadRegistry's search and checks depend on: the
// candidates up to the first that exists (one lstat each, which the search costs anyway), that
// file (and what it links to: its mode is the one checked) and the folder whose trust is
// checked. Device, inode, mode, owner, size, mtime and ctime to the nanosecond tell a rewrite,
// a rename into place, a chmod or chown (ctime), and a file appearing earlier in the search.
// This is chosen over a file watcher: inotify tells nothing until someone reads its queue, so
// a press right after a change would still need a system call to drain it, and it would have to
// follow every folder of every candidate's path, the ones that do not exist yet included, and
// it misses changes made by other machines to a network home folder, which a stat sees once
// the client's attribute cache has expired.
//
// A stat cannot tell two writes within one tick of the file system's clock apart (same size,
// same mtime), nor a clock set back. Stamps that are not older than `settle` when looked at are
// therefore not trusted: such a registry is read again at the next call, until it has settled.
//
// Nothing is kept from a registry that cannot be read, so one that became loose or broken is
// refused at every call rather than used from memory. Safe to call from several threads.
class LiveRegistry {
 public:
  // Long enough for the coarsest file system clock and a small step of the system's clock.
  static constexpr std::chrono::seconds kSettle{2};

  explicit LiveRegistry(std::chrono::nanoseconds settle = kSettle) : settle_(settle) {}

  // The registry as it is now; the same object as the last call's while it did not change.
  // Raises RegistryError as LoadRegistry does.
  std::shared_ptr<const Registry> Now();

 private:
  struct Stamp {
    dev_t device;
    ino_t inode;
    mode_t mode;
    uid_t owner;
    gid_t group;
    off_t size;
    std::int64_t modified, changed;  // nanoseconds since the epoch

    bool operator==(const Stamp&) const = default;
  };

  // The first candidate that exists (empty when none does) and the stamps of what its checks
  // look at. False when one cannot be looked at: the read then says why.
  static bool Look(std::string& file, std::vector<Stamp>& stamps);

  const std::chrono::nanoseconds settle_;
  std::mutex mutex_;
  std::shared_ptr<const Registry> kept_;
  std::string file_;
  std::vector<Stamp> stamps_;
  bool settled_ = false;
};

}  // namespace registry
