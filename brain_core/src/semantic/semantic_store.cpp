#include "semantic/semantic_store.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "config/config.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "ivf_pq/l2.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

// 1 - dot / (|stored| x |query|) over the common length, every sum in
// component order in 32-bit floats; 1 when either norm is 0 or nothing is in
// common.
float cosine_distance(std::span<const float> stored, std::span<const float> query) {
  const size_t n = std::min(stored.size(), query.size());
  if (n == 0) return 1.0f;
  float dot = 0.0f, ss = 0.0f, qq = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += stored[i] * query[i];
    ss += stored[i] * stored[i];
    qq += query[i] * query[i];
  }
  const float norm_stored = std::sqrt(ss);
  const float norm_query = std::sqrt(qq);
  if (norm_stored == 0.0f || norm_query == 0.0f) return 1.0f;
  return 1.0f - dot / (norm_stored * norm_query);
}

bool in_range(float v, const std::optional<SemanticRange>& range) {
  // Written so that a NaN value passes: both comparisons are false.
  return !range || !(v < range->min || v > range->max);
}

bool passes(const MemoryMetadata& m, const SemanticFilters& f) {
  if (!in_range(m.valence, f.valence) || !in_range(m.arousal, f.arousal)) return false;
  if (f.created_after && m.created_at < *f.created_after) return false;
  if (f.created_before && m.created_at > *f.created_before) return false;
  return true;
}

// The work files a crash during a save may leave beside the state file.
void remove_stale_state_temporaries(const fs::path& folder) {
  std::error_code ec;
  const std::string prefix = std::string(kSemanticStateFile) + ".tmp-";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace

Result<SemanticOptions> semantic_options(const BrainConfig& config, const SecretLoader& secret,
                                         std::shared_ptr<Clock> clock) {
  auto key = derive_semantic_key(config, secret);
  if (!key.ok()) return fail(std::move(key).error());
  SemanticOptions o;
  o.embedding_dim = config.embedding_dim;
  o.key = std::move(*key);
  o.clock = std::move(clock);
  return o;
}

SemanticStore::SemanticStore(fs::path folder, const SemanticOptions& options, PayloadLog payloads,
                             SemanticPersist state)
    : folder_(std::move(folder)),
      dim_(options.embedding_dim),
      key_(options.key),
      clock_(options.clock ? options.clock : system_clock()),
      log_(module_logger("brain_core::semantic")),
      payloads_(std::move(payloads)),
      state_(std::move(state)) {
  reindex_positions();
  sync_scan_layout(/*fresh=*/true);
}

SemanticStore::~SemanticStore() = default;

Result<std::unique_ptr<SemanticStore>> semantic_open(const fs::path& folder, const SemanticOptions& options) {
  Status made = ensure_dir(folder);
  if (!made.ok()) return fail(std::move(made).error());
  auto payloads =
      PayloadLog::open(folder / kSemanticPayloadFile, folder / kSemanticPayloadIndex, PayloadLog::Mode::kKeep);
  if (!payloads.ok()) return fail(std::move(payloads).error());
  remove_stale_state_temporaries(folder);
  SemanticPersist empty;
  empty.index = semantic_empty_index(options.embedding_dim);
  return std::unique_ptr<SemanticStore>(new SemanticStore(folder, options, std::move(*payloads), std::move(empty)));
}

Result<std::unique_ptr<SemanticStore>> semantic_load(const fs::path& folder, const SemanticOptions& options) {
  // The payload file is opened first and, unlike semantic_open, without
  // creating the folder: a missing folder fails here.
  auto payloads =
      PayloadLog::open(folder / kSemanticPayloadFile, folder / kSemanticPayloadIndex, PayloadLog::Mode::kKeep);
  if (!payloads.ok()) return fail(std::move(payloads).error());
  const Clock& clock = options.clock ? *options.clock : *system_clock();
  auto read = read_semantic_state(folder / kSemanticStateFile, options.embedding_dim, clock);
  if (!read.ok()) return fail(std::move(read).error());
  SemanticPersist state;
  switch (read->outcome) {
    case StateRead::Outcome::kAbsent:
      state.index = semantic_empty_index(options.embedding_dim);
      break;
    case StateRead::Outcome::kLoaded:
      state = std::move(read->state);
      break;
    case StateRead::Outcome::kSetAside:
      return fail("semantic state file " + read->problem + "; moved to " + read->set_aside.string());
  }
  remove_stale_state_temporaries(folder);
  return std::unique_ptr<SemanticStore>(new SemanticStore(folder, options, std::move(*payloads), std::move(state)));
}

Status SemanticStore::check_dim(std::span<const float> embedding) const {
  if (embedding.size() != dim_) return fail("embedding dim mismatch: expected " + std::to_string(dim_));
  return {};
}

Status SemanticStore::check_available() const {
  if (unavailable_) return fail(*unavailable_);
  return {};
}

void SemanticStore::reindex_positions() {
  first_position_.clear();
  first_position_.reserve(state_.ids.size());
  for (size_t i = 0; i < state_.ids.size(); ++i) first_position_.try_emplace(state_.ids[i], i);
}

void SemanticStore::sync_scan_layout(bool fresh) {
  if (fresh) scan_ = IVFPQScanLayout{};
  ivfpq_scan_layout_sync(scan_, state_.index);
}

void SemanticStore::train_index() {
  const std::vector<VectorView> views(state_.vectors.begin(), state_.vectors.end());
  coarse_train(state_.index.ivf, views);
  pq_train(state_.index.pq, views);
  ivfpq_add_all(state_.index, views);
  state_.trained = true;
  sync_scan_layout(/*fresh=*/true);
}

void SemanticStore::rebuild_index() {
  state_.index = semantic_empty_index(dim_);
  state_.trained = false;
  sync_scan_layout(/*fresh=*/true);
  if (state_.vectors.size() >= kSemanticTrainSize) train_index();
}

void SemanticStore::append_entry(const MemoryId& id, std::span<const float> embedding, const SharedEmbedding* shared,
                                 const MemoryMetadata& metadata) {
  const size_t position = state_.ids.size();
  if (shared != nullptr) {
    state_.vectors.push_back(*shared);
  } else {
    state_.vectors.emplace_back(embedding);
  }
  state_.ids.push_back(id);
  state_.metadata.push_back(metadata);
  first_position_.try_emplace(id, position);
  if (state_.trained) {
    if (!defer_codes_) {
      ivfpq_add(state_.index, state_.vectors.back());
      sync_scan_layout();
    }
  } else if (state_.vectors.size() >= kSemanticTrainSize) {
    train_index();
  }
  // While trained, every vector has its code at the same position (once the
  // deferred ones are encoded).
  assert(!state_.trained || defer_codes_ || state_.index.codes.size() == state_.vectors.size());
}

template <class Pred>
size_t SemanticStore::drop_entries(Pred drop) {
  size_t kept = 0;
  const size_t n = state_.ids.size();
  for (size_t i = 0; i < n; ++i) {
    if (drop(i)) continue;
    if (kept != i) {
      state_.vectors[kept] = std::move(state_.vectors[i]);
      state_.ids[kept] = state_.ids[i];
      state_.metadata[kept] = state_.metadata[i];
    }
    ++kept;
  }
  if (kept == n) return 0;
  state_.vectors.resize(kept);
  state_.ids.resize(kept);
  state_.metadata.resize(kept);
  reindex_positions();
  rebuild_index();
  return n - kept;
}

Status SemanticStore::semantic_insert(const MemoryId& id, std::span<const float> embedding,
                                      const MemoryMetadata& metadata, ByteView payload) {
  return put_entry(id, embedding, nullptr, metadata, payload, /*replace=*/false);
}

Status SemanticStore::semantic_insert_shared(const MemoryId& id, const SharedEmbedding& embedding,
                                      const MemoryMetadata& metadata, ByteView payload) {
  return put_entry(id, embedding.span(), &embedding, metadata, payload, /*replace=*/false);
}

Status SemanticStore::semantic_upsert_shared(const MemoryId& id, const SharedEmbedding& embedding,
                                      const MemoryMetadata& metadata, ByteView payload) {
  return put_entry(id, embedding.span(), &embedding, metadata, payload, /*replace=*/true);
}

Status SemanticStore::semantic_upsert(const MemoryId& id, std::span<const float> embedding,
                                      const MemoryMetadata& metadata, ByteView payload) {
  return put_entry(id, embedding, nullptr, metadata, payload, /*replace=*/true);
}

Status SemanticStore::put_entry(const MemoryId& id, std::span<const float> embedding, const SharedEmbedding* shared,
                                const MemoryMetadata& metadata, ByteView payload, bool replace) {
  Status s = check_dim(embedding);
  if (s.ok()) s = check_available();
  if (!s.ok()) return s;
  // The disk goes first: the content is stored (or, when an upsert brings
  // none, the id's index entry removed) before any entry changes, so a
  // failure leaves vectors, ids and codes as they were and in step.
  if (!payload.empty()) {
    s = payloads_.append(id, payload, key_);
  } else if (replace) {
    auto removed = payloads_.remove(id);
    if (!removed.ok()) s = fail(std::move(removed).error());
  }
  if (!s.ok()) return s;
  if (replace && first_position_.count(id) != 0) drop_entries([&](size_t i) { return state_.ids[i] == id; });
  append_entry(id, embedding, shared, metadata);
  return {};
}

Status SemanticStore::semantic_upsert_many(std::span<const BulkItem> items) {
  Status first_failure;
  defer_codes_ = true;
  for (const BulkItem& item : items) {
    Status s = put_entry(item.id, item.embedding.span(), &item.embedding, item.metadata, item.payload,
                         /*replace=*/true);
    if (!s.ok() && first_failure.ok()) first_failure = std::move(s);
  }
  defer_codes_ = false;
  // A retraining in between (an id stored again) encoded everything before
  // it; the vectors after the last training or encoding lack their codes.
  if (state_.trained && state_.index.codes.size() < state_.vectors.size()) {
    const std::vector<VectorView> tail(state_.vectors.begin() + static_cast<ptrdiff_t>(state_.index.codes.size()),
                                       state_.vectors.end());
    ivfpq_add_all(state_.index, tail);
    sync_scan_layout();
  }
  return first_failure;
}

std::vector<std::pair<uint64_t, float>> SemanticStore::candidates(std::span<const float> query, size_t n,
                                                                  const Restriction* only) const {
  std::vector<std::pair<uint64_t, float>> out;
  auto kept = [&](uint64_t position) {
    if (position >= state_.ids.size()) return false;
    return only->allows ? only->allows(state_.ids[position]) : only->allowed->contains(state_.ids[position]);
  };
  if (state_.trained && !state_.vectors.empty()) {
    std::vector<IVFPQHit> hits;
    if (only == nullptr) {
      hits = ivfpq_search(state_.index, scan_, query, n);
    } else if (!only->exact) {
      const std::function<bool(uint64_t)> keep = kept;
      hits = ivfpq_search(state_.index, scan_, query, n, &keep);
    } else {
      std::vector<uint64_t> positions;
      positions.reserve(only->ids.size());
      for (const MemoryId& id : only->ids) {
        if (auto first = first_position_.find(id); first != first_position_.end()) positions.push_back(first->second);
      }
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      hits = ivfpq_search_among(state_.index, query, positions, n);
    }
    for (const IVFPQHit& h : hits) {
      if (h.position < state_.ids.size()) out.emplace_back(h.position, h.distance);
    }
    return out;
  }
  out.reserve(state_.vectors.size());
  for (size_t i = 0; i < state_.vectors.size(); ++i) {
    if (only == nullptr || kept(i)) out.emplace_back(i, cosine_distance(state_.vectors[i], query));
  }
  // Stable: equal distances keep position order; NaN sorts after every number.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return nan_last_less(a.second, b.second); });
  if (out.size() > n) out.resize(n);
  return out;
}

std::vector<SemanticHit> SemanticStore::semantic_search(std::span<const float> query, size_t k,
                                                        const SemanticFilters& filters,
                                                        const Restriction* only) const {
  std::vector<SemanticHit> hits;
  if (k == 0) return hits;
  const size_t pool = k > std::numeric_limits<size_t>::max() / 3 ? std::numeric_limits<size_t>::max() : 3 * k;
  for (const auto& [position, distance] : candidates(query, pool, only)) {
    const MemoryId& id = state_.ids[position];
    auto first = first_position_.find(id);
    if (first == first_position_.end()) continue;
    if (!passes(state_.metadata[first->second], filters)) continue;
    hits.push_back(SemanticHit{id, distance});
    if (hits.size() == k) break;
  }
  return hits;
}

Result<bool> SemanticStore::semantic_delete(const MemoryId& id) {
  auto many = semantic_delete_many(std::span<const MemoryId>(&id, 1));
  if (!many.ok()) return fail(std::move(many).error());
  return *many > 0;
}

Result<size_t> SemanticStore::semantic_delete_many(std::span<const MemoryId> ids) {
  Status s = check_available();
  if (!s.ok()) return fail(std::move(s).error());
  std::unordered_set<MemoryId> gone;
  gone.reserve(ids.size());
  for (const MemoryId& id : ids) {
    auto removed = payloads_.remove(id);
    if (!removed.ok()) {
      s = fail(std::move(removed).error());
      break;
    }
    gone.insert(id);
  }
  size_t stored = 0;
  for (const MemoryId& id : gone) stored += first_position_.count(id);
  drop_entries([&](size_t i) { return gone.count(state_.ids[i]) != 0; });
  if (!s.ok()) return fail(std::move(s).error());
  return stored;
}

size_t SemanticStore::semantic_prune_weak(int64_t cutoff) {
  return drop_entries([&](size_t i) {
    const MemoryMetadata& m = state_.metadata[i];
    return m.salience < kSemanticPruneSalience && m.created_at < cutoff;
  });
}

Result<std::optional<Bytes>> SemanticStore::semantic_read_payload(const MemoryId& id) const {
  Status s = check_available();
  if (!s.ok()) return fail(std::move(s).error());
  return payloads_.read(id, key_);
}

Status SemanticStore::semantic_save_state() {
  Status s = check_available();
  if (!s.ok()) return s;
  // Payloads first: a state on disk never names an entry whose content is
  // not on disk too.
  s = payloads_.sync();
  if (!s.ok()) return s;
  return write_semantic_state(path_of(kSemanticStateFile), state_);
}

bool SemanticStore::semantic_adjust_salience(const MemoryId& id, float delta) {
  auto first = first_position_.find(id);
  if (first == first_position_.end()) return false;
  float& salience = state_.metadata[first->second].salience;
  salience = std::clamp(salience + delta, 0.0f, 1.0f);
  return true;
}

}  // namespace brain_core
