// A memory's copies removed from the tiers (a forget's purges), and the tier
// writes in flight a forget waits for: a writer that ends after the forget
// finds its memory forgotten and purges what it wrote (`settle_tier_writes`),
// so no purged copy comes back (mas/change/forget.hpp).
#pragma once

#include <vector>

#include "core/memory_id.hpp"

namespace brain_core {

struct MasEngine;

struct MasForgetOptions {
  bool tombstone_only = false;  // when set, none of the four tier purges runs
  bool purge_hot = true;        // carried, never read: a forget leaves the hot buffer alone
  bool purge_episodic = true;
  bool purge_semantic = true;
  bool purge_graph = true;
  bool purge_archive = true;
  bool write_wal = true;  // append a forget record to the log
};

// Removes the memory's copies from the tiers the options name, each under
// its own lock, each failure dropped; the semantic copy only when
// `semantic` (a batch of forgets deletes those together at its end).
void purge_tiers(MasEngine& engine, const MemoryId& id, const MasForgetOptions& options, bool semantic);

// Ends one registered tier write of `id` (InFlightWrites::begin): when the
// memory has been forgotten meanwhile, removes its copies from every tier
// first. Called without any engine lock held. The write ends even when the
// purge throws (the exception then goes on to the caller).
void settle_tier_writes(MasEngine& engine, const MemoryId& id);

// Settles tier writes of the ids (settle_tier_writes) when it goes out of
// scope, on every path, an exception included: a mark left raised would make
// every later forget of the id wait for ever. `begin` registers the writes
// first; `adopt` takes over writes registered earlier.
class TierWritesInFlight {
 public:
  static TierWritesInFlight begin(MasEngine& engine, std::vector<MemoryId> ids);
  static TierWritesInFlight adopt(MasEngine& engine, std::vector<MemoryId> ids);
  ~TierWritesInFlight();
  TierWritesInFlight(TierWritesInFlight&& other) noexcept;
  TierWritesInFlight(const TierWritesInFlight&) = delete;
  TierWritesInFlight& operator=(const TierWritesInFlight&) = delete;
  TierWritesInFlight& operator=(TierWritesInFlight&&) = delete;

 private:
  TierWritesInFlight(MasEngine& engine, std::vector<MemoryId> ids) : engine_(&engine), ids_(std::move(ids)) {}
  MasEngine* engine_;
  std::vector<MemoryId> ids_;
};

}  // namespace brain_core
