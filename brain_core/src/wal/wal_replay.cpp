/*
 * Hands the log's records to a visitor, one call per stored change and two per link. Both public
 * replays run the same walk and differ in one flag: without links, associates are passed over.
 * Each payload is decoded inside the sink and moved on to the visitor, because the record's view
 * ends with that call. The rule that makes an edge of an associate sits apart in wal_link_of.
 */
#include "wal/wal_replay.hpp"

#include <algorithm>
#include <cmath>

#include "wal/wal_reader.hpp"

namespace brain_core {

namespace {

WalStatus replay(WriteAheadLog& log, WalReplayVisitor& visitor, bool with_links) {
  return wal_walk(log, WalWalk::kEveryRecord, [&](const WalRecordView& rec) {
    MasWalPayloadV2 payload = decode_mas_wal_payload(rec.payload, rec.header.op);
    switch (mas_wal_effective_op(payload, rec.header.op)) {
      case static_cast<uint32_t>(WalOp::kStore):
      case static_cast<uint32_t>(WalOp::kUpdate):
        visitor.put_memory(rec.header, std::move(payload));
        break;
      case static_cast<uint32_t>(WalOp::kForget):
        visitor.forget_memory(rec.header, std::move(payload));
        break;
      case static_cast<uint32_t>(WalOp::kAssociate):
        if (!with_links) break;
        if (auto link = wal_link_of(rec.header, payload)) {
          visitor.add_edge(link->from, link->to, link->type, link->strength);
          // When source and target are the same id, the visitor gets the same edge twice.
          visitor.add_edge(link->to, link->from, link->type, link->strength);
        }
        break;
      default:
        break;
    }
  });
}

}  // namespace

std::optional<WalLink> wal_link_of(const WalHeader& header, const MasWalPayloadV2& payload) {
  if (!payload.to_id) return std::nullopt;
  WalLink link;
  link.from = payload.from_id.value_or(header.memory_id);
  link.to = *payload.to_id;
  // The same mapping as a stored edge type byte: 2..10 give b - 1, anything else 0.
  link.type = payload.edge_type ? edge_type_from_byte(*payload.edge_type) : 0;
  // A NaN strength would poison every later activation sum through this edge.
  const float s = payload.strength && !std::isnan(*payload.strength) ? *payload.strength : kWalDefaultEdgeStrength;
  // std::clamp returns a NaN unchanged, so the test above has to come first. A logged 1.7 becomes
  // 1.0 and -0.2 becomes 0.0.
  link.strength = std::clamp(s, 0.0f, 1.0f);
  return link;
}

WalStatus wal_replay_front(WriteAheadLog& log, WalReplayVisitor& visitor) { return replay(log, visitor, false); }

WalStatus wal_replay(WriteAheadLog& log, WalReplayVisitor& visitor) { return replay(log, visitor, true); }

}  // namespace brain_core
