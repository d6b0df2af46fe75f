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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/embedding.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/memory_id.hpp"
#include "core/read_only_mapping.hpp"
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

// The file's bytes, in one buffer (the encoder of write_semantic_state_streamed
// with the state as its source).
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

// ---- Writing the file from a source read a run of entries at a time ----

// How many entries (positions of a list, codes, vectors, ids or metadata
// entries) a streamed write reads under one hold of its source.
inline constexpr size_t kSemanticStreamChunkEntries = 1024;

// What a streamed write takes of its state once, at its start: how many of
// each part there are, and the fields after the entries.
struct SemanticStateShape {
  uint64_t lists = 0;
  uint64_t codes = 0;
  uint64_t vectors = 0;
  uint64_t ids = 0;
  uint64_t metadata = 0;
  bool trained = false;
  uint64_t trained_at = 0;
  std::optional<WalPosition> watermark;
  uint64_t payload_log_bytes = 0;
};
SemanticStateShape semantic_state_shape(const SemanticPersist& state);

// The state a streamed write writes, as it stood at the write's start,
// read under one hold of its source. `quantizers` is an index whose
// centroids, codebooks and configuration are the state's (its lists and
// codes are not read).
class SemanticStateView {
 public:
  virtual ~SemanticStateView() = default;
  virtual const IVFPQIndex& quantizers() const = 0;
  virtual std::span<const uint64_t> list(size_t cell) const = 0;
  virtual ByteView code(size_t position) const = 0;
  virtual const SharedEmbedding& vector(size_t position) const = 0;
  virtual const MemoryId& id(size_t position) const = 0;
  virtual const MemoryMetadata& metadata(size_t position) const = 0;
};

// Where a streamed write reads: `hold` runs `read` with the view under one
// hold, and fails when the state as it stood can no longer be read.
class SemanticStateSource {
 public:
  virtual ~SemanticStateSource() = default;
  virtual const SemanticStateShape& shape() const = 0;
  virtual Status hold(const std::function<void(const SemanticStateView&)>& read) = 0;
};

// A state in memory as its own source (no hold).
class SemanticPersistSource final : public SemanticStateSource {
 public:
  explicit SemanticPersistSource(const SemanticPersist& state);
  const SemanticStateShape& shape() const override { return shape_; }
  Status hold(const std::function<void(const SemanticStateView&)>& read) override;

 private:
  const SemanticPersist& state_;
  SemanticStateShape shape_;
};

struct SemanticStreamOptions {
  size_t chunk_entries = kSemanticStreamChunkEntries;
  // Called after each hold, nothing held.
  std::function<void()> between_chunks;
  // Each run of vectors as it is written, with their ids (the same
  // positions), nothing held.
  std::function<void(std::span<const MemoryId>, std::span<const SharedEmbedding>)> vectors_passed;
};

// A state file written whole to a temporary sibling and synced, put in
// place (renamed over the file, the folder synced) by `commit`; removed
// unless committed.
class SemanticStateStaged {
 public:
  const SemanticFileSum& sum() const { return sum_; }
  Status commit() { return file_.commit(); }
  // The two halves of commit (AtomicFileWriter::put_in_place, sync_folder).
  Status put_in_place() { return file_.put_in_place(); }
  Status sync_folder() { return file_.sync_folder(); }

 private:
  friend Result<SemanticStateStaged> write_semantic_state_streamed(const std::filesystem::path&,
                                                                   SemanticStateSource&,
                                                                   const SemanticStreamOptions&);
  SemanticStateStaged(AtomicFileWriter file, SemanticFileSum sum) : file_(std::move(file)), sum_(sum) {}
  AtomicFileWriter file_;
  SemanticFileSum sum_;
};

// The file's encoding of the source's state, written to a temporary sibling
// of `path` a few megabytes at a time (the CRC taken from the bytes as they
// are written) and synced: holds beyond the source one run of
// `chunk_entries` vectors' handles and a buffer of about 4 MiB. Fails when
// the source does (the temporary is removed).
Result<SemanticStateStaged> write_semantic_state_streamed(const std::filesystem::path& path,
                                                          SemanticStateSource& source,
                                                          const SemanticStreamOptions& options = {});

// Replaces the file with the encoded state (write_semantic_state_streamed,
// then commit): a crash leaves either the old file or the new one.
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
  // kLoaded: the file, mapped; the state's vectors lie in it (each keeps it
  // mapped) until it lets go of the file (ReadOnlyMapping::let_go_of_file).
  std::shared_ptr<ReadOnlyMapping> mapping;
  std::string problem;              // kSetAside: what was wrong
  std::filesystem::path set_aside;  // kSetAside: where the file went
};

// Reads the file for a store of dimension `dim`. A file that cannot be read
// fails and stays where it is; a file that does not decode or does not fit
// is renamed to "<path>.corrupt-<micros>" and logged as a warning (a failed
// rename fails the call: the file must not be overwritten by the next save).
Result<StateRead> read_semantic_state(const std::filesystem::path& path, uint64_t dim, const Clock& clock);

}  // namespace brain_core
