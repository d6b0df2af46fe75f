// The context window: a user's question turned into a short block of text an
// agent can put into its prompt, with the structured facts behind it.
//
// Memories come from the engine's recall and from an exact keyword scan of
// the user's own memories; they are grouped by the entity they are about
// (mas/context/context_entity.hpp), the groups ranked and written one line each
// (mas/context/context_facts.hpp), and the whole cut to a token budget that follows
// from the caller's allowance and a quality profile. Nothing is written
// except what the recall itself updates (access statistics).
//
// Scope: without a session id only the requesting user's memories count;
// with one, a memory must belong to that session and still to the requesting
// user, so a session id never opens another user's memories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mas/context/context_facts.hpp"
#include "mas/record.hpp"

namespace brain_core {

struct MasEngine;

enum class ContextProfile : uint8_t { kEdge = 0, kStandard = 1, kQuality = 2 };

// The numbers a profile selects.
struct ContextProfileLimits {
  std::string_view name;         // "edge", "standard", "quality"
  size_t k;                      // recall k, and the scan hits kept
  size_t depth;                  // recall max_depth, and the memories per fact line
  float budget_share;            // share of max_tokens that forms the token budget
  size_t item_bytes;             // byte limit of one item in a line
  size_t fact_bytes;             // byte limit of a fact's content
  size_t max_groups;             // lines written at most
  size_t max_groups_preference;  // the same when the query states a preference
};

const ContextProfileLimits& context_profile_limits(ContextProfile profile);

// "quality" and "edge" (white space trimmed, ASCII letters in any case);
// anything else, absent included, is standard.
ContextProfile parse_context_profile(const std::optional<std::string>& text);

struct ContextWindowRequest {
  std::string user_id;
  std::string query;  // may be empty
  size_t max_tokens = 500;
  std::vector<float> embedding;  // may be empty or of another length than the engine's
  std::optional<std::string> session_id;
  std::optional<std::string> profile;
};

// One memory behind a written line.
struct ContextFact {
  std::string content;     // the text compacted to the profile's fact limit
  std::string entity_key;  // the key of its group
  float relevance_score = 0.0f;
  std::string layer;  // the tier that first produced it: "hot_buffer", "episodic", "semantic", "graph"
  float doubt_score = 0.0f;
  size_t token_cost = 0;

  bool operator==(const ContextFact&) const = default;
};

struct ContextWindowResponse {
  std::string context;  // the written lines joined with "\n"
  size_t tokens_used = 0;
  size_t facts_count = 0;  // memories of the groups whose line was written
  float compression_ratio = 0.0f;
  std::string profile_used;
  float max_doubt_score = 0.0f;
  bool low_confidence = false;  // max_doubt_score > 0.7
  size_t omitted_facts_count = 0;
  std::vector<ContextFact> facts;
};

struct RecallQuery;

// The recall a window makes: the request's user (kept with a session id),
// session and query text, its embedding fitted to `dim` (zeros when empty),
// and the profile's k and depth.
RecallQuery context_recall_query(const ContextWindowRequest& request, ContextProfile profile, uint64_t dim);

// Builds the window. Never fails: a failed recall leaves the window to the
// keyword scan. `max_tokens` 0 gives an empty window without a recall.
ContextWindowResponse build_context_window(MasEngine& engine, ContextWindowRequest request);

// The steps after the recall, each a function of what the earlier ones found.

// Whether a record is within the request's scope (see the top of the file).
bool in_context_scope(const MemoryRecord& record, const ContextWindowRequest& request);

// The exact keyword scan of the memories in scope: live, unexpired memories
// with text whose words, whole text, category or tags meet the query
// keywords `q`; scored, ordered in the memory order and cut to `k`. Reads
// the user's records and texts in short batches, one map at a time, and
// scores them with no lock held; vectors only for the hits kept.
std::vector<RecallHit> context_keyword_scan(MasEngine& engine, const ContextWindowRequest& request,
                                            const KeywordSet& q, size_t k, int64_t now);

// The recall hits, then the scan hits they lack; a memory found by both keeps
// the recall's hit with the greater score and tier 2 among its sources.
std::vector<RecallHit> merge_context_hits(std::vector<RecallHit> recalled, std::vector<RecallHit> scanned);

// One group per entity key, in the order keys first appear, each with its
// memories in the order given; kinds are read from `user`'s memories only.
std::vector<ContextEntityGroup> group_context_hits(MasEngine& engine, const std::vector<RecallHit>& hits,
                                                   std::string_view user);

// Ranks the groups and writes the lines and facts within the token budget.
ContextWindowResponse write_context_window(std::vector<ContextEntityGroup> groups, std::string_view query,
                                           ContextProfile profile, size_t max_tokens, int64_t now);

// Everything after the recall: scan (when the query has keywords), merge,
// grouping, writing. Hits out of the request's scope are dropped.
ContextWindowResponse context_window_from_recall(MasEngine& engine, const ContextWindowRequest& request,
                                                 ContextProfile profile, std::vector<RecallHit> recalled);

}  // namespace brain_core
