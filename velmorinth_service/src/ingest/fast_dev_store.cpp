/*
 * Keeps development records in a plain vector searched linearly, beside two hash maps for
 * idempotency keys and profile facts. The data class does no locking itself; the store function at
 * the end runs its whole sequence inside one hold of the store's lock. The matching helpers work
 * on a single record and take no lock.
 */
#include "ingest/fast_dev_store.hpp"

#include <algorithm>

#include "core/random.hpp"
#include "core/sip_hash.hpp"

namespace velmorinth_service {

namespace {

struct HashKey {
  uint64_t k0, k1;
};

// The key is drawn once and must stay fixed, since a changed key would make entries already in the
// maps unfindable.
const HashKey& hash_key() {
  static const HashKey key{brain_core::secure_random_u64(), brain_core::secure_random_u64()};
  return key;
}

// Only the bytes A-Z change, so UTF-8 multi-byte characters pass through intact and the length
// stays the same.
std::string lower_az(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

size_t FastDevTextHash::operator()(std::string_view s) const noexcept {
  brain_core::SipHasher13 h(hash_key().k0, hash_key().k1);
  h.update_text(s);
  return static_cast<size_t>(h.finish());
}

size_t FastDevTextHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  brain_core::SipHasher13 h(hash_key().k0, hash_key().k1);
  h.update_text(p.first);
  h.update_text(p.second);
  return static_cast<size_t>(h.finish());
}

void FastDevData::append(FastDevRecord record) { records_.push_back(std::move(record)); }

std::optional<brain_core::MemoryId> FastDevData::look_up_key(std::string_view key) const {
  // The transparent hash and equality let the view be searched for directly, without building a
  // string.
  auto it = idempotency_.find(key);
  if (it == idempotency_.end()) return std::nullopt;
  return it->second;
}

bool FastDevData::record_key(std::string key, const brain_core::MemoryId& id) {
  return idempotency_.try_emplace(std::move(key), id).second;
}

// The pointer goes stale once a record is appended or removed, so use it before changing the list.
const FastDevRecord* FastDevData::find_first(const brain_core::MemoryId& id) const {
  for (const FastDevRecord& r : records_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

bool FastDevData::update_first(const brain_core::MemoryId& id, const FastDevChanges& changes,
                               const RecordFilter& admits) {
  for (FastDevRecord& r : records_) {
    // A record the filter turns down doesn't end the search: a later one with the same id may
    // still be changed.
    if (r.id != id || (admits && !admits(r))) continue;
    if (changes.importance) r.importance = *changes.importance;
    if (changes.content) r.content = *changes.content;
    if (changes.tags) r.tags = *changes.tags;
    if (changes.category) r.category = *changes.category;
    return true;
  }
  return false;
}

size_t FastDevData::remove_by_id(const brain_core::MemoryId& id, const RecordFilter& admits) {
  return std::erase_if(records_, [&](const FastDevRecord& r) { return r.id == id && (!admits || admits(r)); });
}

size_t FastDevData::remove_by_user(std::string_view user_id) {
  return std::erase_if(records_, [&](const FastDevRecord& r) { return r.user_id && *r.user_id == user_id; });
}

bool FastDevData::set_profile_fact(std::string user_id, std::string key, std::string value) {
  auto [it, inserted] = profile_facts_.insert_or_assign({std::move(user_id), std::move(key)}, std::move(value));
  // The map reports whether it inserted; the negation turns that into "an entry was replaced".
  return !inserted;
}

std::optional<std::string> FastDevData::profile_fact(const std::string& user_id, const std::string& key) const {
  auto it = profile_facts_.find({user_id, key});
  if (it == profile_facts_.end()) return std::nullopt;
  return it->second;
}

FastDevStore& fast_dev_store() {
  static FastDevStore store;
  return store;
}

FastDevStored fast_dev_store_memory(FastDevStore& store, const std::optional<std::string>& idempotency_key,
                                    FastDevRecord record, const std::function<void(const FastDevRecord&)>& on_stored) {
  return store.with([&](FastDevData& data) {
    if (idempotency_key) {
      // Checking and recording the key under the same hold keeps two requests with one key from
      // both adding a record.
      if (auto known = data.look_up_key(*idempotency_key)) return FastDevStored{*known, false};
    }
    record.id = brain_core::MemoryId::random_v4();
    // Copied out because the record is moved away on the next line.
    const brain_core::MemoryId id = record.id;
    data.append(std::move(record));
    if (idempotency_key) data.record_key(*idempotency_key, id);
    // The callback gets a reference into the list while the lock is held, so it must neither keep
    // it nor enter the store again.
    if (on_stored) on_stored(*data.find_first(id));
    return FastDevStored{id, true};
  });
}

bool dev_record_matches_filter(const FastDevRecord& record, std::string_view needle, bool exact) {
  if (exact) return record.content.find(needle) != std::string::npos;
  return lower_az(record.content).find(lower_az(needle)) != std::string::npos;
}

std::optional<DevQueryMatch> dev_record_matches_query(const FastDevRecord& record,
                                                      const std::vector<std::string>& terms) {
  size_t count = 0;
  if (terms.empty()) {
    count = 1;
  } else {
    const std::string content = lower_az(record.content);
    for (const std::string& t : terms) {
      // Content "Red Fox" with terms "red", "cat", "red" counts 2: a repeated term counts each
      // time it is listed. A term containing A-Z can't match the lowered content.
      if (content.find(t) != std::string::npos) ++count;
    }
  }
  if (count == 0) return std::nullopt;
  // Returns the content as stored, not the lowered copy.
  return DevQueryMatch{record.content, count, record.importance};
}

}  // namespace velmorinth_service
