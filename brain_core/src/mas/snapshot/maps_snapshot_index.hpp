// Where each memory id's newest record lies in the maps snapshot's chain:
// the whole snapshot's records, then each piece's in its delta file
// (mas/checkpoint/maps_snapshot.hpp). A piece folds the log range after the
// chain onto the records that range needs (the ids it touches, the versions
// they replace, the ids the semantic state names), each read here by id:
// what a piece costs follows the range, not the chain.
//
// The index holds no record, only where each lies (a byte offset and a
// length per id). The checkpoint keeps it between runs for the chain it
// wrote or read whole, and takes it only while the mark still names exactly
// that chain; otherwise it reads the chain whole once and indexes it again.
// A record that does not read back as indexed fails the checkpoint (and the
// maps snapshot after it is written whole from the checked chain).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/bytes.hpp"
#include "core/file_io.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/record.hpp"
#include "mas/snapshot/snapshot_mark.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

class MapsChainIndex {
 public:
  MapsChainIndex(SnapshotFile full, const WalPosition& watermark) : full_(std::move(full)), watermark_(watermark) {}

  // A piece's records, from its payload, which starts at `at` in the delta
  // file; its records replace the ids' places before them. The chain then
  // stands at `watermark` and reaches `delta_length` bytes into its file.
  Status index_piece(ByteView payload, uint64_t at, const WalPosition& watermark, uint64_t delta_length);
  // Where a record of the whole snapshot lies (a later place of an id
  // replaces an earlier one, as a start reads them).
  Status put_full(const MemoryId& id, uint64_t at, uint64_t length);

  // Whether `mark` names this chain: the same whole snapshot, the same
  // watermark and the same valid length of `delta`.
  bool named_by(const SnapshotMark& mark, const std::string& delta) const;

  // The id's newest record in the chain (none when it holds none), read
  // from the whole snapshot's file and its delta file (null without pieces).
  Result<std::optional<MemoryRecord>> read(const MemoryId& id, const File& full, const File* delta) const;

  // The whole snapshot the records indexed by put_full lie in, and where
  // it stands (without pieces).
  void name_full(SnapshotFile full) { full_ = std::move(full); }
  void stand_at(const WalPosition& watermark) { watermark_ = watermark; }

  const SnapshotFile& full() const { return full_; }
  const WalPosition& watermark() const { return watermark_; }
  uint64_t pieces() const { return pieces_; }
  uint64_t delta_length() const { return delta_length_; }
  // The ids the chain holds a record of.
  size_t ids() const { return at_.size(); }
  bool holds(const MemoryId& id) const { return at_.contains(id); }
  // Whether the id's newest record is the whole snapshot's at `at`.
  bool newest_in_full_at(const MemoryId& id, uint64_t at) const;

 private:
  Status put(const MemoryId& id, bool in_delta, uint64_t at, uint64_t length);

  SnapshotFile full_;
  WalPosition watermark_;
  uint64_t pieces_ = 0;
  uint64_t delta_length_ = 0;
  // Per id: the top bit set for the delta file, then the offset (39 bits)
  // and the length (24 bits) of its record's encoding (id included).
  boost::unordered_flat_map<MemoryId, uint64_t, MemoryIdHash> at_;
};

}  // namespace brain_core
