// The co-activation ring: which memories were recalled together, and when.
//
// Every recall that returns two or more memories records each pair of its
// first ten with the time; the consolidation pass counts how often each pair
// occurred within a window and strengthens the association of pairs that
// keep appearing together. The ring keeps only the newest
// CO_ACTIVATION_CAPACITY entries and is never persisted. No lock of its own:
// the memory engine keeps it behind one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/memory_id.hpp"

namespace brain_core {

inline constexpr size_t CO_ACTIVATION_CAPACITY = 10000;

// One recorded pair. Invariant: id_a < id_b (byte-wise, which is the order of
// the ids read as 128-bit big-endian numbers).
struct CoActivationEntry {
  MemoryId id_a;
  MemoryId id_b;
  int64_t time_us = 0;
};

struct CoActivationPair {
  MemoryId id_a;
  MemoryId id_b;
  bool operator==(const CoActivationPair&) const = default;
};

struct CoActivationPairHash {
  size_t operator()(const CoActivationPair& p) const noexcept;
};

using CoActivationCounts = std::unordered_map<CoActivationPair, uint32_t, CoActivationPairHash>;

class CoActivationLog {
 public:
  explicit CoActivationLog(std::shared_ptr<Clock> clock = system_clock());

  size_t size() const { return size_; }
  size_t capacity() const { return ring_.size(); }
  // The i-th entry, oldest first.
  const CoActivationEntry& operator[](size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  const Clock& clock() const { return *clock_; }

  // Appends at the newest end, dropping the oldest entry when full.
  void push(const CoActivationEntry& e);

 private:
  // A fixed ring: entries are added and dropped at the two ends without
  // moving the others, and the storage is allocated once.
  std::vector<CoActivationEntry> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  std::shared_ptr<Clock> clock_;
};

// Records one pair at `time_us`, smaller id first. A pair of equal ids is not recorded.
void co_activation_record(CoActivationLog& log, const MemoryId& a, const MemoryId& b, int64_t time_us);

// Records every pair (i < j) of one recall's results, in that order, each
// with its own clock reading; pairs of equal ids are skipped.
void co_activation_record_pairs(CoActivationLog& log, std::span<const MemoryId> results);

// How many entries of each pair were recorded at or after now minus
// `window_secs` (the window saturating, so a huge window counts everything).
CoActivationCounts co_activation_pair_counts(const CoActivationLog& log, uint64_t window_secs);

}  // namespace brain_core
