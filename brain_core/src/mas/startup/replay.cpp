// Front replay: the log read from its start (segments oldest first, then the
// live file) rebuilds the engine's records, contents, embeddings and
// near-duplicate index. A store or update puts the memory as logged; a
// forget marks the record deleted and keeps it as a tombstone. A version that
// names the version it replaces (log header bytes 100 to 115) links the two:
// the old one superseded by it, its version number one higher
// (mas/log_records.hpp).
#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "mas/engine.hpp"
#include "mas/record.hpp"
#include "mas/startup/replay.hpp"
#include "mas/text.hpp"
#include "mas/write/word_upkeep.hpp"
#include "wal/wal_replay.hpp"

namespace brain_core {

MapsReplay::MapsReplay(MasEngine& engine)
    : engine_(engine), now_(engine.clock->now_micros()), now_secs_(engine.clock->now_secs()) {}

void MapsReplay::put_memory(const WalHeader& header, MasWalPayloadV2&& payload) {
  if (payload.content.empty()) return put_signed_memory(header, std::move(payload), {});
  size_t permutations = 0, rows = 0;
  std::vector<uint64_t> band_hashes;
  {
    auto dedup = engine_.dedup.lock();
    permutations = dedup->num_perm();
    rows = dedup->rows_per_band();
    band_hashes.resize(dedup->num_bands());
  }
  dedup_band_hashes(rows, minhash_signature(permutations, bytes_to_text(payload.content)), band_hashes);
  put_signed_memory(header, std::move(payload), band_hashes);
}

void MapsReplay::put_signed_memory(const WalHeader& header, MasWalPayloadV2&& payload,
                                   std::span<const uint64_t> band_hashes, const SharedEmbedding* embedding) {
  const MemoryId& id = header.memory_id;
  if (payload.idempotency) {
    remember_key(payload.idempotency->key, id, payload.idempotency->expires_at, user_of_tags(payload.tags));
  }
  {
    auto records = engine_.records.lock();
    replay_put_record(*records, id, mas_apply_wal_record(header, std::move(payload.tags), now_));
    if (noting_) {
      changed(id);
      auto put = records->find(id);
      if (put != records->end() && put->second.previous_version_id) changed(*put->second.previous_version_id);
    }
  }
  if (!payload.content.empty() && !band_hashes.empty()) dedup_insert_bands(*engine_.dedup.lock(), id, band_hashes);
  engine_.contents.lock()->insert_or_assign(id, std::move(payload.content));
  // An empty embedding leaves an earlier one of the id in place.
  if (embedding != nullptr) {
    if (!embedding->empty()) engine_.embeddings.lock()->insert_or_assign(id, *embedding);
  } else if (!payload.embedding.empty()) {
    engine_.embeddings.lock()->insert_or_assign(id, SharedEmbedding(payload.embedding));
  }
}

void MapsReplay::forget_memory(const WalHeader& header, MasWalPayloadV2&&) {
  const MemoryId& id = header.memory_id;
  replay_forget_record(*engine_.records.lock(), header, now_);
  if (noting_) changed(id);
  engine_.contents.lock()->erase(id);
  engine_.embeddings.lock()->erase(id);
}

void MapsReplay::remember_key(std::string_view key, const MemoryId& id, int64_t expires_at,
                              const std::optional<std::string>& user) {
  // A store's key is remembered again while its window lasts; its row is
  // written afresh (the crash may have come before it was).
  if (expires_at <= now_secs_) return;
  claimed_writer_ |= idempotency_remember(engine_.idempotency, key, id, expires_at, user);
}

void MapsReplay::changed(const MemoryId& id) { changed_.push_back(id); }

std::vector<MemoryId> MapsReplay::take_changed_ids() {
  std::sort(changed_.begin(), changed_.end());
  changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
  return std::move(changed_);
}

void MapsReplay::finish() {
  // The maps were filled in one go: the near-duplicate index is sized by what it holds.
  engine_.dedup.lock()->compact();
  // Keys the log brought back are written with the first durable writes.
  if (!claimed_writer_) return;
  claimed_writer_ = false;
  MasEngine* target = &engine_;
  queue_background_write(engine_, [target] { mas_write_idempotency_rows(*target); });
}

Status mas_replay_wal(MasEngine& engine) {
  MapsReplay visitor(engine);
  auto log = engine.wal.lock();
  const WalStatus replayed = wal_replay_front(**log, visitor);
  log.unlock();
  visitor.finish();
  // The word index follows the maps as the replay left them, also part-way.
  rebuild_word_index(engine);
  if (!replayed) return fail(replayed.error().text());
  return {};
}

}  // namespace brain_core
