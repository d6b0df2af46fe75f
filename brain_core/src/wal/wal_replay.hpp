// Replaying the write-ahead log into the memory engine.
//
// Both replays walk every record of the log (segments oldest first, then the
// live file; wal_reader.hpp), decode each payload with
// `decode_mas_wal_payload` and hand the record to a `WalReplayVisitor` by its
// operation: the payload's op unless it is 0, else the header's.
//  - `wal_replay_front` feeds the engine's in-memory maps: stores and updates
//    (`put_memory`) and forgets (`forget_memory`); associates and unknown codes
//    are skipped.
//  - `wal_replay` feeds the tiers: the same two calls, and for an associate
//    with a target, two directed edges (`add_edge`) with the logged type byte
//    mapped onto an `EdgeType` and the strength defaulted and clamped.
// A replay applies records as it reads them: when it stops on an error,
// every record before the stop has been applied. The visitor's calls cannot
// fail the replay; a tier that fails to take a record drops that failure.
//
// Before a rebuild resets any tier it should run `wal_scan_repair` and stop
// when the log does not verify (above all when a sealed payload no longer
// opens, WalError::payload_does_not_open): the replay would stop at the same
// record after the tiers were emptied.
#pragma once

#include "core/memory_id.hpp"
#include "graph/graph_records.hpp"
#include "wal/wal_error.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_payload.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {

// The strength of an association that logged none.
inline constexpr float kWalDefaultEdgeStrength = 0.5f;

class WalReplayVisitor {
 public:
  virtual ~WalReplayVisitor() = default;
  // A store (1) or update (2): the memory as the header and payload describe it.
  virtual void put_memory(const WalHeader& header, MasWalPayloadV2&& payload) = 0;
  // A forget (3).
  virtual void forget_memory(const WalHeader& header, MasWalPayloadV2&& payload) = 0;
  // One directed edge of an associate (4), called by `wal_replay` only: first
  // source -> target, then target -> source, with the same type and strength.
  virtual void add_edge(const MemoryId& from, const MemoryId& to, EdgeType type, float strength) {}
};

WalStatus wal_replay_front(WriteAheadLog& log, WalReplayVisitor& visitor);
WalStatus wal_replay(WriteAheadLog& log, WalReplayVisitor& visitor);

// How an associate record becomes an edge: the source is the payload's
// from_id, else the header's memory id; no target, no edge. The type is
// e - 1 for a logged type byte e from 2 to 10, else 0; the strength is the
// logged one (0.5 when absent or not a number) clamped to [0, 1].
struct WalLink {
  MemoryId from;
  MemoryId to;
  EdgeType type = 0;
  float strength = kWalDefaultEdgeStrength;
  bool operator==(const WalLink&) const = default;
};
std::optional<WalLink> wal_link_of(const WalHeader& header, const MasWalPayloadV2& payload);

}  // namespace brain_core
