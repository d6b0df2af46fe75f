// A memory's record and its log records: the log header a record is written
// under, the record a logged header gives back, and the replay's rules for a
// logged put and a logged forget, which the front replay, the start-up load
// and the maps snapshot's fold all apply (so each leaves the maps a replay of
// the whole log leaves).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/memory_id.hpp"
#include "mas/record.hpp"
#include "wal/wal_format.hpp"

namespace brain_core {

// The log header of a record: op, id and the record's scalar fields.
WalHeader wal_header_of(const MemoryRecord& record, const MemoryId& id, WalOp op);

// A record rebuilt from a log header and its tags: scope from the tags, the
// header's scalars, first review one day after `now`, the rest at defaults.
MemoryRecord mas_apply_wal_record(const WalHeader& header, std::vector<std::string> tags, int64_t now);

// The front replay's change of the records map by a logged put (a store or
// update, `record` rebuilt from its header) and by a logged forget; the maps
// snapshot's fold (mas/checkpoint/maps_snapshot.hpp) applies the same.
void replay_put_record(RecordMap& records, const MemoryId& id, MemoryRecord record);
void replay_forget_record(RecordMap& records, const WalHeader& header, int64_t now);
// The owner a record's scope tags name, as the replayed record gets it.
std::optional<std::string> user_of_tags(const std::vector<std::string>& tags);

}  // namespace brain_core
