/*
 * Opens a file, locks it without waiting and keeps the lock for as long as the owning object keeps
 * the descriptor. Moving the object hands the descriptor on and leaves -1 behind, so one object
 * closes it.
 */
#include "core/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brain_core {

std::filesystem::path default_lock_path(const std::optional<std::string>& lock_path_env,
                                        const std::filesystem::path& db_path) {
  if (lock_path_env) return *lock_path_env;
  const std::filesystem::path parent = db_path.parent_path();
  if (parent.empty()) return std::filesystem::temp_directory_path() / "velmorinth.lock";
  return parent / "velmorinth.lock";
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  // A self-move must be skipped, since release would close the very descriptor being kept.
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void InstanceLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool InstanceLock::locks_file(const std::filesystem::path& path) const {
  struct stat mine {}, named {};
  if (fd_ < 0 || ::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  // An inode number is unique only within its device, so both must match.
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

std::string os_error_text(int code, const std::string& text) {
  return text + " (os error " + std::to_string(code) + ")";
}

Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    return fail(os_error_text(e, std::strerror(e)));
  }
  // Owned before the flock, so the refusal below closes the descriptor on return.
  InstanceLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail("Another Velmorinth instance is running (lockfile: " + path.string() + ")");
  }
  // Emptied only once the lock is won, so a refused process leaves the holder's pid readable.
  if (::ftruncate(fd, 0) == 0) {
    const std::string line = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] ssize_t w = ::pwrite(fd, line.data(), line.size(), 0);
  }
  return lock;
}

}  // namespace brain_core
