// The memory engine as the store handlers call it: one narrow facade, so the
// handlers decode, check, call and encode without reaching into the engine's
// parts. Every call blocks; callers run it off the I/O threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/state/store_input.hpp"

namespace brain_core {
struct MasEngine;
struct RecallQuery;
struct RecallHit;
struct ExplainEntry;
struct ContextWindowRequest;
struct ContextWindowResponse;
struct MemoryHighlight;
struct JsonValue;
struct MasForgetOptions;
struct PortableUserProfile;
}

namespace velmorinth_service::handlers {

// What a store reply shows of a stored memory.
struct StoredMemoryView {
  std::string primary_emotion;  // "Joy" .. "Trust", or "None"
  float valence = 0.0f;
  float arousal = 0.0f;
  float importance = 0.0f;
};

// The newest version of the memory, or none when it cannot be read.
std::optional<StoredMemoryView> read_back_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id);

// Stores the inputs in order as one after another would be stored (without
// the near-duplicate check when `allow_duplicates`), up to
// brain_core::kStoreManyChunk of them with one log append; one result per
// input, in order. A failed item never stops the batch.
std::vector<brain_core::Result<brain_core::MemoryId>> store_batch(brain_core::MasEngine& engine,
                                                                  std::vector<brain_core::MemoryInput> batch,
                                                                  bool allow_duplicates);

struct ProfileFactStored {
  brain_core::MemoryId id;
  bool created = false;
};
brain_core::Result<ProfileFactStored> upsert_profile_fact(brain_core::MasEngine& engine, std::string_view user_id,
                                                          std::string_view key, std::string_view value,
                                                          std::optional<float> importance,
                                                          std::optional<int64_t> ttl_days,
                                                          std::vector<float> embedding);

// Counts one failure in the engine's error counters ("<code>|<label>").
void record_engine_error(brain_core::MasEngine& engine, std::string_view code, std::string_view label);

// ---- Reads ----

// The engine's recall (filters applied inside each tier before the cut to k).
brain_core::Result<std::vector<brain_core::RecallHit>> recall(brain_core::MasEngine& engine,
                                                              brain_core::RecallQuery query);
// The exact scan behind the explanations; a query user limits it to that user.
std::vector<brain_core::ExplainEntry> exact_search(brain_core::MasEngine& engine, const brain_core::RecallQuery& query);
brain_core::ContextWindowResponse context_window(brain_core::MasEngine& engine,
                                                 brain_core::ContextWindowRequest request);

// The newest version of a memory, or "memory not found".
brain_core::Result<brain_core::RecallHit> get_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id);
// Every version of the chain, oldest first, or "memory not found".
brain_core::Result<std::vector<brain_core::RecallHit>> memory_history(brain_core::MasEngine& engine,
                                                                      const brain_core::MemoryId& id);

// Who owns a memory: the user of the newest version reachable from `id`
// (none inside when that version has no user); none at all when no record
// is known.
std::optional<std::optional<std::string>> memory_owner(brain_core::MasEngine& engine, const brain_core::MemoryId& id);

// Graph neighbours by activation, highest first; with `user_id` only that
// user's memories.
std::vector<std::pair<brain_core::MemoryId, float>> related_memories(brain_core::MasEngine& engine,
                                                                     const brain_core::MemoryId& id, uint64_t depth,
                                                                     const std::optional<std::string>& user_id);
// One spaced-repetition review of exactly this id; its next review time, or
// "not found".
brain_core::Result<int64_t> review_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id);

// Per-user views (live, unexpired memories of exactly that user).
std::vector<brain_core::MemoryHighlight> user_highlights(brain_core::MasEngine& engine, std::string_view user_id,
                                                         uint64_t limit);
std::string recent_summary(brain_core::MasEngine& engine, std::string_view user_id, uint64_t days, uint64_t limit);
std::optional<brain_core::MemoryHighlight> last_strong_event(brain_core::MasEngine& engine, std::string_view user_id,
                                                             float min_arousal);
// How many visible memories the user has (0 for none).
uint64_t user_memory_count(brain_core::MasEngine& engine, std::string_view user_id);

// ---- Changes ----

// A new version of the memory's newest version; its id.
brain_core::Result<brain_core::MemoryId> update_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id,
                                                       const brain_core::JsonValue& changes);
brain_core::Status forget_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id, std::string reason,
                                 const brain_core::MasForgetOptions& options);
brain_core::Status associate_memories(brain_core::MasEngine& engine, const brain_core::MemoryId& from,
                                      const brain_core::MemoryId& to, uint8_t edge_type, float strength);
// Forgets every not yet forgotten memory of the user (pinned ones stay and
// are not counted); how many went.
uint64_t forget_user_memories(brain_core::MasEngine& engine, const std::string& user_id);

// ---- Portable profile ----

// Import keys are idempotency keys of the target user: a key recorded for
// another user's memory is unknown here and its row is never replaced.
// The keys of the list recorded and unexpired (a failed lookup knows none).
std::unordered_set<std::string> known_import_keys(brain_core::MasEngine& engine, const std::vector<std::string>& keys,
                                                  const std::string& user_id);
// Records key -> memory for `ttl_secs`; failures are not reported.
void record_import_keys(brain_core::MasEngine& engine,
                        const std::vector<std::pair<std::string, brain_core::MemoryId>>& items, int64_t ttl_secs,
                        const std::string& user_id);

}  // namespace velmorinth_service::handlers
