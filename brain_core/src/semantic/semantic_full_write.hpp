// A full write of the semantic state streamed from the live store, with no
// copy of it: the file is exactly the state as it stood when the write
// began, however the store changes while it runs.
//
// The write begins under the owner's exclusive hold (the payload log synced,
// the state stamped with the watermark, the change log started anew from
// the present state) and from then on the store keeps, for the write, the
// first change it makes to each part of that state: the prior values of a
// position (its vector's handle, id, metadata and code) and of an inverted
// list the first time either is touched, and the whole index when a training
// replaces it. The writer walks the live state a run of
// kSemanticStreamChunkEntries entries at a time, each run under one shared
// hold of the owner's (state_file.hpp's encoder), and reads a kept prior
// value wherever the store changed something since the write began. The
// file goes in place under a last exclusive hold, once nothing has replaced
// the state or its file since the write began: a reset of the store, or a
// full save of its own (a compaction's), fails the write, its temporary is
// removed and nothing is put in place (what the reset or the save left
// stays).
//
// What the write holds beyond the live store: what the store kept for it
// (per position touched about 100 bytes and the vector's floats while they
// left the store; per list touched a copy of it, 8 bytes a position, at
// most every list once; an index a training replaced, about 16 bytes an
// entry), one run's vector handles and ids, and the encoder's buffer of
// about 4 MiB. All of it goes when the write ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/result.hpp"
#include "semantic/state_delta.hpp"
#include "semantic/state_file.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

class SemanticStore;

// What the store keeps for a full write while it runs (see the top of this
// file). The store calls it before each change; the writer reads the
// state as it stood through it, under shared holds.
class SemanticWriteRecord {
 public:
  SemanticWriteRecord(const SemanticPersist& state, SemanticStateShape shape);

  const SemanticStateShape& shape() const { return shape_; }
  // Why the write can no longer be put in place (empty while it can).
  const std::string& ended() const { return ended_; }

  // Before the store changes position p of `state` (any of its parts), or
  // drops it.
  void entry_changing(const SemanticPersist& state, uint64_t p);
  // Before the store changes the inverted list `cell` of `state`'s index.
  void list_changing(const SemanticPersist& state, uint64_t cell);
  // The store's index is being replaced by a training: `old` is it.
  void index_replaced(IVFPQIndex&& old);
  // The store's state or its file were replaced: nothing is kept any more.
  void state_replaced(std::string why);

  // The state as the write began, over the present `state`.
  void read(const SemanticPersist& state, const std::function<void(const SemanticStateView&)>& read) const;

 private:
  class View;
  struct Prior {
    SharedEmbedding vector;
    MemoryId id;
    MemoryMetadata metadata;
    bool coded = false;  // the code below is the position's (kept before any index replacement)
  };
  SemanticStateShape shape_;
  size_t code_width_ = 0;
  std::string ended_;
  boost::unordered_flat_map<uint64_t, uint32_t> prior_at_;  // position -> its slot in priors_
  std::vector<Prior> priors_;
  Bytes prior_codes_;  // code_width_ bytes per slot of priors_
  boost::unordered_flat_map<uint64_t, std::vector<uint64_t>> lists_;
  std::optional<IVFPQIndex> replaced_;
};

// How the owner lets a full write at its store: each runs its argument under
// one hold of the owner's lock (exclusive or shared) and fails when the
// owner has no store.
struct SemanticStoreHolds {
  std::function<Status(const std::function<Status(SemanticStore&)>&)> exclusive;
  std::function<Status(const std::function<Status(const SemanticStore&)>&)> shared;
};

// What a full write put in place.
struct SemanticFullWritten {
  SemanticFileSum file;
  uint64_t files_epoch = 0;  // the store's, for semantic_full_written or semantic_write_failed
  std::vector<SemanticLeftVector> left;  // the vectors that left since the last take
  bool left_complete = true;
  double held_ms = 0;  // the exclusive holds
};

// Writes semantic_state.bin in the store's folder, `path`, as the store
// stands at its start, stamped with `watermark`, streamed as above. The
// owner then records the outcome with the files_epoch it returns
// (semantic_full_written, or semantic_write_failed when what it writes next,
// its mark, fails); a write that fails here has done that already.
Result<SemanticFullWritten> semantic_write_full(const SemanticStoreHolds& holds, const std::filesystem::path& path,
                                                const WalPosition& watermark,
                                                const SemanticStreamOptions& options = {});

}  // namespace brain_core
