// Reading memories back: one memory by id in its newest version, the whole
// version chain an id belongs to, and the memories linked to one memory in
// the association graph.
//
// Versions form chains: an update stores a new memory whose
// `previous_version_id` names the old one and marks the old record
// superseded with `superseded_by` naming the new one. Get and history first
// follow `superseded_by` to the newest version. None of these operations
// changes any state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/parts.hpp"
#include "mas/record.hpp"

namespace brain_core {

struct MasEngine;
struct ArchivedMemory;

// The newest version reachable from `id` through `superseded_by` links,
// whatever the flags say; a link to an id without a record ends there, and a
// cycle ends at the first id seen twice. Holds the records lock for the walk.
MemoryId resolve_latest_version(RecordsPart& records, const MemoryId& id);

// The newest version of `id` with its text and vector (score 1.0, no
// sources). Error: "memory not found" when that version has no record or is
// deleted.
Result<RecallHit> mas_get_memory(MasEngine& engine, const MemoryId& id);

// Every version of the chain `id` belongs to, oldest first, deleted ones
// included. A version that the records map no longer holds is read from the
// archive (a rebuilt record, the archived text, no vector); the walk goes on
// through the archived previous-version id. Error: "memory not found" when a
// version is in neither (nothing partial is returned).
Result<std::vector<RecallHit>> mas_memory_history(MasEngine& engine, const MemoryId& id);

// The record a version gets when only the archive still holds it.
MemoryRecord record_from_archive(const ArchivedMemory& archived);

// The memories linked to `id` (its neighbours, then, for depth 2 or more, the
// ones reached within `depth` links), each scored by its spreading activation
// from `id` (0.5 when it has none), highest first, ties in that walk order.
// Skips `id` itself, repeats and memories whose record is superseded or
// deleted; ids without a record stay. With `user_id` only memories whose
// record names that user are listed (ids without a record go too). Never
// fails.
std::vector<std::pair<MemoryId, float>> mas_related_memories(MasEngine& engine, const MemoryId& id, size_t depth,
                                                             const std::optional<std::string>& user_id = std::nullopt);

}  // namespace brain_core
