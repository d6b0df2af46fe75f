// How one log record changes the engine, shared by the replays that read the
// log record by record (replay.cpp, rebuild.cpp) and the start-up load that
// reads it all at once (startup_load.cpp).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive.hpp"
#include <span>
#include <string_view>

#include "mas/log_records.hpp"
#include "mas/state/dedup.hpp"
#include "semantic/state_file.hpp"
#include "wal/wal_replay.hpp"

namespace brain_core {

struct MasEngine;

// The front replay of records into the maps (records, contents, embeddings,
// the near-duplicate index) and the idempotency keys they carry.
class MapsReplay final : public WalReplayVisitor {
 public:
  explicit MapsReplay(MasEngine& engine);

  void put_memory(const WalHeader& header, MasWalPayloadV2&& payload) override;
  // The same with the content's near-duplicate band hashes computed
  // beforehand (one per band; empty when the content is empty) and, when
  // given, the embedding's buffer to keep in place of the payload's embedding.
  void put_signed_memory(const WalHeader& header, MasWalPayloadV2&& payload, std::span<const uint64_t> band_hashes,
                         const SharedEmbedding* embedding = nullptr);
  void forget_memory(const WalHeader& header, MasWalPayloadV2&& payload) override;
  // Remembers a logged store's idempotency key while its window lasts.
  void remember_key(std::string_view key, const MemoryId& id, int64_t expires_at,
                    const std::optional<std::string>& user);

  // Trims the near-duplicate index to what it holds, and queues the rows of
  // the keys the log brought back when a replayed key claimed their writer.
  // Called once the pass has ended.
  void finish();

  // From now on, notes the ids whose records the replay changes (a
  // version's record changes the record of the version it replaces too),
  // each once: the word index's entries to work out again.
  void note_changed_ids() { noting_ = true; }
  std::vector<MemoryId> take_changed_ids();

 private:
  void changed(const MemoryId& id);

  MasEngine& engine_;
  int64_t now_;
  int64_t now_secs_;
  bool claimed_writer_ = false;
  bool noting_ = false;
  std::vector<MemoryId> changed_;
};

// The semantic store's metadata of a logged memory whose stored content is
// `content_len` bytes long.
MemoryMetadata semantic_metadata_of(const WalHeader& header, size_t content_len);

// The archive's copy of a logged memory.
ArchivedMemory archived_memory_of(const WalHeader& header, const MasWalPayloadV2& payload, bool personal);

// Memories the log leaves alive, to be added to the archive when it lacks them.
using ArchiveCandidates = std::unordered_map<MemoryId, ArchivedMemory, MemoryIdHash>;
// The bounds of one batch of archive_missing: candidates looked at, and
// content bytes of the memories stored.
struct ArchiveFillBatch {
  size_t memories = 1000;
  size_t content_bytes = size_t{8} << 20;
};
// Adds to the archive the candidates it lacks, a batch at a time through
// archive_store_many (each tag's id list is rewritten once a batch, not once
// a memory). The archive's lock is taken per batch, so a live engine keeps
// serving in between; a long fill logs its progress every few seconds.
void archive_missing(MasEngine& engine, ArchiveCandidates candidates, const ArchiveFillBatch& batch = {});

}  // namespace brain_core
