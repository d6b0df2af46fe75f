// Forgetting memories: `mas_forget` turns one memory into a tombstone (its
// record stays with the deleted flag; its text and embedding leave the
// engine's maps) and purges the tier copies the caller chooses;
// `mas_forget_user` and `mas_forget_many` forget many memories with the
// default options, rebuilding the semantic index once for the whole batch.
//
// The forget's log record is appended before anything changes, so a failed
// append leaves the memory as it was, and the tombstone survives a restart.
// A forget waits for the memory's tier writes in flight (mas/state/in_flight.hpp)
// before it purges, so no purged copy comes back; a writer that still finds
// its memory forgotten when it ends purges what it wrote
// (`settle_tier_writes`, mas/write/tier_purge.hpp). A forget keeps its logged change open
// (mas/state/logged_changes.hpp) until its purges are done, a batch until its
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
#include "mas/write/tier_purge.hpp"

namespace brain_core {

struct MasEngine;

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

}  // namespace brain_core
