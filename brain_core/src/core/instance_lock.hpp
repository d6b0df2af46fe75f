// The single-instance lock: one process per data folder.
//
// The lock file is "velmorinth.lock" in the folder of the state database
// (the system's temporary folder when db_path has no folder), or the path
// VELMORINTH_LOCK_PATH names. The service holds an exclusive `flock` on it
// for as long as it runs and writes its process id and a line feed into it;
// the file is never deleted, so a stopped service leaves its last pid behind.
// `flock` (not `fcntl`) because its lock belongs to the open file, so it is
// neither shared by nor released through another descriptor of the process:
// a second lock of the same file in one process is refused like another
// process's, and a caller that already holds one asks `locks_file` instead.
//
// The memory engine takes the same lock, by the folder rule alone, for the
// default folders it falls back to (mas/engine.hpp), which no caller's lock
// covers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace brain_core {

// The lock path rule.
std::filesystem::path default_lock_path(const std::optional<std::string>& lock_path_env,
                                        const std::filesystem::path& db_path);

// An open, locked lock file; closing it releases the lock.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  void release();
  bool held() const { return fd_ >= 0; }
  // Whether this lock is held on the file at `path` (the same file, however
  // the path names it); false when not held or the path names no file.
  bool locks_file(const std::filesystem::path& path) const;

 private:
  int fd_ = -1;
};

// Opens (creating, not truncating) and locks the file without waiting, then
// replaces its content with the pid line. Errors: the open's OS error as
// "<text> (os error <n>)"; any lock failure as "Another Velmorinth instance
// is running (lockfile: <path>)". Truncating or writing failures are ignored.
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& path);

// "<strerror text> (os error <n>)".
std::string os_error_text(int code, const std::string& text);

}  // namespace brain_core
