/*
 * Builds a token-limited text window from a user's memories that fit a query. Recalled hits are
 * filtered by owner and session, merged with the hits of a keyword scan, grouped by the entity
 * they are about, ranked, and written as one line per group until the budget is spent. The profile
 * sets the limits along the way: hits fetched, depth, share of the allowance, line lengths and
 * group count. Engine data is read while collecting and grouping; ranking and writing work only on
 * the groups handed over, with one clock reading shared from scan to output.
 */
#include "mas/context/context.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "mas/context/context_entity.hpp"
#include "mas/engine.hpp"
#include "mas/read/batched_read.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/text.hpp"
#include "mas/words.hpp"
#include "semantic/embedding_fit.hpp"

namespace brain_core {
namespace {

// context_profile_limits indexes this table with the enumerator's numeric value, so the rows must
// stay in the order of ContextProfile.
constexpr std::array<ContextProfileLimits, 3> kProfiles = {{
    {"edge", 16, 1, 0.55f, 72, 96, 2, 3},
    {"standard", 30, 2, 0.8f, 112, 160, 4, 5},
    {"quality", 48, 3, 1.0f, 176, 240, 6, 8},
}};

// Weights of the keyword scan's score; a query that asks about the present
// weighs recency more and the words less.
struct ScanWeights {
  float overlap;
  float importance;
  float recency;
  float whole_query;
};
// Each set of weights adds up to 1, so a change to one weight needs a matching change to another.
// Tag and intent bonuses come on top, which is why the scan clamps its score.
constexpr ScanWeights kScanWeights{0.55f, 0.2f, 0.1f, 0.15f};
constexpr ScanWeights kScanWeightsRecent{0.4f, 0.15f, 0.35f, 0.1f};
// Memories copied per hold by the keyword scan.
constexpr size_t kScanBatch = 128;

// A greater score, with NaN below every number.
bool score_above(float a, float b) {
  // Two NaN scores are above each other in neither direction and so count as equal. std::sort
  // needs that consistency; a plain > would make NaN equal to every number and break the ordering.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// The first source alone names the layer. An empty list, a value above kTierGraph or a tier
// without a name falls back to "semantic".
std::string layer_name(const std::vector<uint8_t>& sources) {
  if (!sources.empty() && sources.front() <= kTierGraph) {
    if (std::optional<std::string_view> name = recall_source_name(sources.front())) return std::string(*name);
  }
  return "semantic";
}

size_t content_tokens(const RecallHit& hit) { return estimate_tokens(bytes_to_text(hit.content)); }

size_t memory_count(const std::vector<ContextEntityGroup>& groups, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) n += groups[i].memories.size();
  return n;
}

}  // namespace

const ContextProfileLimits& context_profile_limits(ContextProfile profile) {
  return kProfiles[static_cast<size_t>(profile)];
}

// Does not fail: surrounding white space and ASCII case are ignored, so " Quality " selects
// quality, and an absent or unknown name means standard.
ContextProfile parse_context_profile(const std::optional<std::string>& text) {
  if (!text) return ContextProfile::kStandard;
  const std::string name = ascii_to_lower(trim_unicode_whitespace(*text));
  if (name == "quality") return ContextProfile::kQuality;
  if (name == "edge") return ContextProfile::kEdge;
  return ContextProfile::kStandard;
}

bool in_context_scope(const MemoryRecord& record, const ContextWindowRequest& request) {
  // The owner is checked with a session id too: a session id alone would let
  // anyone who knows it read another user's memories.
  if (!record.user_id || *record.user_id != request.user_id) return false;
  // Once the request names a session, a record without a session id is out of scope, even for its
  // owner.
  if (request.session_id) return record.session_id && *record.session_id == *request.session_id;
  return true;
}

std::vector<RecallHit> context_keyword_scan(MasEngine& engine, const ContextWindowRequest& request,
                                            const KeywordSet& q, size_t k, int64_t now) {
  const bool recency = has_recency_marker(request.query);
  const ScanWeights& w = recency ? kScanWeightsRecent : kScanWeights;
  // An empty query would be found in every text by the whole-query test below;
  // context_window_from_recall therefore skips the scan when the query has no keywords.
  const std::string ql = ascii_to_lower(request.query);

  // Only the requesting user's records can be in scope: the map's per-user
  // list spares a walk of every stored memory. The records and texts are
  // copied in short batches and scored with no lock held, so a store never
  // waits behind the whole scan.
  std::vector<MemoryId> ids;
  std::vector<RecallHit> hits;
  std::vector<std::pair<MemoryRecord, Bytes>> batch;
  BatchedReader reader = BatchedReader::of_user(engine, request.user_id, {.batch_size = kScanBatch});
  const BatchedReadVisitor copy = [&](const MemoryId& id, const MemoryRecord& record, const Bytes* content,
                                      const SharedEmbedding*) {
    if (content == nullptr || !is_live(record) || is_expired(record, now) || !in_context_scope(record, request)) return;
    batch.emplace_back(record, *content);
        // Pushed in step with batch, and both are cleared together, so ids[i] belongs to batch[i]
        // when the hit is made.
        ids.push_back(id);
  };
  for (;;) {
    batch.clear();
    ids.clear();
    if (!reader.next(copy)) break;
    for (size_t i = 0; i < batch.size(); ++i) {
      const MemoryRecord& record = batch[i].first;
      const std::string text = bytes_to_text(batch[i].second);
      const float overlap = keyword_overlap(text, q);
      const std::string cl = ascii_to_lower(text);
      const bool whole = cl.find(ql) != std::string::npos;
      const float intent = intent_bonus(ql, record.category, cl);
      const float tag = tag_match_score(q, ql, record.tags);
      // Importance and recency only rank a memory; without a word, phrase, intent or tag match it
      // is not a hit, however new or important it is.
      if (!(overlap > 0.0f || whole || intent > 0.0f || tag > 0.0f)) continue;
      // With the ordinary weights, overlap 0.5, importance 0.6 and recency 0.2 and no other match
      // give 0.275 + 0.12 + 0.02 = 0.415. The score must be complete before the record is moved
      // into the hit below.
      const float score = std::clamp((whole ? w.whole_query : 0.0f) + tag + intent +
                                         static_cast<float>(context_recency(record, now)) * w.recency +
                                         overlap * w.overlap + record.importance * w.importance,
                                     0.0f, 1.0f);
      // The vector is looked up for the hits kept, below.
      hits.push_back(make_recall_hit(std::move(batch[i].first), std::move(batch[i].second), {}, {kTierSemantic},
                                     ids[i], score));
    }
  }
  // Sorting comes before the cut so that the best k survive, and the cut before the lookup so that
  // the embeddings lock is held for k hits at most. A hit without a stored embedding keeps an
  // empty one.
  sort_in_memory_order(hits, q, recency, now);
  if (hits.size() > k) hits.resize(k);
  auto embeddings = engine.embeddings.lock();
  for (RecallHit& hit : hits) {
    if (auto e = embeddings->find(hit.id); e != embeddings->end()) hit.embedding = e->second;
  }
  return hits;
}

// Joins both lists by memory id, recalled hits first. A memory in both keeps its recalled copy and
// takes the higher score: 0.4 recalled and 0.6 scanned give 0.6. Within the recalled list the
// first of several duplicates wins.
std::vector<RecallHit> merge_context_hits(std::vector<RecallHit> recalled, std::vector<RecallHit> scanned) {
  std::vector<RecallHit> merged;
  merged.reserve(recalled.size() + scanned.size());
  std::unordered_map<MemoryId, size_t, MemoryIdHash> position;
  for (RecallHit& hit : recalled) {
    if (position.emplace(hit.id, merged.size()).second) merged.push_back(std::move(hit));
  }
  for (RecallHit& hit : scanned) {
    auto [at, added] = position.emplace(hit.id, merged.size());
    if (added) {
      merged.push_back(std::move(hit));
      continue;
    }
    RecallHit& kept = merged[at->second];
    if (score_above(hit.score, kept.score)) kept.score = hit.score;
    // Appended at the end, because layer_name reads the front: a hit from another tier keeps that
    // tier as its layer.
    if (std::find(kept.sources.begin(), kept.sources.end(), kTierSemantic) == kept.sources.end())
      kept.sources.push_back(kTierSemantic);
  }
  return merged;
}

std::vector<ContextEntityGroup> group_context_hits(MasEngine& engine, const std::vector<RecallHit>& hits,
                                                   std::string_view user) {
  std::vector<ContextEntityGroup> groups;
  std::unordered_map<std::string, size_t> by_key;
  RelationNames names(engine.records, engine.contents);
  for (const RecallHit& hit : hits) {
    const std::string text = collapse_whitespace(bytes_to_text(hit.content));
    std::string name = name_entity(names, text, hit);
    std::optional<std::string> kind = resolve_entity_kind(engine, hit.id, name, user);
    std::string key = slugify_entity(name);
    // The kind is part of the key, so equal names of different kinds stay apart: slug "apple" with
    // kind "fruit" becomes "apple_fruit", while "apple" without a kind is its own group.
    if (kind) key += "_" + *kind;
    // The map stores an index, which stays valid while groups grows. The first hit of a key
    // supplies the group's name and kind; later ones only add their memory, in hit order.
    auto [at, added] = by_key.emplace(key, groups.size());
    if (added) groups.push_back(ContextEntityGroup{std::move(key), std::move(name), {}, std::move(kind)});
    groups[at->second].memories.push_back(hit);
  }
  return groups;
}

ContextWindowResponse write_context_window(std::vector<ContextEntityGroup> groups, std::string_view query,
                                           ContextProfile profile, size_t max_tokens, int64_t now) {
  const ContextProfileLimits& limits = context_profile_limits(profile);
  ContextWindowResponse out;
  out.profile_used = std::string(limits.name);

  const KeywordSet q = extract_query_keywords(query);
  const bool recency = has_recency_marker(query);
  const bool preference = has_preference_marker(query);

  // The budget: the profile's share of the allowance, rounded up in 32-bit
  // floating point, at least 1 and never above the allowance.
  const float share = std::ceil(static_cast<float>(max_tokens) * limits.budget_share);
  // A share that reaches the allowance takes the integer itself, since large counts are not exact
  // in f32: 16,777,217 would come back as 16,777,216.
  size_t budget = share >= static_cast<float>(max_tokens) ? max_tokens : static_cast<size_t>(share);
  // The outer min comes last so that an allowance of 0 stays 0 instead of being raised to 1.
  budget = std::min(std::max<size_t>(budget, 1), max_tokens);

  std::vector<float> scores;
  scores.reserve(groups.size());
  for (const ContextEntityGroup& g : groups) scores.push_back(group_score(g, q, recency, preference, now));
  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts indices, so the scores stay aligned with their groups and each group is moved just once,
  // below. Equal scores fall back to the key, which makes the order independent of how the groups
  // arrived.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (score_above(scores[a], scores[b])) return true;
    if (score_above(scores[b], scores[a])) return false;
    return groups[a].key < groups[b].key;
  });
  std::vector<ContextEntityGroup> ranked;
  ranked.reserve(groups.size());
  for (size_t i : order) ranked.push_back(std::move(groups[i]));

  const size_t cap = preference ? limits.max_groups_preference : limits.max_groups;
  const size_t selected = std::min(cap, ranked.size());
  // Groups beyond the cap are counted here; the loop below adds the selected ones that it leaves
  // out, so the two ranges must not overlap.
  out.omitted_facts_count = memory_count(ranked, selected, ranked.size());

  size_t used = 0;
  size_t raw = 0;
  std::vector<std::string> lines;
  // Runs only for a group whose line enters the window. The count and the highest doubt cover all
  // memories of the group, while the facts list holds just those that select_fact_memories picks.
  auto take_group = [&](const ContextEntityGroup& g) {
    out.facts_count += g.memories.size();
    for (const RecallHit& m : g.memories) {
      if (m.doubt_score > out.max_doubt_score) out.max_doubt_score = m.doubt_score;
    }
    for (const RecallHit& m : select_fact_memories(g.memories, q, recency, limits.depth, now)) {
      ContextFact fact;
      fact.content = compact_fact_text(bytes_to_text(m.content), limits.fact_bytes);
      fact.entity_key = g.key;
      fact.relevance_score = m.score;
      fact.layer = layer_name(m.sources);
      fact.doubt_score = m.doubt_score;
      fact.token_cost = estimate_tokens(fact.content);
      out.facts.push_back(std::move(fact));
    }
  };
  for (size_t i = 0; i < selected; ++i) {
    const ContextEntityGroup& g = ranked[i];
    std::string line = render_fact_line(g, q, limits.depth, recency, limits.item_bytes, now);
    for (const RecallHit& m : g.memories) raw += content_tokens(m);
    const size_t cost = estimate_tokens(line);
    // Sizes are unsigned, so the subtraction is made only while something is left; otherwise it
    // would wrap to a huge room.
    const size_t room = used >= budget ? 0 : budget - used;
    if (cost <= room) {
      lines.push_back(std::move(line));
      used += cost;
      take_group(g);
      continue;
    }
    // With a budget of 50 and lines costing 30 and 25, the second finds a room of 20 and ends the
    // window; a shorter third line is not tried, which keeps the output a prefix of the ranking.
    if (used >= budget || !lines.empty()) {
      // A later line that does not fit is never shortened; it ends the window.
      out.omitted_facts_count += memory_count(ranked, i, selected);
      break;
    }
    // The first line alone is too long: shortened to the budget.
    const size_t room_bytes = room > std::numeric_limits<size_t>::max() / 4 ? std::numeric_limits<size_t>::max()
                                                                               : room * 4;
    // The room is turned into bytes at four per token, so 20 tokens allow 80 bytes; the product is
    // capped because a huge room would overflow it.
    std::string cut = truncate_text(line, room_bytes);
    // If nothing is left after the cut, the group itself counts as omitted too, hence i here and i
    // + 1 in the other branch.
    if (cut.empty()) {
      out.omitted_facts_count += memory_count(ranked, i, selected);
    } else {
      used += estimate_tokens(cut);
      lines.push_back(std::move(cut));
      take_group(g);
      out.omitted_facts_count += memory_count(ranked, i + 1, selected);
    }
    break;
  }

  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.context += '\n';
    out.context += lines[i];
  }
  out.tokens_used = used;
  // 100 tokens written for 400 tokens of content give 0.75. The clamp yields 0 when the lines cost
  // more than their source, and the test for 0 avoids a division by zero.
  out.compression_ratio =
      raw == 0 ? 0.0f : std::clamp(1.0f - static_cast<float>(used) / static_cast<float>(raw), 0.0f, 1.0f);
  out.low_confidence = out.max_doubt_score > kLowConfidenceDoubt;
  return out;
}

ContextWindowResponse context_window_from_recall(MasEngine& engine, const ContextWindowRequest& request,
                                                 ContextProfile profile, std::vector<RecallHit> recalled) {
  const int64_t now = engine.clock->now_micros();
  // The scope is checked again on the recalled records, before the merge, because merging and
  // grouping no longer look at owner or session.
  std::erase_if(recalled, [&](const RecallHit& hit) { return !in_context_scope(hit.record, request); });
  const KeywordSet q = extract_query_keywords(request.query);
  std::vector<RecallHit> scanned;
  if (!q.empty()) scanned = context_keyword_scan(engine, request, q, context_profile_limits(profile).k, now);
  std::vector<ContextEntityGroup> groups =
      group_context_hits(engine, merge_context_hits(std::move(recalled), std::move(scanned)), request.user_id);
  return write_context_window(std::move(groups), request.query, profile, request.max_tokens, now);
}

RecallQuery context_recall_query(const ContextWindowRequest& request, ContextProfile profile, uint64_t dim) {
  const ContextProfileLimits& limits = context_profile_limits(profile);
  RecallQuery query;
  // A request without an embedding still needs a vector of the engine's length, so it gets zeros;
  // one of another length is fitted to dim.
  if (request.embedding.empty()) {
    query.embedding.assign(dim, 0.0f);
  } else if (request.embedding.size() == dim) {
    query.embedding = request.embedding;
  } else {
    query.embedding = resize_embedding(request.embedding, dim);
  }
  // The user filter stays on with a session id: a session never opens another
  // user's memories.
  query.user_id = request.user_id;
  query.session_id = request.session_id;
  query.text = request.query;
  query.k = limits.k;
  query.max_depth = limits.depth;
  query.include_versions = false;
  return query;
}

ContextWindowResponse build_context_window(MasEngine& engine, ContextWindowRequest request) {
  const ContextProfile profile = parse_context_profile(request.profile);
  // Nothing could be written with no allowance, so recall and scan are skipped; the reply still
  // names the profile that was chosen.
  if (request.max_tokens == 0) {
    ContextWindowResponse empty;
    empty.profile_used = std::string(context_profile_limits(profile).name);
    return empty;
  }
  // The engine's dimension is fixed when it is built.
  RecallQuery query = context_recall_query(request, profile, engine.config.embedding_dim);
  std::vector<RecallHit> recalled;
  // A failed recall leaves the window to the keyword scan.
  if (Result<std::vector<RecallHit>> hits = mas_recall(engine, std::move(query))) recalled = std::move(*hits);
  return context_window_from_recall(engine, request, profile, std::move(recalled));
}

}  // namespace brain_core
