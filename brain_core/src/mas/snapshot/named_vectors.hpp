// The vectors a semantic state holds, named by their memory's id with their
// count and CRC-32: the maps' snapshot names such a vector instead of
// copying its floats (mas/checkpoint/maps_snapshot.hpp), and the engine keeps the
// names a checkpoint's state answered for the next one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/embedding.hpp"
#include "core/memory_id.hpp"
#include "semantic/state_delta.hpp"

namespace brain_core {

// A vector that a semantic state holds under an id it holds once, with the
// CRC-32 of its floats' little-endian bytes.
struct NamedVector {
  SharedEmbedding vector;
  uint32_t crc = 0;
};
using NamedVectors = boost::unordered_flat_map<MemoryId, NamedVector, MemoryIdHash>;

// The CRC-32 of floats' little-endian bytes.
uint32_t floats_crc(std::span<const float> floats);
// The vectors of a semantic state by id (ids it holds twice are left out),
// their CRCs computed side by side.
NamedVectors named_vectors_of(std::span<const MemoryId> ids, std::span<const SharedEmbedding> vectors);
// The same built a run of positions at a time (a streamed write's vectors as
// they pass): `finish` gives named_vectors_of of all the runs in order.
class NamedVectorsBuilder {
 public:
  void add(std::span<const MemoryId> ids, std::span<const SharedEmbedding> vectors);
  NamedVectors finish() &&;

 private:
  NamedVectors named_;
  boost::unordered_flat_set<MemoryId, MemoryIdHash> twice_;
};

// What the semantic state a checkpoint saved holds, as far as the maps need
// it to name vectors: the vectors it holds once under their ids, every one
// (`all_named`) or those appended since the last checkpoint, and the vectors
// that left it since (all of them, unless not `left_complete`; then
// `all_named`). A vector the state held at the last checkpoint holds now
// unless it left.
struct SemanticNames {
  NamedVectors named;
  bool all_named = false;
  boost::unordered_flat_map<MemoryId, std::vector<SharedEmbedding>, MemoryIdHash> left;
  bool left_complete = true;

  void add_left(const std::vector<SemanticLeftVector>& vectors);
  // Names `earlier` (vectors the state held at the last checkpoint), those
  // of them that did not leave since; a vector named here for its id
  // already wins. Nothing to add while every vector is named, nor while the
  // vectors that left are not all known.
  void add_still_held(NamedVectors&& earlier);

  // Whether the state holds exactly these floats under the id.
  bool holds(const MemoryId& id, std::span<const float> floats) const;
  // Whether a name (count and CRC) the last checkpoint's state answered
  // still holds.
  bool still_holds(const MemoryId& id, uint64_t count, uint32_t crc) const;
  // The floats of a named vector that left, if this one did.
  const SharedEmbedding* left_vector(const MemoryId& id, uint64_t count, uint32_t crc) const;
};

}  // namespace brain_core
