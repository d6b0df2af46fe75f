// Tier copies whose write failed, per vector tier.
//
// A durable write, an update or a profile-fact rewrite that cannot write a
// memory's episodic or semantic copy has already answered its caller, so the
// failure goes no further; but a checkpoint must not stamp a watermark past
// that memory's log record while the tier lacks its copy, or every later
// start would replay only the records after the watermark and the memory
// would never reach the tier again. Writers therefore note the memory here,
// and a checkpoint writes the noted copies again from the maps before it
// copies that tier (mas/write/tier_copies.hpp).
//
// The mutex is a leaf: noting a failure waits on no lock that searches take.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/memory_id.hpp"
#include "mas/record.hpp"

namespace brain_core {

class FailedTierWrites {
 public:
  // `tier` is kTierEpisodic or kTierSemantic.
  void note(uint8_t tier, std::span<const MemoryId> ids) {
    if (ids.empty()) return;
    std::lock_guard<std::mutex> hold(mutex_);
    of(tier).insert(ids.begin(), ids.end());
  }
  // The noted ids of the tier, which are no longer noted.
  std::vector<MemoryId> take(uint8_t tier) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::unordered_set<MemoryId>& ids = of(tier);
    std::vector<MemoryId> out(ids.begin(), ids.end());
    ids.clear();
    return out;
  }
  size_t count(uint8_t tier) {
    std::lock_guard<std::mutex> hold(mutex_);
    return of(tier).size();
  }

 private:
  std::unordered_set<MemoryId>& of(uint8_t tier) { return tier == kTierEpisodic ? episodic_ : semantic_; }

  std::mutex mutex_;
  std::unordered_set<MemoryId> episodic_, semantic_;
};

}  // namespace brain_core
