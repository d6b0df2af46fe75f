// Associate: `mas_associate` links two existing memories in the association
// graph with an edge of a caller-chosen type and strength, in both
// directions, and logs the link so that a rebuild from the log restores it.
// Nothing else changes: records, other tiers and the state database stay.
//
// The edge type comes from the code as the graph decodes a stored type byte
// (codes 2 to 10 give types 1 to 9, every other code type 0); the log record
// keeps the code as received. The strength is clamped to [0, 1] (a NaN
// becomes 0) both in the edges and in the log record.
#pragma once

#include <cstdint>

#include "core/memory_id.hpp"
#include "core/result.hpp"

namespace brain_core {

struct MasEngine;

// Errors: "from_id not found", "to_id not found", "cannot associate deleted
// memories", "wal append failed: ..."; each leaves the graph as it was. The
// two ids may be equal; superseded versions may be linked.
Status mas_associate(MasEngine& engine, const MemoryId& from, const MemoryId& to, uint8_t edge_type_code,
                     float strength);

}  // namespace brain_core
