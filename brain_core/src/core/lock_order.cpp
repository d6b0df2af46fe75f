/*
 * Keeps, per thread, a stack of the ranked locks held and aborts the process when a blocking lock
 * would break the ascending order. A ranked lock calls lock_order_check before it may block,
 * lock_order_acquired once it has the mutex, and lock_order_released just before unlocking. The
 * stack is thread_local, so this bookkeeping needs no lock of its own.
 */
#include "core/lock_order.hpp"

#include <cstdio>
#include <cstdlib>

namespace brain_core {

const char* lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::kAgentRegistry: return "agent registry";
    case LockRank::kWal: return "wal";
    case LockRank::kGraph: return "graph";
    case LockRank::kHotBuffer: return "hot_buffer";
    case LockRank::kCoActivation: return "co_activation";
    case LockRank::kRecords: return "records";
    case LockRank::kContents: return "contents";
    case LockRank::kEmbeddings: return "embeddings";
    case LockRank::kWords: return "words";
    case LockRank::kRecentIds: return "recent_ids";
    case LockRank::kDedup: return "dedup";
    case LockRank::kEpisodic: return "episodic";
    case LockRank::kEpisodicIndex: return "episodic_index";
    case LockRank::kEpisodicTail: return "episodic_tail";
    case LockRank::kSemantic: return "semantic";
    case LockRank::kArchive: return "archive";
    case LockRank::kMetrics: return "metrics";
    case LockRank::kRetrievalLog: return "retrieval_log";
    case LockRank::kIdempotencyBloom: return "idempotency_bloom";
    case LockRank::kSelfModel: return "self_model";
    case LockRank::kPersonaRecords: return "persona records";
    case LockRank::kDatabaseSlot: return "database slot";
    case LockRank::kFastDevStore: return "fast dev store";
    case LockRank::kEventHub: return "event hub";
    case LockRank::kServiceLeaf: return "service leaf";
  }
  return "unknown";
}

namespace detail {

namespace {

struct Held {
  LockRank rank;
  // Serves only as an identity to compare; it is never dereferenced.
  const void* mutex;
};

// More than one lock per rank never nests, so the rank count bounds the depth;
// the margin covers try_lock, which may take a rank twice.
constexpr int kMaxHeld = 64;

struct HeldStack {
  Held items[kMaxHeld];
  int depth = 0;
};

thread_local HeldStack held;

// `other` is the held lock that conflicts, or null when the failure concerns no particular one.
[[noreturn]] void die(const char* what, LockRank rank, const Held* other) {
  if (other != nullptr) {
    std::fprintf(stderr, "lock order violation: %s '%s' (rank %d) while holding '%s' (rank %d)\n", what,
                 lock_rank_name(rank), static_cast<int>(rank), lock_rank_name(other->rank),
                 static_cast<int>(other->rank));
  } else {
    std::fprintf(stderr, "lock order violation: %s '%s' (rank %d)\n", what, lock_rank_name(rank),
                 static_cast<int>(rank));
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Scans the whole stack, not just its top, because try_lock may push a lower rank: with records
// (5) held and wal (1) then taken by try_lock, asking for graph (2) passes wal but must still fail
// on records.
void lock_order_check(LockRank rank, const void* mutex) {
  for (int i = 0; i < held.depth; ++i) {
    const Held& h = held.items[i];
    if (h.mutex == mutex) die("locking again", rank, &h);
    // Equal ranks fail too, so two different mutexes of one rank cannot nest through blocking
    // locks.
    if (h.rank >= rank) die("taking", rank, &h);
  }
}

void lock_order_acquired(LockRank rank, const void* mutex) {
  // Aborts before the write below could run past the end of `items`.
  if (held.depth == kMaxHeld) die("too many locks held at", rank, nullptr);
  held.items[held.depth++] = Held{rank, mutex};
}

void lock_order_released(LockRank rank, const void* mutex) {
  // Usually the innermost lock; search down for the others.
  for (int i = held.depth - 1; i >= 0; --i) {
    if (held.items[i].mutex == mutex) {
      // Closes the gap and keeps the acquisition order: releasing entry 0 of 3 moves entries 1 and
      // 2 down by one.
      for (int k = i; k + 1 < held.depth; ++k) held.items[k] = held.items[k + 1];
      --held.depth;
      return;
    }
  }
  // Also reached when a thread unlocks a mutex that another thread locked, since each thread
  // searches only its own stack.
  die("releasing a lock not held:", rank, nullptr);
}

int lock_order_depth() { return held.depth; }

}  // namespace detail

}  // namespace brain_core
