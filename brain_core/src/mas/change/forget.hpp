// Forgetting memories: `mas_forget` turns one memory into a tombstone (its
// record stays with the deleted flag; its text and embedding leave the
// engine's maps) and purges the tier copies the caller chooses;
// `mas_forget_user` and `mas_forget_many` forget many memories with the
// default options, rebuilding the semantic index once for the whole batch.
//
// The forget's log record is appended before anything changes, so a failed
// append leaves the memory as it was, and the tombstone survives a restart.
// A forget waits for the memory's tier writes in flight (mas/write/in_flight.hpp)
// before it purges, so no purged copy comes back; a writer that still finds
// its memory forgotten when it ends purges what it wrote
// (`settle_tier_writes`). A forget keeps its logged change open
// (mas/write/logged_changes.hpp) until its purges are done, a batch until its
// semantic deletes at the end, so no checkpoint whose watermark follows the
// forget's record copies a tier that still holds the memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/record.hpp"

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

// Forgets one memory. Errors: "memory not found", "cannot forget pinned
// memory", "wal append failed: ..."; each leaves everything as it was. A
// memory already forgotten is forgotten again (a second log record).
Status mas_forget(MasEngine& engine, const MemoryId& id, std::string reason, const MasForgetOptions& options);
// mas_forget with the default options.
Status mas_forget_default(MasEngine& engine, const MemoryId& id, std::string reason);

// Forgets each id with the default options and `reason`, one log record
// each, rebuilding the semantic index once at the end. Failures (pinned,
// unknown, a refused log append) skip that id. Returns how many were forgotten.
uint64_t mas_forget_many(MasEngine& engine, std::span<const MemoryId> ids, std::string_view reason);

// Forgets every memory of the user that is not already forgotten (superseded
// versions and pinned memories are tried too; pinned ones stay) with reason
// "user_delete", then deletes every state-database row of the user. Returns
// how many were forgotten.
uint64_t mas_forget_user(MasEngine& engine, const std::string& user_id);

// Ids of the user's records without the deleted flag, in no particular order.
std::vector<MemoryId> collect_user_memory_ids(const RecordMap& records, std::string_view user_id);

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
