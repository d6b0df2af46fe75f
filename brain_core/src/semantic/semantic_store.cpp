#include "semantic/semantic_store.hpp"

#include <spdlog/spdlog.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "config/config.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "ivf_pq/l2.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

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

// What encoding reads of an index (its centroids and codebooks), without its
// lists and codes: a copy an encoder shares while the index goes on changing.
std::shared_ptr<const IVFPQIndex> quantizers_of(const IVFPQIndex& index) {
  IVFPQIndex q;
  q.ivf.centroids = index.ivf.centroids;
  q.ivf.config = index.ivf.config;
  q.ivf.dim = index.ivf.dim;
  q.pq = index.pq;
  return std::make_shared<const IVFPQIndex>(std::move(q));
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
  const auto t0 = std::chrono::steady_clock::now();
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
  auto store =
      std::unique_ptr<SemanticStore>(new SemanticStore(folder, options, std::move(*payloads), std::move(state)));
  if (read->outcome == StateRead::Outcome::kLoaded) {
    store->files_ = SemanticStore::StateFiles{read->file, 0, 0};
    if (read->mapping) store->mapped_files_.push_back(std::move(read->mapping));
    store->log_->info("semantic store: {} entries loaded from {} in {:.0f} ms", store->size(), kSemanticStateFile,
                      millis_since(t0));
  }
  return store;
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
  duplicates_ = state_.ids.size() - first_position_.size();
}

void SemanticStore::sync_scan_layout(bool fresh) {
  if (fresh) scan_ = IVFPQScanLayout{};
  ivfpq_scan_layout_sync(scan_, state_.index);
}

void SemanticStore::push_entry(const MemoryId& id, SharedEmbedding vector, const MemoryMetadata& metadata) {
  entry_changing(state_.ids.size());
  state_.vectors.push_back(std::move(vector));
  state_.ids.push_back(id);
  state_.metadata.push_back(metadata);
  ++changes_;
}

void SemanticStore::file_codes(const IVFPQEncoded& encoded) {
  for (size_t i = 0; i < encoded.codes.size(); ++i) {
    file_code(encoded.codes[i], encoded.cells[i]);
    if (codes_to_skip_ > 0) {
      --codes_to_skip_;
    } else if (recording()) {
      const ByteView code = encoded.codes[i];
      change_log_.codes.insert(change_log_.codes.end(), code.begin(), code.end());
      change_log_.cells.push_back(encoded.cells[i]);
    }
  }
  sync_scan_layout();
}

void SemanticStore::file_code(ByteView code, uint32_t cell) {
  entry_changing(state_.index.codes.size());
  list_changing(cell);
  ivfpq_file(state_.index, code, cell);
}

void SemanticStore::append_entry(const MemoryId& id, std::span<const float> embedding, const SharedEmbedding* shared,
                                 const MemoryMetadata& metadata) {
  const size_t position = state_.ids.size();
  SharedEmbedding vector = shared != nullptr ? *shared : SharedEmbedding(embedding);
  const auto [first, inserted] = first_position_.try_emplace(id, position);
  if (!inserted) ++duplicates_;
  if (recording()) {
    // The id's earlier entry is no longer its only one.
    if (!inserted) log_left(id, state_.vectors[first->second]);
    SemanticChange change;
    change.id = id;
    change.metadata = metadata;
    change.vector = vector;
    log_change(std::move(change));
  }
  push_entry(id, std::move(vector), metadata);
  if (state_.trained && !defer_codes_) {
    const VectorView v = state_.vectors.back().span();
    file_codes(ivfpq_encode(state_.index, std::span<const VectorView>(&v, 1), Parallelism::sequential));
  }
  // While trained, every vector has its code at the same position (once the
  // deferred ones are encoded).
  assert(!state_.trained || defer_codes_ || state_.index.codes.size() == state_.vectors.size());
}

void SemanticStore::encode_deferred() {
  IVFPQEncoded brought = std::move(deferred_codes_);
  deferred_codes_ = {};
  if (!state_.trained || state_.index.codes.size() >= state_.vectors.size()) return;
  const size_t from = state_.index.codes.size();
  if (brought.codes.size() == state_.vectors.size() - from) {
    file_codes(brought);
  } else {
    assert(brought.codes.empty());
    const std::vector<VectorView> tail(state_.vectors.begin() + static_cast<ptrdiff_t>(from), state_.vectors.end());
    file_codes(ivfpq_encode(state_.index, tail));
  }
}

void SemanticStore::index_replaced() {
  quantizers_ = nullptr;
  ++index_version_;
}

void SemanticStore::swap_remove_entry(size_t position) {
  const size_t last = state_.ids.size() - 1;
  if (full_write_) {
    // Both positions change, and the lists that hold them.
    for (const size_t p : {position, last}) {
      entry_changing(p);
      if (state_.trained) {
        if (auto cell = ivfpq_cell_of(state_.index, scan_, p)) list_changing(*cell);
      }
    }
  }
  if (state_.trained) ivfpq_swap_remove(state_.index, scan_, position);
  if (position != last) {
    state_.vectors[position] = std::move(state_.vectors[last]);
    state_.ids[position] = state_.ids[last];
    state_.metadata[position] = state_.metadata[last];
  }
  state_.vectors.pop_back();
  state_.ids.pop_back();
  state_.metadata.pop_back();
  ++changes_;
}

void SemanticStore::remove_position(size_t position) {
  const size_t last = state_.ids.size() - 1;
  if (recording()) {
    log_left(state_.ids[position], state_.vectors[position]);
    SemanticChange change;
    change.kind = SemanticChange::Kind::kRemove;
    change.position = position;
    log_change(std::move(change));
  }
  const MemoryId moved = state_.ids[last];
  swap_remove_entry(position);
  if (position != last) {
    // The moved id's first position was `last` only when it has no other.
    size_t& first = first_position_[moved];
    first = first == last ? position : std::min(first, position);
  }
}

size_t SemanticStore::remove_id(const MemoryId& id) {
  auto first = first_position_.find(id);
  if (first == first_position_.end()) return 0;
  // Positions from the highest down: the entry that moves into a freed
  // position is never one still to be removed.
  std::vector<size_t> positions{first->second};
  if (duplicates_ > 0) {
    for (size_t i = first->second + 1; i < state_.ids.size(); ++i) {
      if (state_.ids[i] == id) positions.push_back(i);
    }
  }
  encode_deferred();
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) remove_position(*it);
  first_position_.erase(id);
  duplicates_ -= positions.size() - 1;
  return positions.size();
}

bool SemanticStore::semantic_end_refill() {
  refilling_ = false;
  // Nothing the refill did was logged: the log starts from what it left.
  restart_log(false);
  state_.vectors.shrink_to_fit();
  state_.ids.shrink_to_fit();
  state_.metadata.shrink_to_fit();
  state_.index.codes.shrink_to_fit();
  for (auto& list : state_.index.ivf.lists) list.shrink_to_fit();
  return training_due();
}

bool SemanticStore::training_due() const {
  if (refilling_ || job_out_ || state_.ids.size() < kSemanticTrainSize) return false;
  if (training_requested_ || !state_.trained) return true;
  const uint64_t grown = state_.trained_at > UINT64_MAX / kSemanticRetrainGrowth
                             ? UINT64_MAX
                             : std::max<uint64_t>(state_.trained_at * kSemanticRetrainGrowth, kSemanticTrainSize);
  return state_.ids.size() >= grown;
}

void SemanticStore::train_if_due() {
  if (!training_due()) return;
  if (training_hook_) {
    training_hook_();
  } else {
    (void)semantic_train_now();
  }
}

void SemanticStore::semantic_request_training() {
  training_requested_ = true;
  train_if_due();
}

size_t SemanticTrainingJob::sample_size() const { return std::min(copy_.size(), kSemanticTrainSampleMax); }

void SemanticTrainingJob::run() {
  const size_t n = copy_.size();
  const size_t taken = sample_size();
  // Evenly strided positions: the same copy always gives the same sample,
  // and the training's seed depends only on the sample's size.
  std::vector<VectorView> sample;
  sample.reserve(taken);
  for (size_t i = 0; i < taken; ++i) {
    sample.push_back(copy_[static_cast<size_t>(static_cast<unsigned __int128>(i) * n / taken)].span());
  }
  index_ = semantic_empty_index(dim_);
  coarse_train(index_.ivf, sample);
  pq_train(index_.pq, sample);
  const std::vector<VectorView> all(copy_.begin(), copy_.end());
  encoded_ = ivfpq_encode(index_, all);
  // The encoders of the new index share this copy: made here, outside the
  // owner's lock, rather than at the first batch after the swap.
  quantizers_ = quantizers_of(index_);
  // Each copied buffer's place, for the catch-ups and the swap to tell the
  // entries added since: made here rather than under the owner's lock, with
  // room for a quarter more (what is stored meanwhile) so that a catch-up
  // seldom grows it there.
  copied_.reserve(copy_.size() + copy_.size() / 4 + 1024);
  for (size_t i = 0; i < copy_.size(); ++i) copied_.emplace(copy_[i].data(), i);
  ran_ = true;
}

std::optional<SemanticTrainingJob> SemanticStore::semantic_begin_training(bool forced) {
  if (!(forced ? state_.ids.size() >= kSemanticTrainSize && !refilling_ : training_due())) return std::nullopt;
  encode_deferred();
  SemanticTrainingJob job;
  job.generation_ = ++generation_;
  job.changes_ = changes_;
  job.dim_ = dim_;
  job.copy_ = state_.vectors;
  job.trained_on_ = job.copy_.size();
  job_out_ = true;
  training_requested_ = false;
  ++trainings_begun_;
  log_->info("semantic index: training on {} of {} entries", job.sample_size(), job.entries());
  return job;
}

size_t SemanticStore::semantic_catch_up_training(SemanticTrainingJob& job) const {
  if (job.generation_ != generation_ || !job.ran_ || job.changes_ == changes_) return 0;
  (void)job.encode_caught_up();  // a catch-up not encoded yet is encoded first
  // An entry is known by its buffer (the job holds every buffer it names).
  // The new ones get the places after copy_'s end, in the order found.
  std::vector<size_t> order(state_.vectors.size());
  for (size_t p = 0; p < state_.vectors.size(); ++p) {
    const SharedEmbedding& v = state_.vectors[p];
    auto [at, added] = job.copied_.try_emplace(v.data(), job.copy_.size() + job.caught_up_.size());
    if (added) job.caught_up_.push_back(v);
    order[p] = at->second;
  }
  job.order_ = std::move(order);
  job.changes_ = changes_;
  return job.caught_up_.size();
}

size_t SemanticTrainingJob::encode_caught_up() {
  if (caught_up_.empty()) return 0;
  const std::vector<VectorView> views(caught_up_.begin(), caught_up_.end());
  const IVFPQEncoded fresh = ivfpq_encode(index_, views);
  for (size_t k = 0; k < caught_up_.size(); ++k) {
    copy_.push_back(std::move(caught_up_[k]));
    encoded_.codes.push_back(fresh.codes[k]);
    encoded_.cells.push_back(fresh.cells[k]);
  }
  const size_t n = caught_up_.size();
  caught_up_.clear();
  return n;
}

bool SemanticStore::semantic_finish_training(SemanticTrainingJob&& job) {
  if (job.generation_ != generation_) return false;
  job_out_ = false;
  if (!job.ran_) return false;
  encode_deferred();
  (void)job.encode_caught_up();
  IVFPQIndex index = std::move(job.index_);
  index.codes.reserve(state_.vectors.size(), job.encoded_.codes.width());
  size_t encoded_now = 0;
  if (job.changes_ == changes_) {
    // Nothing changed since the copy, or since the last catch-up: the
    // store's codes are the copy's, in position order.
    for (size_t p = 0; p < state_.vectors.size(); ++p) {
      const size_t i = job.order_.empty() ? p : job.order_[p];
      ivfpq_file(index, job.encoded_.codes[i], job.encoded_.cells[i]);
    }
  } else {
    // Entries added since are encoded here; entries deleted since are simply
    // not found.
    const auto& copied = job.copied_;
    std::vector<size_t> added;
    for (size_t p = 0; p < state_.vectors.size(); ++p) {
      if (!copied.contains(state_.vectors[p].data())) added.push_back(p);
    }
    std::vector<VectorView> added_views;
    added_views.reserve(added.size());
    for (size_t p : added) added_views.push_back(state_.vectors[p].span());
    IVFPQEncoded fresh = ivfpq_encode(index, added_views);
    size_t next_added = 0;
    for (size_t p = 0; p < state_.vectors.size(); ++p) {
      if (next_added < added.size() && added[next_added] == p) {
        ivfpq_file(index, fresh.codes[next_added], fresh.cells[next_added]);
        ++next_added;
      } else {
        const size_t i = copied.find(state_.vectors[p].data())->second;
        // An entry copied once but stored at two positions needs its code twice.
        ivfpq_file(index, job.encoded_.codes[i], job.encoded_.cells[i]);
      }
    }
    encoded_now = added.size();
  }
  if (full_write_) full_write_->index_replaced(std::move(state_.index));
  state_.index = std::move(index);
  index_replaced();
  quantizers_ = std::move(job.quantizers_);
  state_.trained = true;
  state_.trained_at = job.trained_on_;
  sync_scan_layout(/*fresh=*/true);
  // Every code changed: no piece carries that.
  restart_log(false);
  log_->info("semantic index: trained on {} entries and swapped in ({} now, {} encoded before the swap, {} at it)",
             job.trained_on_, state_.ids.size(), job.copy_.size() - job.trained_on_, encoded_now);
  return true;
}

bool SemanticStore::semantic_train_now(bool forced) {
  auto job = semantic_begin_training(forced);
  if (!job) return false;
  job->run();
  return semantic_finish_training(std::move(*job));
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
  if (replace) (void)remove_id(id);
  append_entry(id, embedding, shared, metadata);
  if (!defer_codes_) train_if_due();
  return {};
}

Status SemanticStore::semantic_upsert_many(std::span<const BulkItem> items) {
  return semantic_apply_upserts(items, semantic_prepare_upserts(semantic_encoder(), items));
}

SemanticEncoder SemanticStore::semantic_encoder() {
  if (state_.trained && !quantizers_) quantizers_ = quantizers_of(state_.index);
  return SemanticEncoder{state_.trained ? quantizers_ : nullptr, index_version_, dim_};
}

SemanticPreparedUpserts semantic_prepare_upserts(const SemanticEncoder& encoder,
                                                 std::span<const SemanticStore::BulkItem> items) {
  SemanticPreparedUpserts prepared;
  prepared.index_version = encoder.index_version;
  if (!encoder.quantizers) return prepared;
  // Only vectors of the store's length are encoded; the others' upserts fail.
  std::vector<VectorView> views;
  views.reserve(items.size());
  for (const auto& item : items) {
    if (item.embedding.size() == encoder.dim) views.push_back(item.embedding.span());
  }
  IVFPQEncoded encoded = ivfpq_encode(*encoder.quantizers, views);
  // An item of another length keeps a zero code: its upsert fails before the code is filed.
  prepared.codes.codes = PQCodes(items.size(), encoded.codes.width());
  prepared.codes.cells.resize(items.size(), 0);
  for (size_t i = 0, next = 0; i < items.size(); ++i) {
    if (items[i].embedding.size() != encoder.dim) continue;
    std::ranges::copy(encoded.codes[next], prepared.codes.codes.mutable_code(i).begin());
    prepared.codes.cells[i] = encoded.cells[next];
    ++next;
  }
  prepared.encoded = true;
  return prepared;
}

Status SemanticStore::semantic_apply_upserts(std::span<const BulkItem> items, SemanticPreparedUpserts&& prepared,
                                             std::vector<MemoryId>* failed) {
  // The batch's codes are filed only when they come from the present index;
  // otherwise (a training swapped in since the encoder was taken) the
  // appended vectors are encoded here, as encode_deferred does without codes.
  const bool current = prepared.encoded && prepared.index_version == index_version_ && state_.trained &&
                       prepared.codes.codes.size() == items.size();
  Status first_failure;
  defer_codes_ = true;
  for (size_t i = 0; i < items.size(); ++i) {
    const BulkItem& item = items[i];
    Status s = put_entry(item.id, item.embedding.span(), &item.embedding, item.metadata, item.payload,
                         /*replace=*/true);
    if (s.ok() && current) {
      deferred_codes_.codes.push_back(prepared.codes.codes[i]);
      deferred_codes_.cells.push_back(prepared.codes.cells[i]);
    }
    if (!s.ok() && failed != nullptr && item.embedding.size() == dim_) failed->push_back(item.id);
    if (!s.ok() && first_failure.ok()) first_failure = std::move(s);
  }
  defer_codes_ = false;
  encode_deferred();
  train_if_due();
  return first_failure;
}

std::vector<std::pair<uint64_t, float>> SemanticStore::candidates(std::span<const float> query, size_t k, size_t n,
                                                                  const Restriction* only) const {
  std::vector<std::pair<uint64_t, float>> out;
  auto kept = [&](uint64_t position) {
    if (position >= state_.ids.size()) return false;
    return only->allows(state_.ids[position]);
  };
  // Stable: equal distances keep position order; NaN sorts after every number.
  auto rank = [&] {
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return nan_last_less(a.second, b.second); });
    if (out.size() > n) out.resize(n);
  };
  // A short list of memories (an exact restriction names them in `ids`, with
  // no set): each is measured exactly, no index needed, trained or not.
  const bool listed = only != nullptr && only->exact && !only->allows;
  std::vector<uint64_t> listed_positions;
  if (listed) {
    listed_positions.reserve(only->ids.size());
    for (const MemoryId& id : only->ids) {
      if (auto first = first_position_.find(id); first != first_position_.end()) listed_positions.push_back(first->second);
    }
    std::sort(listed_positions.begin(), listed_positions.end());
    listed_positions.erase(std::unique(listed_positions.begin(), listed_positions.end()), listed_positions.end());
  }
  if (state_.trained && !state_.vectors.empty()) {
    std::vector<uint64_t> positions;
    if (listed) {
      positions = std::move(listed_positions);
    } else {
      // The index's best candidates by approximate distance, re-ranked below
      // by their exact distance: 8-byte codes rank close neighbours too
      // coarsely. Four times the n candidates the search keeps (at least 64).
      const size_t wanted = std::max(n > SIZE_MAX / 4 ? SIZE_MAX : 4 * n, kSemanticRerankMin);
      std::vector<IVFPQHit> hits;
      if (only == nullptr) {
        hits = ivfpq_search(state_.index, scan_, query, wanted);
      } else {
        const std::function<bool(uint64_t)> keep = kept;
        hits = ivfpq_search(state_.index, scan_, query, wanted, &keep);
      }
      positions.reserve(hits.size());
      for (const IVFPQHit& h : hits) {
        if (h.position < state_.ids.size()) positions.push_back(h.position);
      }
      std::sort(positions.begin(), positions.end());
    }
    out.reserve(positions.size());
    for (uint64_t p : positions) out.emplace_back(p, l2(state_.vectors[p].span(), query));
    rank();
    return out;
  }
  if (listed) {
    for (uint64_t p : listed_positions) out.emplace_back(p, cosine_distance(state_.vectors[p], query));
  } else {
    out.reserve(state_.vectors.size());
    for (size_t i = 0; i < state_.vectors.size(); ++i) {
      if (only == nullptr || kept(i)) out.emplace_back(i, cosine_distance(state_.vectors[i], query));
    }
  }
  rank();
  return out;
}

std::vector<SemanticHit> SemanticStore::semantic_search(std::span<const float> query, size_t k,
                                                        const SemanticFilters& filters,
                                                        const Restriction* only) const {
  std::vector<SemanticHit> hits;
  if (k == 0) return hits;
  const size_t pool = k > std::numeric_limits<size_t>::max() / 3 ? std::numeric_limits<size_t>::max() : 3 * k;
  for (const auto& [position, distance] : candidates(query, k, pool, only)) {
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
  size_t stored = 0;
  for (const MemoryId& id : ids) {
    // The index entry goes first: a failure leaves this id and the rest stored.
    auto removed = payloads_.remove(id);
    if (!removed.ok()) return fail(std::move(removed).error());
    if (remove_id(id) > 0) ++stored;
  }
  return stored;
}

size_t SemanticStore::semantic_prune_weak(int64_t cutoff) {
  size_t dropped = 0;
  // From the highest position down, so an entry moved into a freed position
  // has already been judged.
  for (size_t i = state_.ids.size(); i-- > 0;) {
    const MemoryMetadata& m = state_.metadata[i];
    if (!(m.salience < kSemanticPruneSalience && m.created_at < cutoff)) continue;
    if (dropped == 0) encode_deferred();
    remove_position(i);
    ++dropped;
  }
  // An id may have lost some of its positions and kept others.
  if (dropped > 0) reindex_positions();
  return dropped;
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
  auto length = payloads_.size();
  if (!length.ok()) return fail(std::move(length).error());
  state_.payload_log_bytes = *length;
  auto written = write_semantic_state(path_of(kSemanticStateFile), state_);
  if (!written.ok()) return fail(std::move(written).error());
  files_replaced(*written);
  return {};
}

Status SemanticStore::stamp_watermark(const WalPosition& watermark) {
  Status s = check_available();
  if (s.ok()) s = payloads_.sync();
  if (!s.ok()) return s;
  auto length = payloads_.size();
  if (!length.ok()) return fail(std::move(length).error());
  state_.watermark = watermark;
  state_.payload_log_bytes = *length;
  return {};
}

Status SemanticStore::semantic_check_payloads() const {
  Status s = check_available();
  if (!s.ok()) return s;
  auto length = payloads_.size();
  if (!length.ok()) return fail(std::move(length).error());
  if (*length < state_.payload_log_bytes) {
    return fail(std::string(kSemanticPayloadFile) + " is " + std::to_string(*length) + " bytes, shorter than the " +
                std::to_string(state_.payload_log_bytes) + " it had when the state was saved");
  }
  // A sample spread over the entries: a replaced or emptied index, or a
  // payload file that is not the one the state was saved with, shows in any
  // of them. An id stored twice is left out (its index names one of its
  // contents), as are entries saved without content. An entry the index no
  // longer names was forgotten after the state was saved (the log's tail
  // removes it again), unless the index names none of the sample: then it
  // is not the index the state was saved with.
  if (duplicates_ > 0) return {};
  constexpr size_t kSample = 32;
  const size_t n = state_.ids.size();
  std::optional<MemoryId> unnamed;
  bool named = false;
  for (size_t p = 0; p < n; p += std::max<size_t>(1, n / kSample)) {
    const uint64_t want = state_.metadata[p].payload_len;
    if (want == 0) continue;
    const MemoryId& id = state_.ids[p];
    auto content = payloads_.read(id, key_);
    if (!content.ok()) return fail("the content of memory " + id.to_string() + " does not read: " + content.error());
    if (!content->has_value()) {
      unnamed = id;
      continue;
    }
    named = true;
    if ((*content)->size() != want) {
      return fail("the content of memory " + id.to_string() + " is " + std::to_string((*content)->size()) +
                  " bytes, the state says " + std::to_string(want));
    }
  }
  if (unnamed && !named) return fail("the payload index has no entry for memory " + unnamed->to_string());
  return {};
}

bool SemanticStore::semantic_holds(const MemoryId& id, std::span<const float> embedding,
                                   const MemoryMetadata& metadata, ByteView payload) const {
  auto first = first_position_.find(id);
  if (first == first_position_.end()) return false;
  const size_t p = first->second;
  if (duplicates_ > 0 && std::find(state_.ids.begin() + static_cast<ptrdiff_t>(p) + 1, state_.ids.end(), id) !=
                             state_.ids.end()) {
    return false;
  }
  const SharedEmbedding& held = state_.vectors[p];
  if (!(state_.metadata[p] == metadata) || held.size() != embedding.size() ||
      std::memcmp(held.data(), embedding.data(), embedding.size_bytes()) != 0) {
    return false;
  }
  auto content = payloads_.read(id, key_);
  if (!content.ok()) return false;
  if (payload.empty()) return !content->has_value();
  return content->has_value() && std::equal((*content)->begin(), (*content)->end(), payload.begin(), payload.end());
}

void SemanticStore::semantic_share_vectors(const std::function<const SharedEmbedding*(const MemoryId&)>& lookup) {
  // The values stay as they are, so codes, positions and a training job's
  // copy stay right.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, state_.ids.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t p = r.begin(); p != r.end(); ++p) {
      SharedEmbedding& held = state_.vectors[p];
      const SharedEmbedding* other = lookup(state_.ids[p]);
      if (other != nullptr && !other->shares_with(held) && *other == held) held = *other;
    }
  });
}

bool SemanticStore::semantic_adjust_salience(const MemoryId& id, float delta) {
  auto first = first_position_.find(id);
  if (first == first_position_.end()) return false;
  float& salience = state_.metadata[first->second].salience;
  const float moved = std::clamp(salience + delta, 0.0f, 1.0f);
  entry_changing(first->second);
  if (recording()) {
    SemanticChange change;
    change.kind = SemanticChange::Kind::kSalience;
    change.position = first->second;
    change.salience = moved;
    log_change(std::move(change));
  }
  salience = moved;
  return true;
}

}  // namespace brain_core
