#include "episodic/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include "config/config.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/phase_times.hpp"

namespace brain_core {

namespace {

// The entry list is saved whenever the entry count reaches a multiple of this.
constexpr size_t kIndexSaveEvery = 32;
// Below this many slots the data file never grows.
constexpr uint32_t kMinSlotsToGrow = 32;
// From this many entries on, the lookups of a whole list are built side by
// side (below it a task costs more than it saves).
constexpr size_t kSideBySideEntries = 4096;

uint64_t saturating_triple(size_t k) {
  return k > std::numeric_limits<size_t>::max() / 3 ? std::numeric_limits<size_t>::max() : k * 3;
}

void erase_key_id(std::unordered_multimap<uint64_t, MemoryId>& m, const MemoryId& id) {
  auto range = m.equal_range(episodic_key(id));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == id) {
      m.erase(it);
      return;
    }
  }
}

// The recency order of entry positions: greatest access time first, equal
// times in entry order.
bool episodic_accessed_later(const std::vector<EpisodicIndexEntry>& entries, size_t a, size_t b) {
  if (entries[a].last_accessed != entries[b].last_accessed) return entries[a].last_accessed > entries[b].last_accessed;
  return a < b;
}

}  // namespace

uint64_t episodic_key(const MemoryId& id) { return load_be64(id.bytes.data() + 8); }

EpisodicOptions episodic_options(const BrainConfig& config, std::shared_ptr<Clock> clock) {
  return EpisodicOptions{config.embedding_dim, config.episodic_autogrow, std::move(clock)};
}

EpisodicStore::EpisodicStore(MappedFile map, EpisodicVectorIndex index, uint32_t slot_size)
    : map_(std::move(map)), index_(std::move(index)), slot_size_(slot_size) {}

int64_t EpisodicStore::now_micros() const { return std::max<int64_t>(clock_->now_micros(), 0); }

void EpisodicStore::set_entries(std::vector<EpisodicIndexEntry> entries, uint32_t slot_count, uint32_t next_slot) {
  entries_tracked_ = false;
  changed_entries_.clear();
  positions_.clear();
  positions_.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) positions_[entries[i].memory_id] = i;
  // An id listed twice keeps only its last entry: the earlier one could
  // never be found or removed by its id.
  if (positions_.size() != entries.size()) {
    std::vector<EpisodicIndexEntry> unique;
    unique.reserve(positions_.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (positions_[entries[i].memory_id] == i) unique.push_back(entries[i]);
    }
    entries = std::move(unique);
    for (size_t i = 0; i < entries.size(); ++i) positions_[entries[i].memory_id] = i;
  }
  entries_ = std::move(entries);
  // The key lookup and the slot table read the list only: side by side.
  auto keys = [&] {
    ids_by_key_.clear();
    ids_by_key_.reserve(entries_.size());
    for (const EpisodicIndexEntry& e : entries_) ids_by_key_.emplace(episodic_key(e.memory_id), e.memory_id);
  };
  auto slots = [&] { slots_.reset(slot_count, next_slot, entries_); };
  if (entries_.size() < kSideBySideEntries) {
    keys();
    slots();
  } else {
    tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(keys, slots); });
  }
}

void EpisodicStore::append_entry(const EpisodicIndexEntry& e) {
  positions_[e.memory_id] = entries_.size();
  ids_by_key_.emplace(episodic_key(e.memory_id), e.memory_id);
  note_entry_changed(entries_.size());
  entries_.push_back(e);
}

void EpisodicStore::swap_remove_entry(size_t pos) {
  const MemoryId id = entries_[pos].memory_id;
  erase_key_id(ids_by_key_, id);
  positions_.erase(id);
  if (pos + 1 != entries_.size()) {
    entries_[pos] = entries_.back();
    positions_[entries_[pos].memory_id] = pos;
    note_entry_changed(pos);
  }
  entries_.pop_back();
}

void EpisodicStore::erase_entry_keep_order(size_t pos) {
  const MemoryId id = entries_[pos].memory_id;
  erase_key_id(ids_by_key_, id);
  positions_.erase(id);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(pos));
  for (size_t i = pos; i < entries_.size(); ++i) {
    positions_[entries_[i].memory_id] = i;
    note_entry_changed(i);
  }
}

std::optional<size_t> EpisodicStore::first_entry_with_key(uint64_t key) const {
  std::optional<size_t> best;
  auto range = ids_by_key_.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    size_t pos = positions_.at(it->second);
    if (!best || pos < *best) best = pos;
  }
  return best;
}

void EpisodicStore::unindex_embedding(uint64_t key) {
  if (ids_by_key_.count(key) != 0) return;
  if (deferred_vectors_) deferred_vectors_->erase(key);
  vectors_unsaved_ = true;
  auto alone = index_alone();
  index_.remove(key);
}

Status EpisodicStore::index_embedding(const EpisodicBulkItem& item) {
  const uint64_t key = episodic_key(item.memory_id);
  vectors_unsaved_ = true;
  if (deferred_vectors_) {
    deferred_vectors_->insert_or_assign(key, EpisodicVectorIndex::Item{key, item.embedding, item.shared});
    return {};
  }
  // Adding under a present key replaces its vector, so no removal comes
  // first. Alone: the add may grow the graph.
  auto alone = index_alone();
  return item.shared.empty() ? index_.add(key, item.embedding) : index_.add_shared(key, item.shared);
}

std::vector<MemoryId> EpisodicStore::episodic_recent_ids(size_t k) const {
  std::vector<size_t> order(entries_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  k = std::min(k, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(k), order.end(),
                    [&](size_t a, size_t b) { return episodic_accessed_later(entries_, a, b); });
  std::vector<MemoryId> ids;
  ids.reserve(k);
  for (size_t i = 0; i < k; ++i) ids.push_back(entries_[order[i]].memory_id);
  return ids;
}

std::vector<size_t> EpisodicStore::recent_positions(size_t k, const EpisodicRestriction* only) const {
  std::vector<size_t> out;
  if (only == nullptr) {
    for (const MemoryId& id : episodic_recent_ids(k)) out.push_back(positions_.at(id));
    return out;
  }
  if (only->exact) {
    for (const MemoryId& id : only->ids) {
      if (auto it = positions_.find(id); it != positions_.end()) out.push_back(it->second);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  } else {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (only->keys->contains(episodic_key(entries_[i].memory_id))) out.push_back(i);
    }
  }
  const size_t keep = std::min(k, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<ptrdiff_t>(keep), out.end(),
                    [&](size_t a, size_t b) { return episodic_accessed_later(entries_, a, b); });
  out.resize(keep);
  return out;
}

Status EpisodicStore::episodic_grow_file() {
  const uint64_t count = slots_.slot_count();
  if (count * 2 > std::numeric_limits<uint32_t>::max()) {
    return fail("episodic data file cannot grow beyond " + std::to_string(count) + " slots");
  }
  const auto new_count = static_cast<uint32_t>(count * 2);
  auto file = File::open(data_path_, O_RDWR);
  if (!file.ok()) return fail(std::move(file).error());
  Status allocated = allocate_file_length(*file, episodic_file_length(slot_size_, new_count));
  if (!allocated.ok()) return allocated;
  // The new mapping shows the same file, so the old bytes are already there.
  auto grown = MappedFile::map(std::move(*file));
  if (!grown.ok()) return fail(std::move(grown).error());
  episodic_set_slot_count(*grown, new_count);
  episodic_set_used(*grown, slots_.next_slot());
  Status flushed = grown->flush();
  if (!flushed.ok()) return flushed;
  map_ = std::move(*grown);
  unflushed_begin_ = unflushed_end_ = 0;
  slots_.grow(new_count);
  return {};
}

Result<uint32_t> EpisodicStore::choose_slot() {
  if (entries_.size() < slots_.slot_count()) {
    auto pick = slots_.pick();
    if (!pick && slots_.has_pending()) {
      // Every abandoned slot is still named by the saved entry list: save it
      // so they can be reused. Without the store's own saves the owner's log
      // holds what abandoned them.
      if (saves_side_files_) {
        Status saved = save_episodic_index(*this);
        if (!saved.ok()) return fail(std::move(saved).error());
      } else {
        slots_.mark_saved();
      }
      pick = slots_.pick();
    }
    if (!pick) return fail("slot out of bounds");
    if (pick->fresh) {
      episodic_set_used(map_, slots_.next_slot());
      note_written(EPISODIC_USED_OFFSET, 4);
      // An owner whose log holds every change syncs the file when its
      // snapshot needs it; a flush here would write the header page again at
      // every store.
      if (batching_) {
        batch_flush_due_ = saves_side_files_;
      } else if (!refilling_ && saves_side_files_) {
        Status flushed = flush_written();
        if (!flushed.ok()) return fail(std::move(flushed).error());
      }
    }
    return pick->slot;
  }
  if (entries_.empty()) return fail("no entries to evict");
  // The least recently accessed entry gives way; the earliest of equals.
  size_t victim = 0;
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].last_accessed < entries_[victim].last_accessed) victim = i;
  }
  const EpisodicIndexEntry gone = entries_[victim];
  erase_entry_keep_order(victim);
  slots_.release(gone.slot);
  unindex_embedding(episodic_key(gone.memory_id));
  // The saved entry list may still name the victim in its slot: save the
  // list before the slot takes other bytes, as the free-slot path does, so a
  // crash never pairs the victim's id with another memory's bytes. A refill
  // saves once at its end; a crash before that is refilled again at the next
  // start. Without the store's own saves, its owner refills it from the
  // log at every start (a snapshot cannot follow an evicting store).
  if (!refilling_ && saves_side_files_) {
    Status saved = save_episodic_index(*this);
    if (!saved.ok()) return fail(std::move(saved).error());
  }
  return gone.slot;
}

Result<EpisodicStore> EpisodicStore::open_with(const std::filesystem::path& data_path,
                                               const std::filesystem::path& idx_path,
                                               const std::filesystem::path& hnsw_path, const EpisodicOptions& options,
                                               uint64_t mmap_size, std::optional<uint32_t> slot_size_opt,
                                               std::optional<EpisodicLoadedParts> parts) {
  const uint32_t slot_size = slot_size_opt.value_or(EPISODIC_DEFAULT_SLOT_SIZE);
  if (slot_size < EPISODIC_MIN_SLOT_SIZE) {
    return fail("episodic slot size " + std::to_string(slot_size) + " is below " +
                std::to_string(EPISODIC_MIN_SLOT_SIZE));
  }
  if (options.embedding_dim == 0) return fail("episodic embedding dimension must be above 0");
  std::filesystem::path parent = data_path.parent_path();
  Status dir = ensure_dir(parent.empty() ? std::filesystem::path(".") : parent);
  if (!dir.ok()) return fail(std::move(dir).error());

  const uint64_t length = std::max<uint64_t>(mmap_size, uint64_t{slot_size} + EPISODIC_HEADER_SIZE);
  auto map = MappedFile::open(data_path, O_RDWR | O_CREAT, length);
  if (!map.ok()) return fail(std::move(map).error());
  auto header = episodic_header(*map, slot_size, episodic_candidate_slot_count(length, slot_size));
  if (!header.ok()) return fail(std::move(header).error());

  if (!parts) {
    EpisodicOpenTimes times;
    auto t = std::chrono::steady_clock::now();
    auto entries = load_episodic_index(idx_path);
    if (!entries.ok()) return fail(std::move(entries).error());
    times.entry_list_ms = millis_since(t);
    std::error_code ec;
    times.entry_list_bytes = std::filesystem::file_size(idx_path, ec);
    if (ec) times.entry_list_bytes = 0;
    struct stat st;
    auto index = ::stat(hnsw_path.c_str(), &st) == 0
                     ? EpisodicVectorIndex::load(hnsw_path, options.embedding_dim, &times.index)
                     : EpisodicVectorIndex::create(options.embedding_dim);
    if (!index.ok()) return fail(std::move(index).error());
    parts.emplace(EpisodicLoadedParts{std::move(*entries), std::move(*index), times});
  }
  std::vector<EpisodicIndexEntry> entries = std::move(parts->entries);
  EpisodicOpenTimes times = parts->times;

  const auto t_maps = std::chrono::steady_clock::now();
  EpisodicStore store(std::move(*map), std::move(parts->index), header->slot_size);
  store.data_path_ = data_path;
  store.idx_path_ = idx_path;
  store.hnsw_path_ = hnsw_path;
  store.embedding_dim_ = options.embedding_dim;
  store.autogrow_ = options.autogrow;
  store.saves_side_files_ = options.saves_side_files;
  store.clock_ = options.clock ? options.clock : system_clock();
  store.set_entries(std::move(entries), header->slot_count, header->used);
  times.entry_maps_ms = millis_since(t_maps);
  store.open_times_ = times;
  return store;
}

Result<EpisodicStore> open_episodic_store(const std::filesystem::path& data_path,
                                          const std::filesystem::path& idx_path,
                                          const std::filesystem::path& hnsw_path, const EpisodicOptions& options,
                                          uint64_t mmap_size, std::optional<uint32_t> slot_size) {
  return EpisodicStore::open_with(data_path, idx_path, hnsw_path, options, mmap_size, slot_size, std::nullopt);
}

Result<EpisodicStore> open_episodic_store(const std::filesystem::path& data_path,
                                          const std::filesystem::path& idx_path,
                                          const std::filesystem::path& hnsw_path, const EpisodicOptions& options,
                                          uint64_t mmap_size, EpisodicLoadedParts parts) {
  const size_t listed = parts.entries.size();
  auto store = EpisodicStore::open_with(data_path, idx_path, hnsw_path, options, mmap_size, std::nullopt, std::move(parts));
  // The parts are the written state, unless an id listed twice changed the
  // list's positions.
  if (store.ok() && store->entries_.size() == listed) store->track_changes_from_now();
  return store;
}

bool EpisodicStore::evicts_when_full() const { return !autogrow_ || slots_.slot_count() < kMinSlotsToGrow; }

bool episodic_takes(const EpisodicStore& s, size_t embedding_size, size_t payload_size) {
  return embedding_size == s.embedding_dim_ && payload_size <= s.max_payload();
}

Status EpisodicStore::place(const MemoryId& memory_id, float emotion_score, size_t embedding_size,
                            ByteView payload) {
  if (embedding_size != embedding_dim_) {
    return fail("embedding dimension mismatch (got " + std::to_string(embedding_size) + ", expected " +
                std::to_string(embedding_dim_) + ")");
  }
  if (autogrow_ && slots_.slot_count() >= kMinSlotsToGrow && entries_.size() + 1 >= slots_.slot_count()) {
    Status grown = episodic_grow_file();
    if (!grown.ok()) return grown;
  }
  const uint64_t max_payload = this->max_payload();
  if (payload.size() > max_payload) {
    return fail("payload too large for slot (" + std::to_string(payload.size()) + " > " +
                std::to_string(max_payload) + ")");
  }
  auto slot = choose_slot();
  if (!slot.ok()) return fail(std::move(slot).error());
  if (!episodic_slot_fits(map_, *slot, slot_size_, max_payload)) return fail("slot out of bounds");
  episodic_write_slot(map_, *slot, slot_size_, payload);
  note_written(EPISODIC_HEADER_SIZE + uint64_t{*slot} * slot_size_, 4 + payload.size());
  entries_unsaved_ = true;

  EpisodicIndexEntry entry{memory_id, *slot, static_cast<uint32_t>(payload.size()), emotion_score, now_micros()};
  auto it = positions_.find(memory_id);
  if (it != positions_.end()) {
    // The id moves to the new slot; its former slot is abandoned.
    slots_.release(entries_[it->second].slot);
    entries_[it->second] = entry;
    note_entry_changed(it->second);
  } else {
    append_entry(entry);
  }
  slots_.take(*slot);
  return {};
}

void EpisodicStore::note_written(uint64_t offset, uint64_t length) {
  if (unflushed_begin_ == unflushed_end_) {
    unflushed_begin_ = offset;
    unflushed_end_ = offset + length;
  } else {
    unflushed_begin_ = std::min(unflushed_begin_, offset);
    unflushed_end_ = std::max(unflushed_end_, offset + length);
  }
}

Status EpisodicStore::flush_written() {
  if (unflushed_begin_ == unflushed_end_) return {};
  Status flushed = map_.flush_range(unflushed_begin_, unflushed_end_ - unflushed_begin_);
  if (flushed.ok()) unflushed_begin_ = unflushed_end_ = 0;
  return flushed;
}

Status EpisodicStore::after_insert() {
  if (refilling_ || !saves_side_files_ || entries_.size() % kIndexSaveEvery != 0) return {};
  if (batching_) {
    batch_save_due_ = true;
    return {};
  }
  return save_episodic_index(*this);
}

Status episodic_insert_item(EpisodicStore& s, const EpisodicBulkItem& item) {
  Status placed = s.place(item.memory_id, item.emotion_score, item.floats().size(), item.payload);
  if (!placed.ok()) return placed;
  Status indexed = s.index_embedding(item);
  if (!indexed.ok()) return indexed;
  return s.after_insert();
}

Status episodic_insert(EpisodicStore& s, const MemoryId& memory_id, float emotion_score,
                       std::span<const float> embedding, ByteView payload) {
  return episodic_insert_item(s, EpisodicBulkItem{memory_id, emotion_score, embedding, payload});
}

Status episodic_insert_shared(EpisodicStore& s, const MemoryId& memory_id, float emotion_score,
                              const SharedEmbedding& embedding, ByteView payload) {
  return episodic_insert_item(s, EpisodicBulkItem{memory_id, emotion_score, {}, payload, embedding});
}

void EpisodicStore::sweep_indexed_placements() {
  std::erase_if(placements_in_flight_, [this](const PlacementInFlight& p) {
    if (!p.indexed->load(std::memory_order_acquire)) return false;
    for (uint64_t key : p.keys) {
      auto it = keys_in_flight_.find(key);
      if (--it->second == 0) keys_in_flight_.erase(it);
    }
    return true;
  });
}

EpisodicPlacementsInFlight episodic_placements_in_flight(EpisodicStore& s) {
  s.sweep_indexed_placements();
  EpisodicPlacementsInFlight out;
  out.flags_.reserve(s.placements_in_flight_.size());
  for (const EpisodicStore::PlacementInFlight& p : s.placements_in_flight_) out.flags_.push_back(p.indexed);
  return out;
}

void EpisodicPlacementsInFlight::wait() const {
  for (const auto& flag : flags_) flag->wait(false, std::memory_order_acquire);
}

void episodic_begin_batch(EpisodicStore& s) {
  s.batching_ = true;
  s.batch_flush_due_ = s.batch_save_due_ = false;
}

Status episodic_end_batch(EpisodicStore& s) {
  s.batching_ = false;
  const bool flush = std::exchange(s.batch_flush_due_, false);
  if (std::exchange(s.batch_save_due_, false)) return save_episodic_index(s);  // flushes the mapping first
  if (flush) return s.flush_written();
  return {};
}

EpisodicPlaced episodic_place_many(EpisodicStore& s, std::span<const EpisodicBulkItem> items) {
  EpisodicPlaced placed;
  s.deferred_vectors_.emplace();
  s.deferred_vectors_->reserve(items.size());
  placed.placed_ids_.reserve(items.size());
  for (const EpisodicBulkItem& item : items) {
    Status inserted = episodic_insert_item(s, item);
    if (inserted.ok()) {
      placed.placed_ids_.push_back(item.memory_id);
      continue;
    }
    if (episodic_takes(s, item.floats().size(), item.payload.size())) placed.failed.push_back(item.memory_id);
    if (placed.placement.ok()) placed.placement = std::move(inserted);
  }
  std::vector<EpisodicVectorIndex::Item> vectors;
  vectors.reserve(s.deferred_vectors_->size());
  for (auto& [key, vector] : *s.deferred_vectors_) vectors.push_back(std::move(vector));
  s.deferred_vectors_.reset();
  s.sweep_indexed_placements();
  const bool key_in_flight = std::any_of(vectors.begin(), vectors.end(), [&](const EpisodicVectorIndex::Item& v) {
    return s.keys_in_flight_.contains(v.key);
  });
  // A key the graph already holds gets its new vector only with the index
  // held alone (an element's floats' address must not change beside reads).
  // So do vectors while a change scan passes over the graph: they would
  // change it under the scan.
  const bool scanned = !vectors.empty() && s.scanning_->load() > 0;
  if (key_in_flight || scanned || vectors.size() > s.graph_room_ || s.index_.holds_any(vectors)) {
    // Alone: every placement still indexing ends first, so the graph grows
    // under nobody's inserts and no key is added twice at once.
    auto alone = s.index_alone();
    s.sweep_indexed_placements();
    Status room = s.index_.make_room(vectors);
    if (!room.ok()) {
      if (placed.placement.ok()) placed.placement = std::move(room);
      vectors.clear();
      placed.failed.insert(placed.failed.end(), placed.placed_ids_.begin(), placed.placed_ids_.end());
      placed.placed_ids_.clear();
    }
    // Every key counted as new: an upper bound of what the graph takes.
    const size_t free = s.index_.capacity() - std::min(s.index_.capacity(), s.index_.stored());
    s.graph_room_ = free - std::min(free, vectors.size());
  } else {
    s.graph_room_ -= vectors.size();
  }
  if (!vectors.empty()) {
    ++s.graph_holds_;
    EpisodicStore::PlacementInFlight flight{{}, std::make_shared<std::atomic<bool>>(false)};
    flight.keys.reserve(vectors.size());
    for (const EpisodicVectorIndex::Item& v : vectors) {
      flight.keys.push_back(v.key);
      ++s.keys_in_flight_[v.key];
    }
    placed.indexed_ = flight.indexed;
    s.placements_in_flight_.push_back(std::move(flight));
  }
  // Taken while the owner's lock is still held, so nothing that needs the
  // graph alone gets in between.
  placed.hold_ = std::shared_lock<EpisodicIndexGate>(*s.index_gate_);
  placed.index_ = &s.index_;
  placed.vectors_ = std::move(vectors);
  return placed;
}

Status episodic_index_placed(EpisodicPlaced placed, const std::function<void()>& on_indexed,
                             std::vector<MemoryId>* failed) {
  Status indexed = placed.vectors_.empty() ? Status{} : placed.index_->add_in_room(placed.vectors_, on_indexed);
  if (failed != nullptr) {
    failed->insert(failed->end(), placed.failed.begin(), placed.failed.end());
    if (!indexed.ok()) failed->insert(failed->end(), placed.placed_ids_.begin(), placed.placed_ids_.end());
  }
  if (!placed.placement.ok()) return placed.placement;
  return indexed;
}

Status episodic_insert_many(EpisodicStore& s, std::span<const EpisodicBulkItem> items,
                            const std::function<void()>& on_indexed) {
  return episodic_index_placed(episodic_place_many(s, items), on_indexed);
}

void episodic_begin_refill(EpisodicStore& s) { s.refilling_ = true; }

Status episodic_end_refill(EpisodicStore& s) {
  s.refilling_ = false;
  // Runs cut by forgets grew the graph's room by doubling; the entry list
  // grew by doubling too.
  {
    auto alone = s.index_alone();
    if (Status shrunk = s.index_.shrink_to_fit(); !shrunk.ok()) return shrunk;
  }
  s.entries_.shrink_to_fit();
  // An owner that turns the store's own saves off writes its snapshot of the
  // refilled store next: saving both files here would write the whole index
  // twice, and hold it alone while the first copy is written.
  if (!s.saves_side_files_) return s.flush_written();
  Status saved = save_episodic_index(s);  // flushes the mapping first
  if (!saved.ok()) return saved;
  return save_episodic_vector_index(s);
}

EpisodicSearch::EpisodicSearch(std::span<const float> query, size_t k, std::optional<float> min_emotion,
                               const EpisodicRestriction* only)
    : query_(query), k_(k), min_emotion_(min_emotion), only_(only) {
  if (only_ == nullptr || !only_->exact) return;
  measured_.reserve(only_->ids.size());
  for (const MemoryId& id : only_->ids) measured_.push_back(episodic_key(id));
}

void EpisodicSearch::walk() {
  const size_t count = saturating_triple(k_);
  if (only_ == nullptr) {
    found_ = index_->search(query_, count);
  } else if (only_->exact) {
    // Keys the index does not hold are passed over by the index itself.
    found_ = index_->nearest_among(query_, measured_, count);
  } else {
    taken_.clear();
    found_ = index_->search(query_, count, [this](uint64_t key) {
      if (!only_->keys->contains(key) || left_out_keys_.contains(key)) return false;
      taken_.push_back(key);
      return true;
    });
  }
  hold_.unlock();
  index_ = nullptr;
  checked_ = left_out_ = next_ = 0;
  hits_.clear();
}

EpisodicStep episodic_search_begin(EpisodicStore& s, EpisodicSearch& search) {
  if (search.query_.size() != s.embedding_dim_) {
    search.outcome_ = fail("query embedding dimension mismatch (got " + std::to_string(search.query_.size()) +
                           ", expected " + std::to_string(s.embedding_dim_) + ")");
    return EpisodicStep::kDone;
  }
  if (search.k_ == 0) return EpisodicStep::kDone;
  // Taken under the owner's lock, as a placement's is: whatever needs the
  // graph alone holds that lock while it waits, so no walk starts meanwhile.
  search.hold_ = std::shared_lock<EpisodicIndexGate>(*s.index_gate_);
  search.index_ = &s.index_;
  return EpisodicStep::kWalk;
}

EpisodicStep episodic_search_finish(EpisodicStore& s, EpisodicSearch& search,
                                    const std::function<bool()>& someone_waits) {
  // Keys handled in a hold before a waiter is looked for: two searches that
  // wait for each other still get on.
  constexpr size_t kKeysPerLook = 32;
  size_t handled = 0;
  auto give_way = [&] { return ++handled % kKeysPerLook == 0 && someone_waits && someone_waits(); };
  const EpisodicRestriction* only = search.only_;
  const size_t k = search.k_;
  if (!search.found_.ok()) {
    search.outcome_ = fail(std::move(search.found_).error());
    return EpisodicStep::kDone;
  }
  // 1. A walk among keys: each key it took names a memory.
  if (only != nullptr && !only->exact) {
    while (search.checked_ < search.taken_.size()) {
      const uint64_t key = search.taken_[search.checked_++];
      if (!s.first_entry_with_key(key)) search.left_out_ += search.left_out_keys_.insert(key).second ? 1 : 0;
      if (give_way()) return EpisodicStep::kMore;
    }
    if (search.left_out_ != 0) {
      search.hold_ = std::shared_lock<EpisodicIndexGate>(*s.index_gate_);
      search.index_ = &s.index_;
      return EpisodicStep::kWalk;
    }
  }

  // Takes the entry at `pos` as a hit unless it scores below the minimum.
  auto take = [&](size_t pos) -> Status {
    EpisodicIndexEntry& e = s.entries_[pos];
    // A NaN on either side never passes an entry over.
    if (search.min_emotion_ && *search.min_emotion_ > e.emotion_score) return {};
    if (!episodic_slot_fits(s.map_, e.slot, s.slot_size_, e.len)) return fail("slot out of bounds");
    search.hits_.push_back(EpisodicHit{episodic_read_slot(s.map_, e.slot, s.slot_size_, e.len), e.memory_id});
    // Not a change a delta piece carries: access times are not logged, and
    // a search alone never makes a tier be written.
    e.last_accessed = s.now_micros();
    return {};
  };
  auto failed = [&](Status status) {
    search.hits_.clear();
    search.outcome_ = fail(std::move(status).error());
    return EpisodicStep::kDone;
  };

  // 2. The keys found, nearest first, until k hits. Keys of evicted or
  // removed memories name no entry; exactly measured keys are the listed
  // ids' own (two ids sharing a key aside, which the caller's record check
  // catches).
  const std::vector<uint64_t>& keys = *search.found_;
  while (search.next_ < keys.size() && search.hits_.size() < k) {
    const uint64_t key = keys[search.next_++];
    if (auto pos = s.first_entry_with_key(key)) {
      if (Status taken = take(*pos); !taken.ok()) return failed(std::move(taken));
    }
    if (search.hits_.size() < k && give_way()) return EpisodicStep::kMore;
  }

  // 3. No hit: the most recently accessed entries.
  if (search.hits_.empty()) {
    for (size_t pos : s.recent_positions(k, only)) {
      if (Status taken = take(pos); !taken.ok()) return failed(std::move(taken));
      if (search.hits_.size() == k) break;
    }
  }
  search.outcome_ = std::move(search.hits_);
  search.hits_ = {};
  return EpisodicStep::kDone;
}

Result<std::vector<EpisodicHit>> episodic_search(EpisodicStore& s, std::span<const float> query, size_t k,
                                                 std::optional<float> min_emotion, const EpisodicRestriction* only) {
  EpisodicSearch search(query, k, min_emotion, only);
  EpisodicStep step = episodic_search_begin(s, search);
  while (step != EpisodicStep::kDone) {
    if (step == EpisodicStep::kWalk) search.walk();
    step = episodic_search_finish(s, search);
  }
  return search.outcome();
}

void EpisodicStore::drop_entry(size_t pos) {
  const MemoryId id = entries_[pos].memory_id;
  const uint32_t slot = entries_[pos].slot;
  swap_remove_entry(pos);
  slots_.release(slot);
  unindex_embedding(episodic_key(id));
  entries_unsaved_ = true;
}

Result<size_t> episodic_remove_many(EpisodicStore& s, std::span<const MemoryId> ids) {
  size_t removed = 0;
  for (const MemoryId& id : ids) {
    auto it = s.positions_.find(id);
    if (it == s.positions_.end()) continue;
    s.drop_entry(it->second);
    ++removed;
  }
  if (removed == 0 || s.refilling_ || !s.saves_side_files_) return removed;
  Status saved = save_episodic_index(s);
  if (!saved.ok()) return fail(std::move(saved).error());
  return removed;
}

Result<bool> episodic_remove(EpisodicStore& s, const MemoryId& memory_id) {
  auto it = s.positions_.find(memory_id);
  if (it == s.positions_.end()) return false;
  s.drop_entry(it->second);
  if (s.refilling_ || !s.saves_side_files_) return true;
  // The entry list is saved, so the memory stays gone after a crash. The
  // vector file is not: rewriting the whole graph under the lock every search
  // takes made each forget cost time in proportion to the store, and a key
  // the saved graph still holds names no entry, which a search passes over
  // (the file already trails the inserts since its last save).
  Status saved = save_episodic_index(s);
  if (!saved.ok()) return fail(std::move(saved).error());
  return true;
}

EpisodicVectorIndex::SharedRun episodic_share_vectors_from(
    EpisodicStore& s, size_t from, size_t count, const std::function<const SharedEmbedding*(const MemoryId&)>& held) {
  auto alone = s.index_alone();
  return s.index_.share_vectors_from(from, count, [&](uint64_t key) -> const SharedEmbedding* {
    // The index holds a key's vector of the entry that yields it first.
    auto pos = s.first_entry_with_key(key);
    return pos ? held(s.entries_[*pos].memory_id) : nullptr;
  });
}

Result<EpisodicVectorsPutBack> episodic_put_back_vectors(
    EpisodicStore& s, const std::function<SharedEmbedding(const MemoryId&)>& vector_of) {
  EpisodicVectorsPutBack out;
  auto alone = s.index_alone();
  std::vector<EpisodicVectorIndex::Item> items;
  std::vector<uint64_t> entry_keys(s.entries_.size());
  for (size_t i = 0; i < s.entries_.size(); ++i) entry_keys[i] = episodic_key(s.entries_[i].memory_id);
  boost::unordered_flat_set<uint64_t> keys;
  for (const size_t i : s.index_.lacking(entry_keys)) {
    const EpisodicIndexEntry& e = s.entries_[i];
    const uint64_t key = entry_keys[i];
    // Two ids of one key share the vector of the first entry.
    if (!keys.insert(key).second) continue;
    ++out.lacking;
    SharedEmbedding vector = vector_of(e.memory_id);
    if (vector.size() != s.embedding_dim_) continue;
    items.push_back(EpisodicVectorIndex::Item{key, {}, std::move(vector)});
  }
  if (items.empty()) return out;
  s.vectors_unsaved_ = true;
  if (Status added = s.index_.add_many(items); !added.ok()) return fail(std::move(added).error());
  out.put_back = items.size();
  return out;
}

Status save_episodic_index(EpisodicStore& s) {
  Status flushed = s.flush_written();
  if (!flushed.ok()) return flushed;
  Status written = write_file_atomic(s.idx_path_, encode_episodic_index(s.entries_));
  if (!written.ok()) return written;
  s.slots_.mark_saved();
  s.entries_unsaved_ = false;
  return {};
}

Status save_episodic_vector_index(EpisodicStore& s) {
  auto alone = s.index_alone();
  Status saved = s.index_.save(s.hnsw_path_);
  if (saved.ok()) s.vectors_unsaved_ = false;
  return saved;
}

void EpisodicStore::track_entries_from_now() {
  entries_tracked_ = true;
  changed_entries_.clear();
  written_entry_count_ = entries_.size();
}

void EpisodicStore::track_changes_from_now() {
  track_entries_from_now();
  index_.track_changes_from_now();
}

bool episodic_tracks_changes(const EpisodicStore& s) { return s.entries_tracked_ && s.index_.tracks_changes(); }

EpisodicChangeScan episodic_scan_begin(EpisodicStore& s) {
  EpisodicChangeScan out;
  s.sweep_indexed_placements();
  if (!episodic_tracks_changes(s) || !s.placements_in_flight_.empty()) return out;
  out.hold_ = std::shared_lock<EpisodicIndexGate>(*s.index_gate_);
  s.scanning_->fetch_add(1);
  out.scanning_ = s.scanning_.get();
  out.index_ = &s.index_;
  out.graph_holds_ = s.graph_holds_;
  return out;
}

void EpisodicChangeScan::run(const std::function<void()>& passed) {
  if (hold_.owns_lock()) found_ = index_->scan_changes();
  if (passed) passed();
  end();
}

void EpisodicChangeScan::end() {
  if (scanning_ != nullptr) std::exchange(scanning_, nullptr)->fetch_sub(1);
  if (hold_.owns_lock()) hold_.unlock();
}

EpisodicChanges episodic_gather_changes(EpisodicStore& s, EpisodicChangeScan* scan) {
  // Read before the hold below counts itself.
  GraphScan* scanned = scan != nullptr && scan->found_ && scan->index_ == &s.index_ &&
                               scan->graph_holds_ == s.graph_holds_
                           ? &*scan->found_
                           : nullptr;
  auto alone = s.index_alone();
  EpisodicChanges out;
  out.entry_count = s.entries_.size();
  out.positions.reserve(s.changed_entries_.size());
  for (uint32_t pos : s.changed_entries_) {
    if (pos < out.entry_count) out.positions.push_back(pos);
  }
  s.changed_entries_.clear();
  std::sort(out.positions.begin(), out.positions.end());
  out.entries_changed = !out.positions.empty() || out.entry_count != s.written_entry_count_;
  out.entries = encode_episodic_entries_piece(s.entries_, out.positions);
  out.graph = s.index_.gather_changes(scanned);
  return out;
}

EpisodicStreamStart episodic_begin_stream(EpisodicStore& s) {
  EpisodicStreamStart out;
  {
    // Alone: every placement made before has its vectors in, so the
    // elements the file holds are whole.
    auto alone = s.index_alone();
    out.graph = s.index_.begin_stream();
  }
  s.track_entries_from_now();
  out.entries = encode_episodic_index(s.entries_);
  return out;
}

EpisodicStreamHold episodic_stream_hold(EpisodicStore& s) {
  EpisodicStreamHold out;
  out.hold_ = std::shared_lock<EpisodicIndexGate>(*s.index_gate_);
  out.index_ = &s.index_;
  return out;
}

void episodic_commit_changes(EpisodicStore& s, const EpisodicChanges& changes) {
  s.written_entry_count_ = changes.entry_count;
  // Alone: a change scan reads the written state.
  auto alone = s.index_alone();
  s.index_.commit_changes(changes.graph);
}

void episodic_recycle_changes(EpisodicStore& s, EpisodicChanges&& changes) {
  s.index_.recycle_changes(std::move(changes.graph));
}

size_t episodic_changes_room(const EpisodicStore& s) {
  if (!episodic_tracks_changes(s)) return 0;
  // Each placement adds an entry and an element: the entries added since
  // the last written piece count the elements.
  const size_t added = s.entries_.size() > s.written_entry_count_ ? s.entries_.size() - s.written_entry_count_ : 0;
  return s.index_.changes_room(added);
}

void episodic_offer_changes_room(EpisodicStore& s, Bytes buffer) { s.index_.offer_changes_room(std::move(buffer)); }

void episodic_return_changes(EpisodicStore& s, const EpisodicChanges& changes) {
  if (s.entries_tracked_) s.changed_entries_.insert(changes.positions.begin(), changes.positions.end());
  s.index_.return_changes(changes.graph);
}

}  // namespace brain_core
