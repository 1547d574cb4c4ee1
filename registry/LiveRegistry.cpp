#include "registry/LiveRegistry.h"

#include <cerrno>

namespace registry {

namespace {

std::int64_t Nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

bool LiveRegistry::Look(std::string& file, std::vector<Stamp>& stamps) {
  stamps.reserve(3);
  const auto stamp = [&stamps](const struct stat& st) {
    stamps.push_back({st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_size,
                      Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)});
  };
  file.clear();
  for (const std::string& candidate : RegistryCandidates()) {
    struct stat st {};
    // As FindRegistry: a file this user may not look at still is the registry.
    if (lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      file = candidate;
      return false;
    }
    file = candidate;
    stamp(st);
    // The link's own stamp tells it was pointed elsewhere; the file it leads to is the one read
    // and whose mode is checked.
    if (S_ISLNK(st.st_mode)) {
      if (stat(candidate.c_str(), &st) != 0) return false;
      stamp(st);
    }
    if (stat(RegistryFolder(candidate).c_str(), &st) != 0) return false;
    stamp(st);
    return true;
  }
  return true;
}

std::shared_ptr<const Registry> LiveRegistry::Now() {
  const std::lock_guard<std::mutex> hold(mutex_);
  // Taken before looking: a change made after the look has stamps from this moment on.
  const std::int64_t lookedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  std::string file;
  std::vector<Stamp> stamps;
  const bool seen = Look(file, stamps);
  if (seen && kept_ && settled_ && file == file_ && stamps == stamps_) return kept_;
  // Whatever happens below, what was kept may no longer hold.
  kept_.reset();
  auto read = std::make_shared<const Registry>(file.empty() ? Registry{} : LoadRegistry(file));
  if (seen) {
    kept_ = read;
    file_ = std::move(file);
    stamps_ = std::move(stamps);
    settled_ = true;
    for (const Stamp& s : stamps_) {
      if (std::max(s.modified, s.changed) >= lookedAt - settle_.count()) settled_ = false;
    }
  }
  return read;
}

}  // namespace registry
