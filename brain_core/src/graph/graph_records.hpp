// The association graph's record types and their fixed byte layouts.
//
// `GraphNodeRecord` (graph_nodes.dat) and `GraphEdgeRecord` (graph_edges.dat)
// are fixed-width little-endian records without padding; the file format is
// described in graph_records.cpp. `GraphEdge` is one edge as reads return it,
// with its type already decoded.
#pragma once

#include <array>
#include <cstdint>

#include "core/memory_id.hpp"

namespace brain_core {

// An association type, 0 to 9 by convention; the store gives codes no meaning.
using EdgeType = uint8_t;

inline constexpr uint64_t kGraphNodeRecordSize = 29;
inline constexpr uint64_t kGraphEdgeRecordSize = 37;

struct GraphNodeRecord {
  MemoryId id;
  uint8_t flags = 0;        // 0 at creation, carried unchanged by every rewrite
  uint32_t edge_count = 0;  // edges added, held at UINT32_MAX once there
  uint64_t head = 0;        // offset of the newest edge record + 1; 0 = no edges
  bool operator==(const GraphNodeRecord&) const = default;
};

struct GraphEdgeRecord {
  MemoryId target;
  uint8_t type_byte = 0;  // edge type + 1, kept to 8 bits
  float strength = 0.0f;
  int64_t created_at = 0;  // wall-clock microseconds
  uint64_t next = 0;       // offset of the next older edge of the same node + 1; 0 = end
};

struct GraphEdge {
  MemoryId target;
  int64_t created_at = 0;
  uint64_t next = 0;  // as stored: offset + 1
  float strength = 0.0f;
  EdgeType edge_type = 0;
};

using NodeRecordBytes = std::array<uint8_t, kGraphNodeRecordSize>;
using EdgeRecordBytes = std::array<uint8_t, kGraphEdgeRecordSize>;

NodeRecordBytes encode_node_record(const GraphNodeRecord& r);
GraphNodeRecord decode_node_record(const uint8_t* p);
EdgeRecordBytes encode_edge_record(const GraphEdgeRecord& r);
GraphEdgeRecord decode_edge_record(const uint8_t* p);

// The stored type byte: code + 1, wrapping in 8 bits (code 255 is stored as 0).
constexpr uint8_t edge_type_byte(EdgeType code) { return static_cast<uint8_t>(code + 1); }
// Reading a type byte back: 2..10 give the code b - 1; every other byte reads as 0.
constexpr EdgeType edge_type_from_byte(uint8_t b) { return (b >= 2 && b <= 10) ? static_cast<EdgeType>(b - 1) : 0; }

GraphEdge edge_from_record(const GraphEdgeRecord& r);

// Counts held at UINT32_MAX once they get there.
constexpr uint32_t saturating_increment(uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// An 8-byte little-endian offset as the node index stores it.
std::array<uint8_t, 8> encode_offset(uint64_t offset);
uint64_t decode_offset(const uint8_t* p);

}  // namespace brain_core
