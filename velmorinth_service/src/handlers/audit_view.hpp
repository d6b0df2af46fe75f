// The reading behind GET "/debug/audit": the audit log's tail, size and
// SHA-256, kept up to date at the cost of the bytes appended since the last
// request, and the requests served one at a time.
//
// The audit log only grows, so the running SHA-256 state and the offset it has
// hashed serve every later request: a request hashes only the bytes beyond
// that offset and reads the tail. A log that is shorter than the offset,
// another file at the path, or one whose bytes just before the offset changed
// is hashed again from its start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/digest.hpp"
#include "core/lock_order.hpp"
#include "core/result.hpp"

namespace velmorinth_service::handlers {

// The log as one request sees it.
struct AuditLogSnapshot {
  std::string tail;  // the last bytes, up to `tail_bytes`, as they are
  uint64_t size = 0;
  brain_core::Digest32 digest{};
};

// Not safe for concurrent use: its callers take turns (SerialJobs).
class AuditLogDigest {
 public:
  // The file at `path` now; the operating system's message when it cannot be
  // read.
  brain_core::Result<AuditLogSnapshot> read(const std::filesystem::path& path, size_t tail_bytes);

 private:
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t hashed_ = 0;
  std::string seam_;  // the last bytes before `hashed_`, as read
  std::unique_ptr<brain_core::Sha256> sha_;
};

// Jobs run one at a time, in the order they came. A job that finds another
// running is queued and `run` returns at once: no thread waits for its turn.
// The thread of the running job runs the queued ones after it.
class SerialJobs {
 public:
  void run(std::function<void()> job);

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    bool running = false;
  };
  brain_core::Guarded<Queue, brain_core::LockRank::kServiceLeaf> queue_;
};

}  // namespace velmorinth_service::handlers
