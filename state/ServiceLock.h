#pragma once

// vostemd's mark in the state folder: it holds an exclusive flock on one file there for its
// whole life, so that any program can tell, without waiting, whether a vostemd keeps the rules
// in time (an output's auto-off) for the boards of this folder. An flock goes with the process
// whatever ends it, so a killed vostemd never leaves a stale mark.

#include <string>

#include "state/Store.h"

namespace state {

// The mark's file: Folder()/vostemd.running. No line's lock or board file has that name (those
// end in .lock and .state).
std::string ServiceLockFile(const Store& store);

class ServiceLock {
 public:
  // Takes the mark, creating the folder and the file (with the folder's mode) when missing, and
  // writes this process's id into it for people. Throws LooseFolderError when others may write
  // the folder, and StateError when the file cannot be made or another process holds it (the
  // message says which process, when the file tells).
  explicit ServiceLock(const Store& store);
  ~ServiceLock();
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  int fd_ = -1;
};

// Whether a process holds the mark of the store's folder now. Never blocks, never creates
// anything; false when the file is missing or cannot be opened.
bool ServiceRuns(const Store& store);

}  // namespace state
