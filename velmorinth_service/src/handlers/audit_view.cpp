#include "handlers/audit_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velmorinth_service::handlers {

namespace {

constexpr size_t kHashPiece = size_t{1} << 20;

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Reads exactly `len` bytes at `offset` (fewer only at the file's end).
brain_core::Result<size_t> pread_full(int fd, char* out, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return brain_core::fail(os_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

brain_core::Result<AuditLogSnapshot> AuditLogDigest::read(const std::filesystem::path& path, size_t tail_bytes) {
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return brain_core::fail(os_text(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return brain_core::fail(os_text(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  // The bytes last read before the offset must still be there: a log
  // rewritten in place (not the archive's way, but an operator's) is hashed
  // again too.
  bool rewritten = false;
  if (sha_ && !seam_.empty() && size >= hashed_) {
    std::string now(seam_.size(), '\0');
    auto got = pread_full(file.fd, now.data(), now.size(), hashed_ - seam_.size());
    rewritten = !got.ok() || got.value() != now.size() || now != seam_;
  }
  if (!sha_ || rewritten || path != path_ || st.st_dev != dev_ || st.st_ino != ino_ || size < hashed_) {
    sha_ = std::make_unique<brain_core::Sha256>();
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    hashed_ = 0;
  }
  std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(kHashPiece, size - hashed_)));
  while (hashed_ < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - hashed_));
    auto got = pread_full(file.fd, piece.data(), want, hashed_);
    if (!got.ok()) {
      sha_.reset();  // part of a piece may have been hashed: start again next time
      return brain_core::fail(std::move(got).error());
    }
    if (got.value() < want) {
      sha_.reset();  // the file shrank under us
      return brain_core::fail(std::string("audit log shrank while read"));
    }
    sha_->update(brain_core::ByteView(reinterpret_cast<const uint8_t*>(piece.data()), want));
    hashed_ += want;
  }
  AuditLogSnapshot out;
  out.size = size;
  out.digest = sha_->digest();
  out.tail.resize(static_cast<size_t>(std::min<uint64_t>(size, tail_bytes)));
  auto got = pread_full(file.fd, out.tail.data(), out.tail.size(), size - out.tail.size());
  if (!got.ok()) return brain_core::fail(std::move(got).error());
  out.tail.resize(got.value());
  seam_ = out.tail;
  return out;
}

void SerialJobs::run(std::function<void()> job) {
  {
    auto queue = queue_.lock();
    queue->jobs.push_back(std::move(job));
    if (queue->running) return;
    queue->running = true;
  }
  for (;;) {
    std::function<void()> next;
    {
      auto queue = queue_.lock();
      if (queue->jobs.empty()) {
        queue->running = false;
        return;
      }
      next = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    // A job that throws must not leave the queue marked running for ever.
    try {
      next();
    } catch (...) {
    }
  }
}

}  // namespace velmorinth_service::handlers
