// The semantic state's changes and the pieces that carry them: what a store
// appended, removed and re-weighted since some state it held, in the order it
// made the changes, with the codes its trained index filed for the appends.
// Applied in order to that state (SemanticStore::semantic_apply_piece), the
// changes give exactly the state the store then held: the same positions,
// inverted lists and codes, so a full save of either writes the same bytes.
//
// A training re-codes every entry and a reset empties the store: neither is
// a change a piece can carry, so the owner writes a full file after either.
// The piece layout is described in state_delta.cpp; where the pieces lie
// (semantic_state.bin.delta) and how they are chained and marked is the
// owner's (mas/checkpoint/semantic_snapshot.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.hpp"
#include "core/embedding.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "semantic/state_file.hpp"

namespace brain_core {

// One change of the entries.
struct SemanticChange {
  enum class Kind : uint8_t { kAppend = 1, kRemove = 2, kSalience = 3 };
  Kind kind = Kind::kAppend;
  // kRemove: the position removed (the last entry moves into it);
  // kSalience: the position whose salience was set.
  uint64_t position = 0;
  float salience = 0.0f;    // kSalience: the new value
  MemoryId id;              // kAppend
  MemoryMetadata metadata;  // kAppend
  SharedEmbedding vector;   // kAppend
};

// A vector that left the entries: removed, or no longer its id's only entry
// because the id was appended again. The maps snapshot names vectors by id
// (mas/checkpoint/maps_snapshot.hpp) and must stop naming these.
struct SemanticLeftVector {
  MemoryId id;
  SharedEmbedding vector;
};

// The changes made since a base state, which held `entries_before` entries.
struct SemanticChangeLog {
  uint64_t entries_before = 0;
  std::vector<SemanticChange> changes;
  // The codes the trained index filed for the appends, in filing order (the
  // order of the appends): `code_width` bytes each, and each one's cell.
  Bytes codes;
  std::vector<uint32_t> cells;
};

// A piece: the changes since the state before it, and the fields of the full
// file's trailer as they stand after them (the watermark is the piece
// header's).
struct SemanticPiece {
  SemanticChangeLog log;
  bool trained = false;
  uint64_t code_width = 0;  // the index's code length while trained, 0 otherwise
  uint64_t trained_at = 0;
  uint64_t payload_log_bytes = 0;
  uint64_t entries_after = 0;
};

// The bytes one change adds to a piece whose codes are `code_width` long
// (without the zero bytes, at most 3, before an append's floats).
uint64_t semantic_change_size(const SemanticChange& change, uint64_t code_width);
// A piece's encoded length, known before it is encoded.
uint64_t semantic_piece_size(const SemanticPiece& piece);
Bytes encode_semantic_piece(const SemanticPiece& piece);

// A piece as read: every change checked for its own shape, the vectors and
// codes left where they lie in the payload.
struct DecodedSemanticChange {
  SemanticChange::Kind kind = SemanticChange::Kind::kAppend;
  uint64_t position = 0;
  float salience = 0.0f;
  MemoryId id;
  MemoryMetadata metadata;
  ByteView vector_le;  // little-endian f32s
  ByteView code;       // code_width bytes while trained
  uint32_t cell = 0;
};
struct DecodedSemanticPiece {
  uint64_t entries_before = 0;
  bool trained = false;
  uint64_t code_width = 0;
  std::vector<DecodedSemanticChange> changes;
  uint64_t appended_floats = 0;
  uint64_t trained_at = 0;
  uint64_t payload_log_bytes = 0;
  uint64_t entries_after = 0;
};
Result<DecodedSemanticPiece> decode_semantic_piece(ByteView payload);

}  // namespace brain_core
