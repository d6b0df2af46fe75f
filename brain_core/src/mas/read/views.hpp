// Per-user views of the engine's memories and the profile-fact upsert.
//
// The views answer questions about one user: the most important memories
// (`mas_user_highlights`), a one-line summary of the recent ones
// (`mas_recent_summary`), the latest strongly aroused one
// (`mas_last_strong_event`), the emotional tone over all of them
// (`mas_user_emotion_summary`) and the portable export
// (`mas_export_user_profile`). They read only the records and contents maps
// and never fail. The views of a bounded result hold both (records, then
// contents) for their walk; the export, as long as the user's history, reads
// them in batches (`UserExportReader`) and holds them for one batch at a time.
//
// A view sees a memory of the user when its record carries exactly the
// requested user id, is live (neither superseded nor deleted) and is not
// expired at the engine clock's now.
//
// A profile fact is a memory of the user tagged "profile:<key>" with the
// content "<key>: <value>". `mas_upsert_profile_fact` stores a new one, or
// rewrites the user's visible fact of that key in place (same id). The
// rewrite is logged as an update record under the fact's own id before any
// map changes, so a restart shows the new value, and then reaches the
// episodic and semantic stores as a replay of that record does; a deleted,
// superseded or expired fact is never rewritten (a fresh fact is stored
// instead).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/engine.hpp"
#include "mas/read/batched_read.hpp"

namespace brain_core {

struct MemoryHighlight {
  std::string content;  // empty when the contents map has no entry
  std::vector<std::string> tags;
  MemoryId id;
  float importance = 0.0f;
  float valence = 0.0f;
  float arousal = 0.0f;

  bool operator==(const MemoryHighlight&) const = default;
};

struct UserEmotionSummary {
  std::string dominant_emotion;  // "Joy" .. "Trust", or "None"
  uint64_t count = 0;
  float mean_valence = 0.0f;
  float mean_arousal = 0.0f;
  float mean_dominance = 0.0f;
};

struct PortableProfileMemory {
  std::string id;  // hyphenated lower-case
  std::string content;
  std::vector<std::string> tags;
  std::string created_at;  // RFC 3339
  std::optional<std::string> category;
  float importance = 0.0f;
  float valence = 0.0f;
  float arousal = 0.0f;
  uint32_t access_count = 0;

  bool operator==(const PortableProfileMemory&) const = default;
};

struct PortableProfileStats {
  uint64_t total_memories = 0;
  std::optional<std::string> earliest_memory;
  std::optional<std::string> latest_memory;
};

inline constexpr uint32_t kPortableProfileSchemaVersion = 1;

struct PortableUserProfile {
  uint32_t schema_version = kPortableProfileSchemaVersion;
  std::string exported_at;  // RFC 3339
  std::string user_id;
  PortableProfileStats stats;
  std::vector<PortableProfileMemory> memories;  // oldest first
};

// The label of a primary-emotion byte: 1 "Joy", 2 "Sadness", 3 "Anger",
// 4 "Fear", 5 "Surprise", 6 "Disgust", 7 "Trust"; any other value "None".
std::string_view primary_emotion_label(uint8_t code);

// The user's visible memories by importance, highest first (NaN last; equal
// importances in walk order), at most `limit` of them.
std::vector<MemoryHighlight> mas_user_highlights(MasEngine& engine, std::string_view user_id, uint64_t limit);

// The texts of the user's visible memories created in the last `days` days,
// by importance (highest first), at most `limit`, joined with " | "; "No
// recent memories." when there are none.
std::string mas_recent_summary(MasEngine& engine, std::string_view user_id, uint64_t days, uint64_t limit);

// The user's visible memory with arousal at least `arousal_threshold` that
// was updated last (ties to the greater id); none when no memory qualifies.
std::optional<MemoryHighlight> mas_last_strong_event(MasEngine& engine, std::string_view user_id,
                                                     float arousal_threshold);

// Count, means and most frequent primary emotion (equal tallies go to the
// greater code) of the user's visible memories; none when there are none.
std::optional<UserEmotionSummary> mas_user_emotion_summary(MasEngine& engine, std::string_view user_id);

// The user's visible memories that have content and a writable creation
// time, oldest first (equal times by id).
std::vector<PortableProfileMemory> collect_user_export_items(MasEngine& engine, std::string_view user_id);

// The portable profile of the user: schema 1, exported now, the export
// items and their count and first and last creation times.
PortableUserProfile mas_export_user_profile(MasEngine& engine, std::string_view user_id);

// The export read in batches (mas/read/batched_read.hpp), so a user with many
// memories never holds the records and contents maps for the whole export,
// and a caller can write the document as it goes.
//
// Construction walks the user's memories in batches and orders the exported
// ones (oldest first, equal times by id); `head` is then the document without
// its memories: schema, exported_at (taken then), user and stats. `next`
// reads the memories in that order, a batch at a time, each as it is at its
// read. A memory forgotten or expired meanwhile is left out although the
// stats count it; one updated meanwhile is exported as the version that was
// live when the export began.
class UserExportReader {
 public:
  UserExportReader(MasEngine& engine, std::string_view user_id, size_t batch_size = kDefaultReadBatch);

  const PortableUserProfile& head() const { return head_; }
  // Appends the next batch's memories to `out`; false once all were read.
  bool next(std::vector<PortableProfileMemory>& out);
  bool done() const { return reader_.done(); }

 private:
  MasEngine* engine_;
  PortableUserProfile head_;
  BatchedReader reader_;
};

struct ProfileFactResult {
  MemoryId id;
  bool created = false;  // false: an existing fact was rewritten
};

// Stores the fact "<key>: <value>" for the user (tags "profile" and
// "profile:<key>", category "profile", memory type 2, pinned, linked to
// recent memories), or rewrites the user's visible fact of that key: new
// content, embedding (fitted to the engine's dimension), category "profile",
// one "profile:<key>" tag at the end, updated now, and importance (clamped to
// [0, 1]) and time to live when given. Errors: the store's, or "wal append
// failed: ..." for a rewrite the log refused (nothing changed then).
Result<ProfileFactResult> mas_upsert_profile_fact(MasEngine& engine, std::string_view user_id, std::string_view key,
                                                  std::string_view value, std::optional<float> importance,
                                                  std::optional<int64_t> ttl_days, std::vector<float> embedding);

}  // namespace brain_core
