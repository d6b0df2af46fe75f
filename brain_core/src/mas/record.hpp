// The engine's metadata of one memory (`MemoryRecord`), the result item of
// recall, get, history and the context window (`RecallHit`), the flag bits,
// the tier codes and their names, and the two predicates every part of the
// engine decides liveness and expiry by.
//
// A record holds everything about a memory except its text and embedding,
// which live beside it in the engine's contents and embeddings maps under the
// same id. Records are plain values: a copy is an independent copy (texts,
// lists and optional ids included), which is how readers take one under the
// records lock and work on it after releasing the lock.
//
// Records are not written to disk as such: the header of every log record
// carries most scalar fields, and the replay rebuilds records from those
// headers (a time to live of 0 days reads back as none, which expires the
// same way). The header names the version a memory replaces, from which the
// replay restores `previous_version_id`, the replaced version's
// `superseded_by` and `version`. Not carried, so absent or at their defaults
// after a restart: `embedding_provider`, `next_review_at` (one day after the
// replay), the review fields, and the `superseded_by` of an older fact a
// store superseded (its flag is carried).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"

namespace brain_core {

// Flag bits of `MemoryRecord::flags`. Other bits mean nothing to the engine
// and stay as written.
inline constexpr uint16_t kFlagPinned = 0x0001;
inline constexpr uint16_t kFlagSuperseded = 0x0002;
inline constexpr uint16_t kFlagDeleted = 0x8000;
// A client-supplied flag value (an update) keeps only these bits: a client can
// pin and set spare bits, never mark a memory superseded or deleted.
inline constexpr uint16_t kClientFlagMask = 0x7FFD;

inline constexpr int64_t kMicrosPerDay = 86'400'000'000;

// Tier codes, one numbering throughout the engine: a record's `layer`, the
// per-tier metrics counters and a hit's `sources`.
inline constexpr uint8_t kTierHotBuffer = 0;
inline constexpr uint8_t kTierEpisodic = 1;
inline constexpr uint8_t kTierSemantic = 2;
inline constexpr uint8_t kTierGraph = 3;
inline constexpr uint8_t kTierArchive = 4;  // only as a layer and a metrics index
inline constexpr size_t kTierCount = 5;

// The name consumers print for a source code: "hot_buffer", "episodic",
// "semantic", "graph"; none for other codes (the archive is never a source).
std::optional<std::string_view> recall_source_name(uint8_t code);

// Modality codes.
inline constexpr uint8_t kModalityText = 0;
inline constexpr uint8_t kModalityImage = 1;
inline constexpr uint8_t kModalityAudio = 2;
inline constexpr uint8_t kModalityMultimodal = 3;
inline constexpr uint8_t kModalitySensor = 4;

// Memory types the engine itself writes (clients choose any other number).
inline constexpr uint8_t kMemoryTypeImported = 1;     // from a portable profile
inline constexpr uint8_t kMemoryTypeGeneralized = 2;  // facts written by consolidation

// Origin codes (`aux_code`) and their weights (`aux_weight`).
inline constexpr uint8_t kAuxCodeStored = 0;  // stored memories and records recall makes up
inline constexpr uint8_t kAuxCodeGeneralized = 2;
inline constexpr uint8_t kAuxCodeFromArchive = 3;
inline constexpr float kAuxWeightStored = 0.1f;
inline constexpr float kAuxWeightGeneralized = 0.05f;

// An optional text that records share: records that name the same user,
// session, category or provider hold one immutable copy of it between them
// (interned while any holder lives, freed with the last one). It reads as a
// std::optional<std::string>: test, dereference, compare, convert.
class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::nullopt_t) noexcept {}
  SharedText(std::string_view text) : block_(intern(text)) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const std::optional<std::string>& text) : block_(text ? intern(*text) : nullptr) {}
  SharedText(const SharedText& other) noexcept : block_(other.block_) { acquire(block_); }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(SharedText other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedText() { release(block_); }

  bool has_value() const noexcept { return block_ != nullptr; }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  // Requires has_value().
  const std::string& operator*() const noexcept { return block_->text; }
  const std::string* operator->() const noexcept { return &block_->text; }
  const std::string& value() const;
  std::string value_or(std::string_view fallback) const { return block_ ? block_->text : std::string(fallback); }
  void reset() noexcept { release(std::exchange(block_, nullptr)); }
  operator std::optional<std::string>() const {
    return block_ ? std::optional<std::string>(block_->text) : std::nullopt;
  }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.block_ == b.block_ || (a.block_ && b.block_ && a.block_->text == b.block_->text);
  }
  friend bool operator==(const SharedText& a, std::nullopt_t) noexcept { return !a.block_; }
  friend bool operator==(const SharedText& a, const std::optional<std::string>& b) noexcept {
    return a.block_ ? (b && a.block_->text == *b) : !b;
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.block_ && a.block_->text == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.block_ && a.block_->text == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.block_ && a.block_->text == b; }

  // Distinct texts interned now (for tests and the memory figures).
  static size_t interned_count();

 private:
  struct Block;
  static Block* intern(std::string_view text);
  static void acquire(Block* block) noexcept;
  static void release(Block* block) noexcept;
  struct Block {
    std::atomic<size_t> refs{1};
    std::string text;
  };
  Block* block_ = nullptr;
};

struct MemoryRecord {
  std::optional<int64_t> ttl_days;
  std::vector<std::string> tags;
  SharedText user_id;
  SharedText category;
  SharedText session_id;
  SharedText embedding_provider;
  int64_t created_at = 0;  // microseconds since the Unix epoch
  int64_t updated_at = 0;
  int64_t last_accessed_at = 0;
  int64_t next_review_at = 0;
  float valence = 0.0f;
  float arousal = 0.0f;
  float dominance = 0.0f;
  float importance = 0.0f;
  uint32_t access_count = 0;
  float aux_weight = kAuxWeightStored;
  uint32_t version = 1;
  float half_life_days = 7.0f;
  uint32_t recall_count = 0;
  float interval_days = 1.0f;
  uint32_t repetitions = 0;
  float ease = 2.5f;
  float retention = 1.0f;
  float prune_score = 0.0f;
  uint16_t flags = 0;
  std::optional<MemoryId> superseded_by;
  std::optional<MemoryId> previous_version_id;
  uint8_t memory_type = 0;
  uint8_t modality = kModalityText;
  uint8_t primary_emotion = 0;
  uint8_t aux_code = kAuxCodeStored;
  uint8_t layer = kTierHotBuffer;

  bool operator==(const MemoryRecord&) const = default;
};

// An independent copy (a plain copy: texts, lists and optional ids included).
inline MemoryRecord clone_memory_record(const MemoryRecord& r) { return r; }

inline bool is_pinned(const MemoryRecord& r) { return (r.flags & kFlagPinned) != 0; }
inline bool is_superseded(const MemoryRecord& r) { return (r.flags & kFlagSuperseded) != 0; }
// Deleted: a forgotten memory whose record stays as a tombstone.
inline bool is_tombstone(const MemoryRecord& r) { return (r.flags & kFlagDeleted) != 0; }
// Neither superseded nor deleted.
inline bool is_live(const MemoryRecord& r) { return (r.flags & (kFlagSuperseded | kFlagDeleted)) == 0; }

// Expired at `now`: not pinned, a time to live above 0 days, and now later
// than created_at + ttl_days days. The end of life saturates, so a time to
// live too long for 64-bit microseconds never expires.
bool is_expired(const MemoryRecord& r, int64_t now);

// The moment a record expires (the last moment it is still alive), or none
// when it never does.
std::optional<int64_t> expiry_time(const MemoryRecord& r);

// The value of the first tag that begins with `prefix` ("user:"), possibly
// empty; none when no tag does.
std::optional<std::string> first_tag_value(const std::vector<std::string>& tags, std::string_view prefix);

// Sets `user_id`, `category` and `session_id` from the record's "user:",
// "category:" and "session:" tags, as a record rebuilt from the log gets them.
void scope_from_tags(MemoryRecord& r);

// The record recall makes up for a tier hit that has none: created, updated
// and accessed now, first review a day later, the tier's code as its layer,
// everything else at its default (no tags, no owner, neutral values).
MemoryRecord placeholder_record(int64_t now, uint8_t tier);

// The engine's records: memory id -> record, tombstones included, with two
// things kept up to date as records come and go, so that the store need not
// walk every record:
//  - the number of live records (`live_count`). Every insert, replacement and
//    erase through the map, and every flag change through `set_flags`, keeps
//    it exact, and the health probe reads it without walking the map. So the
//    superseded and deleted bits of a record in the map change only through
//    `set_flags` (forget, update, superseding stores, replay all do); a bit
//    set directly on a record reached by reference would leave the count too
//    high until `recount_live`.
//  - the ids of each user (`for_each_of_user`) and of each category
//    (`ids_of_category`): filled from the record's `user_id` and `category`
//    when it enters the map. A record created empty by `operator[]` is listed
//    apart and returned for every user and category, so a user id or category
//    written afterwards is still found. Visitors always see records whose
//    `user_id` is the one asked for; the id lists may name more ids than
//    match, never fewer, so their readers check each record.
// Read access, iteration and in-place edits work as on a std::unordered_map.
class RecordMap {
 public:
  using Map = std::unordered_map<MemoryId, MemoryRecord>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using value_type = Map::value_type;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  using size_type = Map::size_type;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator cbegin() const { return map_.cbegin(); }
  const_iterator cend() const { return map_.cend(); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void reserve(size_t n) { map_.reserve(n); }
  iterator find(const MemoryId& id) { return map_.find(id); }
  const_iterator find(const MemoryId& id) const { return map_.find(id); }
  size_t count(const MemoryId& id) const { return map_.count(id); }
  bool contains(const MemoryId& id) const { return map_.contains(id); }
  MemoryRecord& at(const MemoryId& id) { return map_.at(id); }
  const MemoryRecord& at(const MemoryId& id) const { return map_.at(id); }

  // Creates a default (live, unscoped) record when the id has none.
  MemoryRecord& operator[](const MemoryId& id);
  std::pair<iterator, bool> insert_or_assign(const MemoryId& id, MemoryRecord record);
  // Inserts only when the id has no record.
  std::pair<iterator, bool> emplace(const MemoryId& id, MemoryRecord record);
  std::pair<iterator, bool> try_emplace(const MemoryId& id, MemoryRecord record) { return emplace(id, std::move(record)); }
  std::pair<iterator, bool> insert(value_type entry) { return emplace(entry.first, std::move(entry.second)); }
  size_t erase(const MemoryId& id);
  iterator erase(const_iterator it);
  iterator erase(iterator it) { return erase(const_iterator(it)); }
  void clear();

  // Sets a record's flags (a record of this map) and keeps the live count.
  void set_flags(MemoryRecord& record, uint16_t flags);
  // The maintained number of live records (see above).
  size_t live_count() const { return live_; }
  // Counts the live records by walking them all, and keeps that count.
  size_t recount_live();

  // Calls f(id, record) for every record whose user_id equals `user`. `f`
  // may change the record but must not insert or erase records.
  template <class F>
  void for_each_of_user(std::string_view user, F&& f) {
    visit_user(user, [&](const MemoryId& id) {
      auto it = map_.find(id);
      if (it != map_.end() && it->second.user_id && *it->second.user_id == user) f(it->first, it->second);
    });
  }
  template <class F>
  void for_each_of_user(std::string_view user, F&& f) const {
    visit_user(user, [&](const MemoryId& id) {
      auto it = map_.find(id);
      if (it != map_.end() && it->second.user_id && *it->second.user_id == user) f(it->first, it->second);
    });
  }

  // Copies of the id lists behind `for_each_of_user` and the category's
  // list (records created empty included): a superset of the ids whose
  // record names that user or category, taken without visiting the records,
  // so a reader can hold the map only for the copy.
  std::vector<MemoryId> ids_of_user(std::string_view user) const;
  // How many ids ids_of_user would copy.
  size_t ids_of_user_count(std::string_view user) const {
    auto it = users_.find(user);
    return (it != users_.end() ? it->second.size() : 0) + unscoped_.size();
  }
  std::vector<MemoryId> ids_of_category(std::string_view category) const;
  // How many ids ids_of_category would copy.
  size_t ids_of_category_count(std::string_view category) const {
    auto it = categories_.find(category);
    return (it != categories_.end() ? it->second.size() : 0) + unscoped_.size();
  }
  // Heap bytes of the user and category id lists (the records themselves not counted).
  size_t id_list_bytes() const;

  // The map's buckets: `for_each_in_buckets(from, to, f)` calls f(id, record)
  // for every record filed in buckets [from, to) (clamped to bucket_count()).
  // A reader that walks the whole map in short holds goes bucket range by
  // bucket range and starts again when bucket_count() changed in between
  // (the map grew and refiled its records).
  size_t bucket_count() const { return map_.bucket_count(); }
  template <class F>
  void for_each_in_buckets(size_t from, size_t to, F&& f) const {
    to = std::min(to, map_.bucket_count());
    for (size_t b = from; b < to; ++b) {
      for (auto it = map_.begin(b); it != map_.end(b); ++it) f(it->first, it->second);
    }
  }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Counts a record just put in the map and files it under its user and category.
  void file_inserted(iterator it);
  void index_user(const MemoryId& id, const std::optional<std::string>& user);
  void unindex_user(const MemoryId& id, const std::optional<std::string>& user);
  void index_category(const MemoryId& id, const std::optional<std::string>& category);
  void unindex_category(const MemoryId& id, const std::optional<std::string>& category);
  using IdLists = std::unordered_map<std::string, std::vector<MemoryId>, TextHash, std::equal_to<>>;
  std::vector<MemoryId> ids_listed(const IdLists& lists, std::string_view key) const;
  template <class G>
  void visit_user(std::string_view user, G&& g) const {
    if (auto it = users_.find(user); it != users_.end()) {
      for (const MemoryId& id : it->second) g(id);
    }
    for (const MemoryId& id : unscoped_) g(id);
  }

  Map map_;
  size_t live_ = 0;
  std::unordered_map<std::string, std::vector<MemoryId>, TextHash, std::equal_to<>> users_;
  IdLists categories_;
  // Ids whose record was created empty by operator[] (user and category unknown then).
  std::vector<MemoryId> unscoped_;
};

// How many records are live (expired ones count: only the flags decide),
// counted by walking them.
size_t live_record_count(const RecordMap& records);

// One memory as the engine hands it out.
struct RecallHit {
  MemoryRecord record;           // copy taken under the records lock
  Bytes content;                 // the text as stored
  std::vector<float> embedding;  // empty when the embeddings map has none
  std::vector<uint8_t> sources;  // tier codes that produced the hit, in arrival order
  MemoryId id;
  float doubt_score = 0.0f;  // the record's prune_score
  float score = 0.0f;        // 0 to 1, as the producing operation scores it
  bool low_confidence = false;

  bool operator==(const RecallHit&) const = default;
};

inline RecallHit clone_recall_hit(const RecallHit& hit) { return hit; }

inline constexpr float kLowConfidenceDoubt = 0.7f;

// A hit whose doubt score and low-confidence mark follow from the record.
RecallHit make_recall_hit(MemoryRecord record, Bytes content, std::vector<float> embedding,
                          std::vector<uint8_t> sources, const MemoryId& id, float score);

}  // namespace brain_core
