// Recall: the engine's search, and the scoring it shares with the exact scan
// and the context window.
//
// A recall asks its tiers at once on the engine's recall arena (the word
// index by the query's stems, the hot buffer by keywords for what the index
// has not seen, the episodic and the semantic store by the query embedding),
// merges what they find by memory id, checks every candidate against the
// engine's record of it, scores it with fixed weights for similarity,
// importance, emotional closeness and recency, lets the association graph
// lift candidates linked to the best few of them (never above those), and
// returns the best k, followed on request by their earlier versions.
//
// Words: the word index (mas/state/word_index.hpp) gives the memories holding the
// most of the query's stems, within the query's user and record filters, at
// most max(4 x k, 64) of them (tier code 0, as the hot buffer's). With
// stems, the hot buffer's matches that the index holds are left to it.
//
// A recall is not read-only: every candidate that passes the checks and has
// a record is marked accessed and reviewed (records map only), the first ten
// returned memories are logged as co-activated, the engine's metrics count the
// recall, and with auditing on a retrieval-log row is written in the
// background (counted in `pending_writes`).
//
// Candidates without a record (a tier still holding a memory the maps no
// longer have) can satisfy no record filter: they are dropped whenever the
// query filters by user, session, category, tags or minimum importance, and
// always when they come from the hot buffer. Kept ones get a neutral
// placeholder record and are never expanded into versions.
//
// Record filters complete the top k: each tier searches only among the
// memories the filters may let through, so a filtered recall returns k hits
// whenever the tiers hold k matching memories, and the filter's nearest
// whatever the filter's size and its share of the store: the way each tier
// searches is chosen by them (mas/state/recall_routes.hpp: each memory
// measured, the tiers' own searches widened, or the episodic graph walked
// among the filter's memories). A user or a category alone is served by the
// records map's id list of it (or its length alone), read without its
// records; when a vector tier's answer there names a memory whose record
// fails the checks (superseded, deleted, expired since), both vector tiers
// search again without it, and after a few rounds among the memories whose
// records pass. Any other filter gathers those memories
// first (through the user's or category's list when the query names one,
// else a walk of the map in short holds). The category and session filters
// are decided by the records alone.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/parts.hpp"
#include "mas/record.hpp"
#include "mas/state/episodic_tail.hpp"
#include "mas/state/recall_routes.hpp"
#include "mas/state/word_index.hpp"

namespace brain_core {

struct MasEngine;
struct EmotionEngine;
struct SemanticFilters;
class SemanticStore;

struct RecallQuery {
  std::optional<int64_t> created_after;   // semantic search only, microseconds
  std::optional<int64_t> created_before;  // semantic search only, microseconds
  std::optional<std::string> user_id;
  std::optional<std::vector<std::string>> tags;  // every one must be among the record's
  std::optional<std::string> category;
  std::optional<std::string> session_id;
  std::optional<float> min_valence, max_valence;  // semantic search only
  std::optional<float> min_arousal, max_arousal;  // semantic search only
  std::optional<float> min_importance;
  std::optional<float> emotion_weight;  // 0.3 when absent, clamped to [0, 1]
  std::string text;                     // may be empty
  std::vector<float> embedding;         // may be empty; passed to the tiers unchanged
  size_t k = 0;
  size_t max_depth = 0;  // graph activation depth; 0: no graph
  bool include_versions = false;
};

// What one tier job found for one memory. `content` comes from the hot buffer
// and the episodic store; `score` is meaningful for the semantic store only
// (1 / (1 + distance)).
struct RecallItem {
  uint8_t source = 0;  // tier code
  MemoryId id;
  std::optional<Bytes> content;
  float score = 0.0f;
};

// A recall asking for more results than this is long work: its searches
// cost in proportion to k, so it searches its tiers one after another on its
// caller's thread instead of handing them to the recall arena, whose workers
// serve the short recalls beside it. (The service runs searches asking for
// more on its long-job pool.)
inline constexpr size_t kLongRecallK = 100;

// From this many memories on, the semantic tier of an exact filter scans its
// index's probed cells for them instead of finding each one's position: a
// scan of a few thousand codes costs less than as many scattered look-ups.
// (The episodic tier measures every one of them.)
inline constexpr size_t kRecallSemanticScanFrom = 2048;

// The memories a filtered recall may return.
struct RecallFilter {
  std::vector<MemoryId> ids;  // each once
  // Their keys (bytes 8 to 15 of each id, as the episodic store keys them),
  // once filled: a set of 8-byte keys costs a fraction of one of ids. Two ids
  // sharing a key are told apart by the record checks every hit passes.
  boost::unordered_flat_set<uint64_t> keys;
  bool exact = true;           // each one measured; otherwise the walk (recall_routes.hpp)
  bool semantic_scan = false;  // exact, and the semantic tier scans its index's probed cells for `keys`

  bool admits(const MemoryId& id) const;
};

// A filter over `ids` (each once) taking the way `route` (exact or walk);
// an exact one of at least `semantic_scan_from` ids lets the semantic tier
// scan its index. Without `with_keys` an exact filter's `keys` is left for
// `fill_recall_filter_keys` (the episodic tier does not read an exact
// filter's keys).
RecallFilter make_recall_filter(std::vector<MemoryId> ids, RecallRoute route = RecallRoute::kExact,
                                size_t semantic_scan_from = kRecallSemanticScanFrom, bool with_keys = true);
// The filter over `ids` on the way `limits` choose for them among `live`
// memories, for a recall of k hits (the wide way, which needs no filter,
// counts as the walk here).
RecallFilter make_recall_filter_for(std::vector<MemoryId> ids, size_t live, size_t k, const RecallRouteLimits& limits);
void fill_recall_filter_keys(RecallFilter& filter);

// The ids whose records pass the query's record filters at `now` (live,
// unexpired, user, session, category, tags, minimum importance), read in
// short holds of the records map.
std::vector<MemoryId> recall_filtered_ids(MasEngine& engine, const RecallQuery& query, int64_t now);

// Where the tier jobs leave their lists: each job sends exactly one, and the
// recall reads them in order of arrival. Safe from any thread.
class RecallReplies {
 public:
  void send(std::vector<RecallItem> items);
  // The lists received so far, in order of arrival.
  std::vector<std::vector<RecallItem>> take();

 private:
  std::mutex mutex_;
  std::vector<std::vector<RecallItem>> lists_;
};

// Hot-buffer entries whose lower-cased text contains any keyword (or, with no
// keywords, the whole lowered query), as items of code 0 with the content as
// stored. Entries that are not valid UTF-8 never match. Scans under the hot
// buffer's lock without copying the entries that do not match. With a
// filter, only entries of its memories.
void recall_hot_lookup(std::string_view lowered, std::span<const std::string> keywords, HotBufferPart& hot,
                       RecallReplies& out, const RecallFilter* only = nullptr);
// The memories of the word index holding the most of `stems` (distinct)
// whose records pass the query's checks, at most max(4 x k, 64), most held
// first (code 0, no content); with a filter (its member set filled), only
// its memories.
void recall_word_job(MasEngine& engine, std::span<const std::string> stems, const RecallQuery& query,
                     RecallReplies& out, const RecallFilter* only = nullptr);
// The episodic store's k nearest (code 1, the stored payload as content),
// with a filter the k nearest of its memories (measured one by one, or a
// walk of the graph among their keys); a failed search sends an empty list. The store's lock is held only before and after the walk of its
// graph (EpisodicSearch), so searches walk side by side and stores go on
// beside them. `walking`, when set, runs before each walk, the store's lock
// released and its graph's gate held shared. With `tail` (a crash start's
// memories not yet in the store, taken before the call:
// mas/state/episodic_tail.hpp), its k nearest of the filter's memories are
// sent too, measured exactly (code 1, no content).
void recall_episodic_job(std::span<const float> embedding, size_t k, EpisodicPart& episodic, RecallReplies& out,
                         const RecallFilter* only = nullptr, const std::function<void()>& walking = {},
                         const EpisodicTailVectors* tail = nullptr);
// The semantic store's k nearest under the filters (code 2, score 1 / (1 + d)),
// with a record filter the k nearest of its memories. Searches hold the
// store shared, side by side. `searching`, when set, runs before the search,
// the store held shared.
void recall_semantic_job(std::span<const float> embedding, size_t k, const SemanticFilters& filters,
                         SemanticPart& semantic, RecallReplies& out, const RecallFilter* only = nullptr,
                         const std::function<void()>& searching = {});

// Recall (see the top of this file). Error: the version history's error when
// versions are asked for and a hit's history cannot be read (the record
// updates and metrics have then happened).
Result<std::vector<RecallHit>> mas_recall(MasEngine& engine, RecallQuery query);

// ---- Scoring shared by recall, the exact scan and the context window ----

// The query's valence and arousal.
struct QueryEmotion {
  float valence = 0.0f;
  float arousal = 0.0f;
};

// The emotion of the query text; none for an empty text.
std::optional<QueryEmotion> query_emotion(const EmotionEngine& engine, std::string_view text);

// E: 0.5 x ((1 - |dv|) + (1 - |da|)) against the query's emotion; 0.5 without one.
float emotional_closeness(const std::optional<QueryEmotion>& query, const MemoryRecord& record);

// The recency decay 2^(-age / half-life) with the age since `last_accessed_at`
// in days, never negative (a future access time counts as now); 0.1 for a
// memory never accessed (`last_accessed_at` 0).
float recency_factor(const MemoryRecord& record, int64_t now);

// The base score never falls below 0.35 for the categories
// "personal/preference", "personal/profile" and "work".
float with_category_floor(const MemoryRecord& record, float base);

// The access-count bonus: 0.01 per access, at most 0.1.
float access_bonus(const MemoryRecord& record);

// A recall candidate's score before the graph: S (0.4 x its similarity to
// the query, 0.2 without one) + 0.3 x importance + 0.2 x E + 0.1 x recency,
// with the category floor, blended with E by the emotion weight w (0.3 when
// absent, clamped to [0, 1]), plus the access bonus, at most 1.
//
// Recall's similarity, for a query with a client embedding or stems:
// max(C, K), C = max(0, cos) of the query and the candidate's stored vector
// (fitted to the engine's dimension) when both are clients' embeddings (not
// hash embeddings), K = the share of the query's distinct stems its text
// holds as whole words; 0 when C does not count and K is 0. A query with
// neither has none.
float recall_score(const MemoryRecord& record, std::optional<float> similarity,
                   const std::optional<QueryEmotion>& emotion, std::optional<float> emotion_weight, int64_t now);

// Whether a query's vector is a client's embedding: neither empty nor the
// hash embedding of its text (which stands in for a missing one and means
// nothing). Only then can C count.
bool query_vector_counts(const RecallQuery& query);

// Whether C counts between a query and a memory: the query's vector counts
// (query_vector_counts) and the memory's stored vector is its client's own,
// neither empty nor a stand-in. `stands_in` is the word index's mark for the
// memory, or, for a memory the index has not seen yet, is_stand_in_vector
// of its text, tags and vector (mas/write/word_upkeep.hpp). The explanation
// (mas/read/exact_scan.hpp) counts C by the same rule.
bool cosine_counts(bool query_counts, std::span<const float> stored, bool stands_in);

// Orders scores highest first with every NaN after all numbers (for stable sorts).
inline bool score_before(float a, float b) {
  if (a != a) return false;
  if (b != b) return true;
  return a > b;
}

}  // namespace brain_core
