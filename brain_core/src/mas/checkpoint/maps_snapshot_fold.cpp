#include "mas/checkpoint/maps_snapshot_fold.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/endian.hpp"
#include "mas/engine.hpp"
#include "mas/log_records.hpp"
#include "mas/text.hpp"

namespace brain_core::maps_file {
namespace {

bool puts(const WalHeader& h, const MasWalPayloadV2& p) {
  const uint32_t op = mas_wal_effective_op(p, h.op);
  return op == static_cast<uint32_t>(WalOp::kStore) || op == static_cast<uint32_t>(WalOp::kUpdate);
}

// The floats' little-endian bytes.
Bytes le_bytes(std::span<const float> floats) {
  Bytes out(floats.size_bytes());
  if constexpr (std::endian::native == std::endian::little) {
    if (!floats.empty()) std::memcpy(out.data(), floats.data(), out.size());
  } else {
    for (size_t i = 0; i < floats.size(); ++i) store_le32(out.data() + 4 * i, std::bit_cast<uint32_t>(floats[i]));
  }
  return out;
}

}  // namespace

void MapsFold::take_base(Parsed& base) {
  for (IdempotencyEntry& k : base.keys) {
    if (k.expires_at > now_secs_) base_keys_.push_back(std::move(k));
  }
  base.keys.clear();
}

void MapsFold::take_piece(Piece&& piece) {
  for (auto& [id, r] : piece.records) records_.insert_or_assign(id, std::move(r));
  for (IdempotencyEntry& k : piece.keys) {
    if (k.expires_at > now_secs_) base_keys_.push_back(std::move(k));
  }
  base_dedup_.emplace_back(piece.dedup_count, std::move(piece.dedup));
  for (auto& [id, change] : piece.entries) compose_change(base_changes_[id], std::move(change));
}

void MapsFold::look_up(const MemoryId& id) {
  if (!lookup_ || !lookup_error_.empty() || records_.contains(id) || !looked_up_.insert(id).second) return;
  auto record = lookup_(id);
  if (!record) {
    lookup_error_ = record.error();
  } else if (*record) {
    records_.emplace(id, std::move(**record));
  }
}

void MapsFold::apply(std::vector<std::pair<WalHeader, MasWalPayloadV2>>& batch) {
  // The band hashes first, side by side: a signature costs far more than
  // the rest of a record's fold.
  std::vector<size_t> slot(batch.size(), SIZE_MAX);
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& [h, p] = batch[i];
    if (puts(h, p) && !p.content.empty()) {
      slot[i] = dedup_.size();
      dedup_.emplace_back(h.memory_id, std::vector<uint64_t>(shape_.bands));
    }
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
      thread_local MinHashSignature signature;
      for (size_t i = r.begin(); i != r.end(); ++i) {
        if (slot[i] == SIZE_MAX) continue;
        minhash_signature_into(shape_.permutations, bytes_to_text(batch[i].second.content), signature);
        dedup_band_hashes(shape_.rows, signature, dedup_[slot[i]].second);
      }
    });
  });
  for (auto& [h, p] : batch) {
    const MemoryId& id = h.memory_id;
    EntryChange change;
    if (puts(h, p)) {
      if (p.idempotency && p.idempotency->expires_at > now_secs_) {
        keys_.push_back({p.idempotency->key, id, p.idempotency->expires_at, user_of_tags(p.tags)});
      }
      look_up(id);
      MemoryRecord record = mas_apply_wal_record(h, std::move(p.tags), now_);
      // The version it replaces: the one it names, or else the one the id's
      // record before it named.
      std::optional<MemoryId> replaced = record.previous_version_id;
      if (auto before = records_.find(id); !replaced && before != records_.end()) {
        replaced = before->second.previous_version_id;
      }
      if (replaced) look_up(*replaced);
      replay_put_record(records_, id, std::move(record));
      // A version's record also changes the one it replaces.
      if (auto put = records_.find(id); put != records_.end() && put->second.previous_version_id) {
        touched_.insert(*put->second.previous_version_id);
      }
      change.what = EntryChange::What::kPut;
      change.content = std::move(p.content);
      // An empty embedding leaves the earlier one (none after a forget).
      if (!p.embedding.empty()) {
        change.embedding = EntryChange::Embedding::kFloats;
        change.floats_le = le_bytes(p.embedding);
      }
    } else if (mas_wal_effective_op(p, h.op) == static_cast<uint32_t>(WalOp::kForget)) {
      look_up(id);
      replay_forget_record(records_, h, now_);
      change.what = EntryChange::What::kErased;
      change.embedding = EntryChange::Embedding::kNone;
    } else {
      continue;
    }
    touched_.insert(id);
    compose_change(changes_[id], std::move(change));
  }
  batch.clear();
}

Result<SnapshotFile> MapsFold::write_full(const std::filesystem::path& path, const WalPosition& w, const Parsed* full,
                                          const MapsChainIndex* chain, const SemanticNames& semantic,
                                          const std::function<SharedEmbedding(const MemoryId&)>& live,
                                          const std::function<Status(const SnapshotFile&)>& before_rename,
                                          const Placed& placed) {
  for (auto& [id, change] : changes_) compose_change(base_changes_[id], std::move(change));
  changes_.clear();
  uint64_t dedup_count = (full ? full->dedup_count : 0) + dedup_.size();
  for (const auto& [n, _] : base_dedup_) dedup_count += n;
  if (full != nullptr && chain == nullptr) return fail("maps snapshot: the base is not indexed");
  // The records: the full file's as they lie but those the pieces or the
  // records changed (all in records_), then records_. Each id once: the
  // chain's and the new ones (of an id the full file lists twice, the place
  // the chain's index names).
  uint64_t count = records_.size();
  if (chain != nullptr) {
    count = chain->ids();
    for (const auto& [id, _] : records_) count += chain->holds(id) ? 0 : 1;
  }
  uint64_t written = 0;
  Writer out;
  Status s = out.open(path);
  if (s) s = out.header(w, shape_);
  if (s) s = out.records_count(count);
  if (s && full) {
    const uint8_t* file = full->counted_records.data() - full->records_at;
    s = each_record(full->counted_records, [&](const MemoryId& id, ByteView whole) -> Status {
      if (records_.contains(id) || !chain->newest_in_full_at(id, static_cast<uint64_t>(whole.data() - file))) return {};
      const uint64_t at = out.written();
      if (auto put = out.record_raw(whole); !put) return put;
      ++written;
      return placed ? placed(id, at, whole.size()) : Status{};
    });
  }
  for (auto it = records_.begin(); s && it != records_.end(); ++it) {
    const uint64_t at = out.written();
    s = out.record(it->first, it->second);
    ++written;
    if (s && placed) s = placed(it->first, at, out.written() - at);
  }
  if (s && written != count) {
    s = fail("maps snapshot: " + std::to_string(written) + " records written, " + std::to_string(count) + " counted");
  }
  records_written_ = written;
  if (s) s = out.dedup_count(dedup_count);
  if (s && full) s = out.dedup_raw(full->dedup);
  for (auto it = base_dedup_.begin(); s && it != base_dedup_.end(); ++it) s = out.dedup_raw(it->second);
  for (auto it = dedup_.begin(); s && it != dedup_.end(); ++it) s = out.dedup(it->first, it->second);
  std::vector<IdempotencyEntry> keys = base_keys_;
  keys.insert(keys.end(), keys_.begin(), keys_.end());
  if (s) s = out.keys(keys);
  if (!s) return fail(s.error());

  // The embedding at the watermark, as floats (little-endian bytes): named
  // when the semantic state holds the same.
  std::vector<float> values;
  auto put_le = [&](const MemoryId& id, ByteView content, ByteView le) -> Status {
    floats_into(le, values);
    if (semantic.holds(id, values)) return out.entry_in_semantic_state(id, content, values.size(), floats_crc(values));
    return out.entry_floats_le(id, content, le);
  };
  // A named vector: still named while the semantic state holds it;
  // otherwise (consolidation pruned it) copied from the vector that left, or
  // from the map when the map still holds it. A map that no longer does has
  // a record after the watermark that replaces or removes it, which a start
  // replays, so the name stands.
  auto put_named = [&](const MemoryId& id, ByteView content, const EntryView& e) -> Status {
    if (!semantic.still_holds(id, e.floats, e.crc)) {
      if (const SharedEmbedding* left = semantic.left_vector(id, e.floats, e.crc)) {
        return out.entry(id, content, left->span());
      }
      const SharedEmbedding now = live(id);
      if (now.size() == e.floats && floats_crc(now.span()) == e.crc) return out.entry(id, content, now.span());
    }
    return out.entry_in_semantic_state(id, content, e.floats, e.crc);
  };
  EntryCursor cursor(full ? full->entries : ByteView(), full ? full->version : 0);
  s = merge_entries(full ? &cursor : nullptr, base_changes_,
                    [&](const EntryView& e, const EntryView*, const EntryChange* change) -> Status {
                      switch (e.vector) {
                        case EntryVector::kNone:
                          return change == nullptr ? out.entry_raw(e.whole)
                                                   : out.entry_without_embedding(e.id, e.content);
                        case EntryVector::kFloats:
                          return put_le(e.id, e.content, e.embedding);
                        case EntryVector::kInSemanticState:
                          break;
                      }
                      return put_named(e.id, e.content, e);
                    });
  if (!s) return fail(s.error());
  return out.finish(before_rename);
}

void MapsFold::each_changed(
    const std::function<void(const MemoryId&, const MemoryRecord*, const EntryChange*)>& each) const {
  for (const MemoryId& id : touched_) {
    auto record = records_.find(id);
    auto change = changes_.find(id);
    each(id, record == records_.end() ? nullptr : &record->second, change == changes_.end() ? nullptr : &change->second);
  }
}

Piece MapsFold::piece(const SemanticNames& semantic) const {
  Piece out;
  std::vector<MemoryId> touched(touched_.begin(), touched_.end());
  std::sort(touched.begin(), touched.end());
  for (const MemoryId& id : touched) {
    if (auto it = records_.find(id); it != records_.end()) out.records.emplace_back(id, it->second);
  }
  out.dedup_count = dedup_.size();
  out.dedup.reserve(dedup_.size() * (kCodecIdSize + 8 * shape_.bands));
  uint8_t hash[8];
  for (const auto& [id, bands] : dedup_) {
    out.dedup.insert(out.dedup.end(), id.bytes.begin(), id.bytes.end());
    for (uint64_t h : bands) {
      store_le64(hash, h);
      out.dedup.insert(out.dedup.end(), hash, hash + 8);
    }
  }
  out.keys = keys_;
  std::vector<float> values;
  for (const auto& [id, c] : changes_) {
    EntryChange& change = out.entries[id];
    change = c;
    if (change.embedding != EntryChange::Embedding::kFloats) continue;
    floats_into(change.floats_le, values);
    if (!semantic.holds(id, values)) continue;
    change.embedding = EntryChange::Embedding::kNamed;
    change.count = values.size();
    change.crc = floats_crc(values);
    change.floats_le.clear();
  }
  // A vector that left the semantic state may be named by the base: the
  // piece carries its floats, unless the records put the id again or
  // forgot it, or the state holds that vector again.
  for (const auto& [id, vectors] : semantic.left) {
    if (auto it = out.entries.find(id);
        it != out.entries.end() &&
        (it->second.what == EntryChange::What::kErased || it->second.embedding != EntryChange::Embedding::kStays)) {
      continue;
    }
    EntryChange unnamed;
    for (const SharedEmbedding& v : vectors) {
      const uint32_t crc = floats_crc(v.span());
      auto held = semantic.named.find(id);
      if (held != semantic.named.end() && held->second.vector.size() == v.size() && held->second.crc == crc) continue;
      unnamed.unnamed.push_back(EntryChange::Unnamed{v.size(), crc, le_bytes(v.span())});
    }
    if (!unnamed.unnamed.empty()) compose_change(out.entries[id], std::move(unnamed));
  }
  return out;
}

}  // namespace brain_core::maps_file
