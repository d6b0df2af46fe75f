// The fast development store: while VELMORINTH_FAST_DEV is on, most memory
// endpoints leave the engine aside and work on this one in-process list of
// plain records, with an idempotency map and a map of profile facts. Nothing
// is scored, embedded, logged or persisted; the store is created empty on
// first use and lost when the process ends.
//
// One store per process behind one lock (rank "fast dev store"): an endpoint
// takes it once with `with`, performs its operations on the `FastDevData`
// it is handed and returns; the lock is released on every exit path and is
// never held across a wait. The store's "stored" event is published while
// the lock is held (the event hub's lock ranks after this one), so events
// leave in the order the records went in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/lock_order.hpp"
#include "core/memory_id.hpp"

namespace velmorinth_service {

struct FastDevRecord {
  brain_core::MemoryId id;
  std::string content;
  std::vector<std::string> tags;
  std::optional<std::string> user_id;
  std::optional<std::string> session_id;
  std::optional<std::string> category;
  float importance = 0.5f;
};

// The fields an update may replace; absent ones stay.
struct FastDevChanges {
  std::optional<float> importance;
  std::optional<std::string> content;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> category;
};

// Hash of texts a client chooses, keyed at random once per process.
struct FastDevTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept;
  size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
};

class FastDevData {
 public:
  // Adds a record at the end of the list.
  void append(FastDevRecord record);
  // The id recorded for an idempotency key, if any.
  std::optional<brain_core::MemoryId> look_up_key(std::string_view key) const;
  // Records key -> id unless the key is already present; false then.
  bool record_key(std::string key, const brain_core::MemoryId& id);
  // The first record, in list order, with the id.
  const FastDevRecord* find_first(const brain_core::MemoryId& id) const;
  // Which records a change by id may touch (all when null). Ids are not
  // unique here: an import keeps the ids its document gives.
  using RecordFilter = std::function<bool(const FastDevRecord&)>;
  // Changes the first record with the id that `admits` takes; false when
  // there is none.
  bool update_first(const brain_core::MemoryId& id, const FastDevChanges& changes,
                    const RecordFilter& admits = nullptr);
  // Removes every record with the id that `admits` takes; how many went.
  size_t remove_by_id(const brain_core::MemoryId& id, const RecordFilter& admits = nullptr);
  // Removes every record whose user id is present and equal byte for byte.
  size_t remove_by_user(std::string_view user_id);
  // Calls visit(record) for every record in list order.
  template <class F>
  void scan(F&& visit) const {
    for (const FastDevRecord& r : records_) visit(r);
  }
  size_t count() const { return records_.size(); }
  // profile_facts[(user, key)] = value; true when the entry existed.
  bool set_profile_fact(std::string user_id, std::string key, std::string value);
  std::optional<std::string> profile_fact(const std::string& user_id, const std::string& key) const;

 private:
  std::vector<FastDevRecord> records_;
  // Entries are never removed: a key outlives its record.
  std::unordered_map<std::string, brain_core::MemoryId, FastDevTextHash, std::equal_to<>> idempotency_;
  std::unordered_map<std::pair<std::string, std::string>, std::string, FastDevTextHash> profile_facts_;
};

using FastDevStore = brain_core::Guarded<FastDevData, brain_core::LockRank::kFastDevStore>;

// The process's store, created empty on first use (once, however many
// threads ask together).
FastDevStore& fast_dev_store();

// What a store through the store core gives: the id, and whether a record
// was added (false when the idempotency key answered an earlier id).
struct FastDevStored {
  brain_core::MemoryId id;
  bool created = false;
};

// The store core's fast branch, under one hold of the lock: a known
// idempotency key answers its recorded id and adds nothing; otherwise the
// record gets a fresh random id, is appended, the key (if any) is recorded
// and `on_stored` (the "stored" event) runs before the lock is released.
FastDevStored fast_dev_store_memory(FastDevStore& store, const std::optional<std::string>& idempotency_key,
                                    FastDevRecord record,
                                    const std::function<void(const FastDevRecord&)>& on_stored = nullptr);

// The content contains the needle: as stored when `exact`, otherwise after
// lower-casing A-Z on both sides. An empty needle matches everything.
bool dev_record_matches_filter(const FastDevRecord& record, std::string_view needle, bool exact);

struct DevQueryMatch {
  std::string content;
  size_t count = 0;
  float importance = 0.0f;
};

// Counts the terms (already lower-cased by the caller) that occur in the
// A-Z-lower-cased content, each listed term tested once; 1 for an empty
// list. None when the count is 0.
std::optional<DevQueryMatch> dev_record_matches_query(const FastDevRecord& record,
                                                      const std::vector<std::string>& terms);

}  // namespace velmorinth_service
