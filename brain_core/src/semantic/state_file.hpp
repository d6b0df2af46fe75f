// The semantic store's in-memory state and its file, semantic_state.bin:
// the IVF-PQ index, the stored vectors, their memory ids and metadata, and
// whether the index is trained.
//
// The file is replaced whole and atomically by every full save; between
// full saves the owner's checkpoints add what changed beside it as pieces
// (state_delta.hpp). A file that does not decode, or whose parts do not fit
// together or do not fit the store's dimension, is never used: it is renamed
// aside with a warning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/embedding.hpp"
#include "core/encoding.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "ivf_pq/ivf_pq.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

// What the store keeps about each stored embedding.
struct MemoryMetadata {
  float salience = 0.0f;  // the caller's importance, moved later by maintenance
  float valence = 0.0f;
  float arousal = 0.0f;
  int64_t created_at = 0;    // microseconds since the Unix epoch
  uint64_t payload_len = 0;  // the content length the caller passed (0: none)
  bool operator==(const MemoryMetadata&) const = default;
};

// The encoded size of one MemoryMetadata.
inline constexpr size_t kMemoryMetadataSize = 28;

// The whole persisted state. Positions in vectors, ids and metadata
// correspond; while trained, position p also has code p in the index.
struct SemanticPersist {
  IVFPQIndex index;
  std::vector<SharedEmbedding> vectors;  // shared with the engine's embeddings map
  std::vector<MemoryId> ids;
  std::vector<MemoryMetadata> metadata;
  bool trained = false;
  // The number of entries the index was last trained on; kept in the file's
  // trailer (a file without one reads as the number of entries it holds).
  uint64_t trained_at = 0;
  // The owner's log position up to which every record is in the store (its
  // watermark, set by the owner's checkpoint); none when not known. Saves
  // keep it: later changes only add records after it, and a reset clears it.
  std::optional<WalPosition> watermark;
  // The payload log's length when this state was saved (0: not recorded), so
  // that a start finds a payload log cut short or replaced behind it.
  uint64_t payload_log_bytes = 0;
  bool operator==(const SemanticPersist&) const = default;
};

// The index every semantic store starts from and rebuilds: 256 cells,
// 16 probed, 8 sub-quantizers of 256 codewords.
IVFPQIndex semantic_empty_index(uint64_t dim);

void encode_memory_metadata(CodecWriter& w, const MemoryMetadata& m);
void decode_memory_metadata(CodecReader& r, MemoryMetadata& m);

// The file's bytes, in one buffer (write_semantic_state writes the same bytes
// piece by piece).
Bytes encode_semantic_state(const SemanticPersist& state);
// The trailer after `trained`: its tag, the newest version written and its
// length in bytes.
inline constexpr uint32_t kSemanticTrailerTag = 0x4c525453;  // "STRL"
inline constexpr uint32_t kSemanticTrailerVersion = 2;
inline constexpr size_t kSemanticTrailerSize = 45;

// Reads a state from the front of `input`, with its trailer when one follows
// whole; bytes the reader does not know are ignored. A trailer of version 2
// or later whose checksum does not match the bytes before it fails.
Result<SemanticPersist> decode_semantic_persist(ByteView input);

// Why a decoded state cannot serve a store of dimension `dim`: its index is
// inconsistent or made for another dimension, its lists differ in length, a
// vector has another length, or its codes do not match its vectors. Nothing
// when it fits.
std::optional<std::string> semantic_state_shape_error(const SemanticPersist& state, uint64_t dim);

// A state file's length and the CRC-32 of all its bytes (what a delta piece
// names as its full file).
struct SemanticFileSum {
  uint64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const SemanticFileSum&) const = default;
};

// Replaces the file with the encoded state (temporary sibling, sync, rename,
// folder sync): a crash leaves either the old file or the new one. The state
// is encoded and written a few megabytes at a time, never whole in memory;
// the file's CRC is taken from the bytes as they are written.
Result<SemanticFileSum> write_semantic_state(const std::filesystem::path& path, const SemanticPersist& state);

// What reading the state file found.
struct StateRead {
  enum class Outcome {
    kAbsent,    // there is no file
    kLoaded,    // `state` holds the file's state
    kSetAside,  // the file was damaged or did not fit; it now lies at `set_aside`
  };
  Outcome outcome = Outcome::kAbsent;
  SemanticPersist state;
  SemanticFileSum file;             // kLoaded: the file as read
  std::string problem;              // kSetAside: what was wrong
  std::filesystem::path set_aside;  // kSetAside: where the file went
};

// Reads the file for a store of dimension `dim`. A file that cannot be read
// fails and stays where it is; a file that does not decode or does not fit
// is renamed to "<path>.corrupt-<micros>" and logged as a warning (a failed
// rename fails the call: the file must not be overwritten by the next save).
Result<StateRead> read_semantic_state(const std::filesystem::path& path, uint64_t dim, const Clock& clock);

}  // namespace brain_core
