// File format of the association graph.
//
// graph_nodes.dat is a sequence of 29-byte node records, appended; a record's
// offset is its position in bytes from the start of the file:
//
//   offset  width  field
//        0     16  id: the memory id, raw bytes
//       16      1  flags
//       17      4  edge count, u32 little-endian
//       21      8  head, u64 little-endian: offset of the newest edge record + 1, 0 for none
//
// graph_edges.dat is a sequence of 37-byte edge records, appended:
//
//   offset  width  field
//        0     16  target memory id
//       16      1  edge type + 1 (8-bit, wrapping)
//       17      4  strength, IEEE-754 binary32 little-endian
//       21      8  created_at, i64 little-endian microseconds since the Unix epoch
//       29      8  next, u64 little-endian: offset of the next older edge of the same node + 1, 0 at the end
//
// Each node's outgoing edges form a newest-first singly linked list through the
// edge file, starting at the node's head. graph_nodes.idx (a key-value index
// folder) maps the 16 raw id bytes to the 8-byte little-endian offset of the
// id's current node record. A node record is rewritten in place when an edge
// is added to it; nothing else is ever rewritten. Records superseded by a newer
// record of the same id, and edges nothing links to, stay in the files until
// compaction rewrites them.
//
// Both files only ever grow by whole records. A file whose length is not a
// multiple of its record size ends in an append that was cut short; new
// records are then written from the next record boundary, so every record
// keeps an offset that is a multiple of the record size.
#include "graph/graph_records.hpp"

#include <bit>
#include <cstring>

namespace brain_core {

namespace {

template <class T>
void put_le(uint8_t* p, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

template <class T>
T get_le(const uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return static_cast<T>(u);
}

}  // namespace

NodeRecordBytes encode_node_record(const GraphNodeRecord& r) {
  NodeRecordBytes b{};
  std::memcpy(b.data(), r.id.bytes.data(), 16);
  b[16] = r.flags;
  put_le<uint32_t>(b.data() + 17, r.edge_count);
  put_le<uint64_t>(b.data() + 21, r.head);
  return b;
}

GraphNodeRecord decode_node_record(const uint8_t* p) {
  GraphNodeRecord r;
  r.id = MemoryId::from_bytes(p);
  r.flags = p[16];
  r.edge_count = get_le<uint32_t>(p + 17);
  r.head = get_le<uint64_t>(p + 21);
  return r;
}

EdgeRecordBytes encode_edge_record(const GraphEdgeRecord& r) {
  EdgeRecordBytes b{};
  std::memcpy(b.data(), r.target.bytes.data(), 16);
  b[16] = r.type_byte;
  put_le<uint32_t>(b.data() + 17, std::bit_cast<uint32_t>(r.strength));
  put_le<int64_t>(b.data() + 21, r.created_at);
  put_le<uint64_t>(b.data() + 29, r.next);
  return b;
}

GraphEdgeRecord decode_edge_record(const uint8_t* p) {
  GraphEdgeRecord r;
  r.target = MemoryId::from_bytes(p);
  r.type_byte = p[16];
  r.strength = std::bit_cast<float>(get_le<uint32_t>(p + 17));
  r.created_at = get_le<int64_t>(p + 21);
  r.next = get_le<uint64_t>(p + 29);
  return r;
}

GraphEdge edge_from_record(const GraphEdgeRecord& r) {
  GraphEdge e;
  e.target = r.target;
  e.created_at = r.created_at;
  e.next = r.next;
  e.strength = r.strength;
  e.edge_type = edge_type_from_byte(r.type_byte);
  return e;
}

std::array<uint8_t, 8> encode_offset(uint64_t offset) {
  std::array<uint8_t, 8> b{};
  put_le<uint64_t>(b.data(), offset);
  return b;
}

uint64_t decode_offset(const uint8_t* p) { return get_le<uint64_t>(p); }

}  // namespace brain_core
