/*
 * Keeps the bookkeeping around memory records: texts shared between them through one process-wide
 * table, their expiry, and a map that maintains a live count and id lists beside the records. A
 * new record is filed once it is in the map, a replaced one is refiled while its old values can
 * still be read, and an erased one leaves the lists before its node goes. Copying a text's holder
 * needs no lock, but a lookup by text and the last release take the table's. RecordMap takes no
 * lock itself, so callers must serialise changes.
 */
#include "mas/record.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "core/clock.hpp"

namespace brain_core {

namespace {

// The interned texts: one block per distinct text that has a holder, found
// by a view of the block's own text. A leaf lock: nothing else is locked
// while it is held.
struct InternTable {
  std::mutex mutex;
  // Each key views the text inside its block, so that text must not change while the entry exists.
  // The value is void* because Block is private to SharedText and cannot be named here.
  std::unordered_map<std::string_view, void*> blocks;
};

InternTable& intern_table() {
  static InternTable* table = new InternTable();  // never destroyed: holders may outlive static destruction
  return *table;
}

}  // namespace

// A count drops to zero only under the table's lock, where the block also
// leaves the table: a block found in the table always has a holder.
SharedText::Block* SharedText::intern(std::string_view text) {
  InternTable& table = intern_table();
  std::lock_guard lock(table.mutex);
  if (auto it = table.blocks.find(text); it != table.blocks.end()) {
    Block* block = static_cast<Block*>(it->second);
    // Relaxed is enough: the table's lock already orders this against the release that could free
    // the block.
    block->refs.fetch_add(1, std::memory_order_relaxed);
    return block;
  }
  auto* block = new Block();
  block->text.assign(text);
  // The key must view the block's copy, not the caller's text, which may be gone after the call.
  table.blocks.emplace(std::string_view(block->text), block);
  return block;
}

void SharedText::acquire(Block* block) noexcept {
  // The caller holds a reference: the count is above zero.
  if (block != nullptr) block->refs.fetch_add(1, std::memory_order_relaxed);
}

void SharedText::release(Block* block) noexcept {
  if (block == nullptr) return;
  // Gives up a reference without the lock only while others remain: with two holders the count
  // goes from 2 to 1 and returns. A failed exchange reloads n, so the loop stops once n is 1.
  for (size_t n = block->refs.load(std::memory_order_relaxed); n > 1;) {
    if (block->refs.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
  // Perhaps the last holder: decide under the lock, where intern() may be
  // handing the block out again.
  InternTable& table = intern_table();
  std::lock_guard lock(table.mutex);
  // If intern() took a reference before the lock was gained, the old count is 2 here and the block
  // stays.
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Erase comes before delete because the table's key points into the block's text.
  table.blocks.erase(std::string_view(block->text));
  delete block;
}

const std::string& SharedText::value() const {
  if (block_ == nullptr) throw std::bad_optional_access();
  return block_->text;
}

size_t SharedText::interned_count() {
  InternTable& table = intern_table();
  std::lock_guard lock(table.mutex);
  return table.blocks.size();
}


std::optional<std::string_view> recall_source_name(uint8_t code) {
  switch (code) {
    case kTierHotBuffer: return "hot_buffer";
    case kTierEpisodic: return "episodic";
    case kTierSemantic: return "semantic";
    case kTierGraph: return "graph";
    default: return std::nullopt;
  }
}

std::optional<int64_t> expiry_time(const MemoryRecord& r) {
  // A time to live of zero or less means no expiry, not immediate expiry.
  if (is_pinned(r) || !r.ttl_days || *r.ttl_days <= 0) return std::nullopt;
  // One day after created_at 0 gives 86,400,000,000. About 106.7 million days fill 64 bits; beyond
  // that the result stays at the maximum, which no `now` can exceed.
  return sat_add(r.created_at, sat_mul(*r.ttl_days, kMicrosPerDay));
}

bool is_expired(const MemoryRecord& r, int64_t now) {
  const std::optional<int64_t> end = expiry_time(r);
  return end.has_value() && now > *end;
}

std::optional<std::string> first_tag_value(const std::vector<std::string>& tags, std::string_view prefix) {
  for (const std::string& tag : tags) {
    // With prefix "user:", the tag "user:42" gives "42" and a bare "user:" gives an empty text,
    // which is not the same as none.
    if (std::string_view(tag).starts_with(prefix)) return tag.substr(prefix.size());
  }
  return std::nullopt;
}

// Overwrites all three fields, clearing those without a tag. It does not refile a record already
// in a RecordMap, so call it before inserting the record whole.
void scope_from_tags(MemoryRecord& r) {
  r.user_id = first_tag_value(r.tags, "user:");
  r.category = first_tag_value(r.tags, "category:");
  r.session_id = first_tag_value(r.tags, "session:");
}

MemoryRecord placeholder_record(int64_t now, uint8_t tier) {
  MemoryRecord r;
  r.created_at = now;
  r.updated_at = now;
  r.last_accessed_at = now;
  r.next_review_at = sat_add(now, kMicrosPerDay);
  r.layer = tier;
  return r;
}

size_t live_record_count(const RecordMap& records) {
  return static_cast<size_t>(
      std::count_if(records.begin(), records.end(), [](const auto& entry) { return is_live(entry.second); }));
}

namespace {

// Fills the gap with the last id instead of shifting the rest, so the lists keep no order. Finding
// the id is a linear search.
void erase_one(std::vector<MemoryId>& ids, const MemoryId& id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return;
  *it = ids.back();
  ids.pop_back();
}

}  // namespace

// Does not check for duplicates: a caller refiling an id must unindex it first.
void RecordMap::index_user(const MemoryId& id, const std::optional<std::string>& user) {
  if (!user) return;
  auto it = users_.find(std::string_view(*user));
  if (it == users_.end()) it = users_.emplace(*user, std::vector<MemoryId>{}).first;
  it->second.push_back(id);
}

void RecordMap::unindex_user(const MemoryId& id, const std::optional<std::string>& user) {
  if (user) {
    if (auto it = users_.find(std::string_view(*user)); it != users_.end()) {
      erase_one(it->second, id);
      if (it->second.empty()) users_.erase(it);
    }
  }
  // Runs even when the user is none, since a record made by operator[] is listed here whatever its
  // fields say now.
  if (!unscoped_.empty()) erase_one(unscoped_, id);
}

void RecordMap::index_category(const MemoryId& id, const std::optional<std::string>& category) {
  if (!category) return;
  auto it = categories_.find(std::string_view(*category));
  if (it == categories_.end()) it = categories_.emplace(*category, std::vector<MemoryId>{}).first;
  it->second.push_back(id);
}

void RecordMap::unindex_category(const MemoryId& id, const std::optional<std::string>& category) {
  if (!category) return;
  if (auto it = categories_.find(std::string_view(*category)); it != categories_.end()) {
    erase_one(it->second, id);
    if (it->second.empty()) categories_.erase(it);
  }
}

std::vector<MemoryId> RecordMap::ids_listed(const IdLists& lists, std::string_view key) const {
  std::vector<MemoryId> ids;
  auto it = lists.find(key);
  ids.reserve((it == lists.end() ? 0 : it->second.size()) + unscoped_.size());
  if (it != lists.end()) ids.insert(ids.end(), it->second.begin(), it->second.end());
  // Unscoped ids are added for any key, so even an unknown user or category can give a non-empty
  // list.
  ids.insert(ids.end(), unscoped_.begin(), unscoped_.end());
  return ids;
}

std::vector<MemoryId> RecordMap::ids_of_user(std::string_view user) const { return ids_listed(users_, user); }

size_t RecordMap::id_list_bytes() const {
  size_t total = unscoped_.capacity() * sizeof(MemoryId);
  for (const IdLists* lists : {&users_, &categories_}) {
    total += lists->bucket_count() * sizeof(void*);
    // Counts capacities, not sizes, so unused room in the lists is included.
    for (const auto& [key, ids] : *lists) total += sizeof(*lists->begin()) + 16 + key.capacity() + ids.capacity() * sizeof(MemoryId);
  }
  return total;
}

std::vector<MemoryId> RecordMap::ids_of_category(std::string_view category) const {
  return ids_listed(categories_, category);
}

MemoryRecord& RecordMap::operator[](const MemoryId& id) {
  auto [it, inserted] = map_.try_emplace(id);
  if (inserted) {
    live_ += is_live(it->second) ? 1 : 0;
    unscoped_.push_back(id);
  }
  return it->second;
}

std::pair<RecordMap::iterator, bool> RecordMap::insert_or_assign(const MemoryId& id, MemoryRecord record) {
  // One lookup: try_emplace leaves `record` as it is when the id has one.
  auto [it, inserted] = map_.try_emplace(id, std::move(record));
  if (inserted) {
    file_inserted(it);
    return {it, true};
  }
  MemoryRecord& old = it->second;
  // The count is unsigned: the guard keeps it from wrapping if flags were changed behind the map's
  // back.
  if (is_live(old) && live_ > 0) --live_;
  live_ += is_live(record) ? 1 : 0;
  // Leaving the unscoped list (unindex_user) files the id under both of the
  // new record's lists.
  if (old.user_id != record.user_id || old.category != record.category) {
    unindex_user(id, old.user_id);
    unindex_category(id, old.category);
    index_user(id, record.user_id);
    index_category(id, record.category);
  }
  // Must come last: the count and the refiling above still compare against the old record.
  old = std::move(record);
  return {it, false};
}

std::pair<RecordMap::iterator, bool> RecordMap::emplace(const MemoryId& id, MemoryRecord record) {
  auto [it, inserted] = map_.try_emplace(id, std::move(record));
  // When the id is already present, its record, the count and the lists all stay as they were.
  if (inserted) file_inserted(it);
  return {it, inserted};
}

// Reads the record through the iterator because the caller's copy has been moved into the map.
void RecordMap::file_inserted(iterator it) {
  live_ += is_live(it->second) ? 1 : 0;
  index_user(it->first, it->second.user_id);
  index_category(it->first, it->second.category);
}

RecordMap::iterator RecordMap::erase(const_iterator it) {
  if (is_live(it->second) && live_ > 0) --live_;
  unindex_user(it->first, it->second.user_id);
  unindex_category(it->first, it->second.category);
  // Destroys the id and record that the steps above read, so it has to follow them.
  return map_.erase(it);
}

size_t RecordMap::erase(const MemoryId& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return 0;
  erase(const_iterator(it));
  return 1;
}

void RecordMap::clear() {
  map_.clear();
  users_.clear();
  categories_.clear();
  unscoped_.clear();
  live_ = 0;
}

void RecordMap::set_flags(MemoryRecord& record, uint16_t flags) {
  const bool was = is_live(record);
  record.flags = flags;
  const bool now = is_live(record);
  // Only a change of liveness counts: pinning changes nothing, and deleting a superseded record
  // (0x0002 to 0x8002) does not lower the count a second time.
  if (was && !now && live_ > 0) --live_;
  if (!was && now) ++live_;
}

size_t RecordMap::recount_live() {
  live_ = live_record_count(*this);
  return live_;
}

RecallHit make_recall_hit(MemoryRecord record, Bytes content, std::vector<float> embedding,
                          std::vector<uint8_t> sources, const MemoryId& id, float score) {
  RecallHit hit;
  // Read before the record is moved into the hit. The comparison below is strict, so a score equal
  // to the limit is not low confidence.
  hit.doubt_score = record.prune_score;
  hit.low_confidence = hit.doubt_score > kLowConfidenceDoubt;
  hit.record = std::move(record);
  hit.content = std::move(content);
  hit.embedding = std::move(embedding);
  hit.sources = std::move(sources);
  hit.id = id;
  hit.score = score;
  return hit;
}

}  // namespace brain_core
