// Associate: the checks and the log append, then the two edges, all under
// one hold of the log, so that a forget of either memory (which sets its
// tombstone under the same hold) either comes first and refuses the link, or
// comes after and purges the edges with the node.
#include "mas/change/associate.hpp"

#include "mas/engine.hpp"
#include "wal/wal_payload.hpp"

namespace brain_core {

Status mas_associate(MasEngine& engine, const MemoryId& from, const MemoryId& to, uint8_t edge_type_code,
                     float strength) {
  const EdgeType type = edge_type_from_byte(edge_type_code);
  const float clamped = clamp_unit(strength, 0.0f, 1.0f);
  auto log = engine.wal.lock();
  MemoryRecord from_record;
  {
    auto records = engine.records.lock();
    auto f = records->find(from);
    if (f == records->end()) return fail("from_id not found");
    auto t = records->find(to);
    if (t == records->end()) return fail("to_id not found");
    if (is_tombstone(f->second) || is_tombstone(t->second)) return fail("cannot associate deleted memories");
    from_record = f->second;
  }
  MasWalPayloadV2 payload;
  payload.op = static_cast<uint32_t>(WalOp::kAssociate);
  payload.from_id = from;
  payload.to_id = to;
  payload.edge_type = edge_type_code;
  payload.strength = clamped;
  const WalHeader header = wal_header_of(from_record, from, WalOp::kAssociate);
  if (auto appended = wal_append(**log, header, encode_mas_wal_payload(payload)); !appended) {
    return fail("wal append failed: " + appended.error().text());
  }
  // Ranked after the log: held inside it.
  auto graph = engine.graph.lock();
  (void)(*graph)->add_edge(from, to, type, clamped);
  (void)(*graph)->add_edge(to, from, type, clamped);
  return {};
}

}  // namespace brain_core
