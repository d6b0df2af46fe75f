/*
 * Passes calls of the HTTP handlers on to the engine, mostly as a single forwarding call whose
 * result or error goes back unchanged. The functions with logic of their own read the record map
 * directly: the read-back after a store, the owner lookup and the check for other users' import
 * keys. Each of these takes the records lock afresh and returns copies, so nothing handed out
 * points into the map. No lock is held from one call to the next, so two calls in a row are not
 * one atomic step.
 */
#include "handlers/memory_engine.hpp"

#include "mas/change/associate.hpp"
#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/context/context.hpp"
#include "mas/engine.hpp"
#include "mas/metrics.hpp"
#include "mas/read/exact_scan.hpp"
#include "mas/read/history.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/read/review.hpp"
#include "mas/read/views.hpp"
#include "mas/state/idempotency.hpp"

namespace velmorinth_service::handlers {

std::optional<StoredMemoryView> read_back_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id) {
  // What a get of the memory would show, read from its record alone: a reply
  // after every store copies no text, embedding or tags.
  const brain_core::MemoryId latest = brain_core::resolve_latest_version(engine.records, id);
  // Locked only now because resolve_latest_version is handed the lockable store itself and must
  // not be called while this function holds it. The map may change between the two steps: a
  // version added meanwhile is not seen, and a record that has gone is caught by the end() test.
  auto records = engine.records.lock();
  auto it = records->find(latest);
  // A forgotten memory reads as none here, whereas memory_owner still names the owner of a
  // tombstone.
  if (it == records->end() || brain_core::is_tombstone(it->second)) return std::nullopt;
  const brain_core::MemoryRecord& r = it->second;
  // Built while `records` still holds the lock, since `r` refers into the map. The label is copied
  // into a string of its own.
  return StoredMemoryView{std::string(brain_core::primary_emotion_label(r.primary_emotion)), r.valence, r.arousal,
                          r.importance};
}

std::vector<brain_core::Result<brain_core::MemoryId>> store_batch(brain_core::MasEngine& engine,
                                                                  std::vector<brain_core::MemoryInput> batch,
                                                                  bool allow_duplicates) {
  // The batch is moved, so the caller's inputs are used up whatever the single results say.
  return brain_core::mas_store_many(engine, std::move(batch), allow_duplicates);
}

brain_core::Result<ProfileFactStored> upsert_profile_fact(brain_core::MasEngine& engine, std::string_view user_id,
                                                          std::string_view key, std::string_view value,
                                                          std::optional<float> importance,
                                                          std::optional<int64_t> ttl_days,
                                                          std::vector<float> embedding) {
  auto r = brain_core::mas_upsert_profile_fact(engine, user_id, key, value, importance, ttl_days, std::move(embedding));
  // The engine's result has another value type than this function's, so the error is taken out and
  // wrapped again, and on success only the id and the created flag are carried over.
  if (!r.ok()) return brain_core::fail(std::move(r).error());
  return ProfileFactStored{r.value().id, r.value().created};
}

void record_engine_error(brain_core::MasEngine& engine, std::string_view code, std::string_view label) {
  // Touches only the engine's metrics, so it can follow a failed call without affecting any
  // memory.
  brain_core::mas_record_error(engine.metrics, code, label);
}

brain_core::Result<std::vector<brain_core::RecallHit>> recall(brain_core::MasEngine& engine,
                                                              brain_core::RecallQuery query) {
  return brain_core::mas_recall(engine, std::move(query));
}

std::vector<brain_core::ExplainEntry> exact_search(brain_core::MasEngine& engine, const brain_core::RecallQuery& query) {
  return brain_core::mas_exact_search(engine, query);
}

brain_core::ContextWindowResponse context_window(brain_core::MasEngine& engine,
                                                 brain_core::ContextWindowRequest request) {
  return brain_core::build_context_window(engine, std::move(request));
}

brain_core::Result<brain_core::RecallHit> get_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id) {
  return brain_core::mas_get_memory(engine, id);
}

brain_core::Result<std::vector<brain_core::RecallHit>> memory_history(brain_core::MasEngine& engine,
                                                                      const brain_core::MemoryId& id) {
  return brain_core::mas_memory_history(engine, id);
}

std::optional<std::optional<std::string>> memory_owner(brain_core::MasEngine& engine, const brain_core::MemoryId& id) {
  // The owner is judged by the newest version, so an old id of a chain gives the same answer as
  // the latest one.
  const brain_core::MemoryId newest = brain_core::resolve_latest_version(engine.records, id);
  auto records = engine.records.lock();
  auto it = records->find(newest);
  // The outer none: no record is known. Tombstones are not filtered out, so a forgotten memory
  // still has its owner and the owner tests keep working on it.
  if (it == records->end()) return std::nullopt;
  // Copied out under the lock. A record without a user gives a filled outer optional with an empty
  // inner one, which callers must not confuse with an unknown id.
  return it->second.user_id;
}

std::vector<std::pair<brain_core::MemoryId, float>> related_memories(brain_core::MasEngine& engine,
                                                                     const brain_core::MemoryId& id, uint64_t depth,
                                                                     const std::optional<std::string>& user_id) {
  return brain_core::mas_related_memories(engine, id, depth, user_id);
}

brain_core::Result<int64_t> review_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id) {
  return brain_core::mas_review_memory(engine, id);
}

std::vector<brain_core::MemoryHighlight> user_highlights(brain_core::MasEngine& engine, std::string_view user_id,
                                                         uint64_t limit) {
  return brain_core::mas_user_highlights(engine, user_id, limit);
}

std::string recent_summary(brain_core::MasEngine& engine, std::string_view user_id, uint64_t days, uint64_t limit) {
  return brain_core::mas_recent_summary(engine, user_id, days, limit);
}

std::optional<brain_core::MemoryHighlight> last_strong_event(brain_core::MasEngine& engine, std::string_view user_id,
                                                             float min_arousal) {
  return brain_core::mas_last_strong_event(engine, user_id, min_arousal);
}

uint64_t user_memory_count(brain_core::MasEngine& engine, std::string_view user_id) {
  auto summary = brain_core::mas_user_emotion_summary(engine, user_id);
  // The count is taken from the user's emotion summary; having no summary means having no
  // memories.
  return summary.has_value() ? summary->count : 0;
}

brain_core::Result<brain_core::MemoryId> update_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id,
                                                       const brain_core::JsonValue& changes) {
  return brain_core::mas_update(engine, id, changes);
}

brain_core::Status forget_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id, std::string reason,
                                 const brain_core::MasForgetOptions& options) {
  // The reason is moved on because the engine takes it over, while the options are only read.
  return brain_core::mas_forget(engine, id, std::move(reason), options);
}

brain_core::Status associate_memories(brain_core::MasEngine& engine, const brain_core::MemoryId& from,
                                      const brain_core::MemoryId& to, uint8_t edge_type, float strength) {
  return brain_core::mas_associate(engine, from, to, edge_type, strength);
}

uint64_t forget_user_memories(brain_core::MasEngine& engine, const std::string& user_id) {
  // Reports only how many memories went; there is no error for the caller to handle.
  return brain_core::mas_forget_user(engine, user_id);
}

namespace {

// A memory the engine knows whose user is not `user`.
brain_core::ForeignMemoryCheck other_users_memory(brain_core::MasEngine& engine, const std::string& user) {
  // Captures both arguments by reference, so the check must not outlive the call it is passed to.
  // It locks the records each time it runs, so it must not be reached by code that already holds
  // that lock.
  return [&engine, &user](const brain_core::MemoryId& id) {
    auto records = engine.records.lock();
    auto it = records->find(id);
    // An id without a record is not foreign. A record without a user is, because an empty optional
    // differs from every user name. With user "u1": a record of "u1" gives false, one of "u2" or
    // of nobody gives true.
    return it != records->end() && it->second.user_id != user;
  };
}

}  // namespace

std::unordered_set<std::string> known_import_keys(brain_core::MasEngine& engine, const std::vector<std::string>& keys,
                                                  const std::string& user_id) {
  // An import without keys returns before the idempotency store is touched.
  if (keys.empty()) return {};
  // Lookup and recording use the same foreign check. Change it for both, or a key could be unknown
  // to the lookup and yet refused when recorded.
  return brain_core::idempotency_lookup_batch(engine.idempotency, keys, other_users_memory(engine, user_id));
}

void record_import_keys(brain_core::MasEngine& engine,
                        const std::vector<std::pair<std::string, brain_core::MemoryId>>& items, int64_t ttl_secs,
                        const std::string& user_id) {
  // Nothing to record, so no write is started.
  if (items.empty()) return;
  brain_core::idempotency_record_batch(engine.idempotency, items, ttl_secs, other_users_memory(engine, user_id));
}

}  // namespace velmorinth_service::handlers
