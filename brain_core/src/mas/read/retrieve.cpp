#include "mas/read/retrieve.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "co_activation_log.hpp"
#include "core/text/unicode_text.hpp"
#include "emotion_engine/analysis.hpp"
#include "graph/graph_walk.hpp"
#include "mas/engine.hpp"
#include "mas/read/batched_read.hpp"
#include "mas/read/exact_scan.hpp"
#include "mas/read/history.hpp"
#include "mas/read/review.hpp"
#include "mas/state/dedup.hpp"
#include "mas/text.hpp"
#include "mas/write/word_upkeep.hpp"
#include "retrieval_log.hpp"
#include "semantic/embedding_fit.hpp"
#include "semantic/hash_embedding.hpp"

namespace brain_core {
namespace {

constexpr float kDefaultEmotionWeight = 0.3f;
constexpr float kNoSemanticScore = 0.2f;
constexpr size_t kGraphSeeds = 5;
// A candidate reached through the graph is lifted to this share of its
// activation: a neighbour helps, yet never passes the seed it came from.
constexpr float kActivationShare = 0.9f;
constexpr float kVersionScoreFactor = 0.95f;
// Results whose pairs a recall records as co-activated.
constexpr size_t kCoActivatedResults = 10;

constexpr uint32_t kCountMax = std::numeric_limits<uint32_t>::max();
constexpr float kMaxHalfLifeDays = 365.0f;

// glibc's memmem skips ahead by character pairs, several times faster than
// a first-character search on text where the needle's first letter is common.
bool text_contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// A record filter any candidate must pass; a record-less candidate cannot.
bool has_record_filter(const RecallQuery& q) {
  return q.user_id || q.session_id || q.category || (q.tags && !q.tags->empty()) || q.min_importance;
}

// Whether a stored record passes the query's checks at `now`.
bool record_passes(const MemoryRecord& r, const RecallQuery& q, int64_t now) {
  if (!is_live(r) || is_expired(r, now)) return false;
  if (q.session_id && r.session_id != q.session_id) return false;
  if (q.category && r.category != q.category) return false;
  if (q.user_id && r.user_id != q.user_id) return false;
  if (q.tags) {
    for (const std::string& tag : *q.tags) {
      if (std::find(r.tags.begin(), r.tags.end(), tag) == r.tags.end()) return false;
    }
  }
  if (q.min_importance && *q.min_importance > r.importance) return false;
  return true;
}

// A candidate being built: the hit and whether its record is the engine's
// own (a placeholder record is neither updated nor expanded into versions).
// Until the ranking, `hit.record` of a candidate with a record holds only
// what scoring reads (see scoring_copy); the kept hits get their full copy
// just before the records are touched.
struct Candidate {
  RecallHit hit;
  bool has_record = false;
  bool gone = false;                  // its record vanished before the full copy
  bool content_taken = false;         // `hit.content` already holds its text
  bool vector_taken = false;          // `vector` already holds the map's vector (none: empty)
  const RecallItem* first = nullptr;  // the item that created it
  SharedEmbedding vector;
};

// What the word index says of a candidate (none until taken).
struct CandidateWords {
  std::optional<IndexedWords> entry;
};

// How many of the sorted `query` stems the sorted `text` stems hold.
uint32_t held_stems(const std::vector<std::string>& text, const std::vector<std::string>& query) {
  uint32_t held = 0;
  for (const std::string& stem : query) held += std::binary_search(text.begin(), text.end(), stem) ? 1 : 0;
  return held;
}

// The text a hit shows: the stored text wins over a tier's copy; the first
// item's is the fallback. The caller holds the contents map.
void take_content(Candidate& c, const ContentMap& contents) {
  if (auto it = contents.find(c.hit.id); it != contents.end()) {
    c.hit.content = it->second;
  } else if (c.first->content) {
    c.hit.content = *c.first->content;
  }
  c.content_taken = true;
}

// C: max(0, cos) of the query and a stored vector fitted to `dim`; 0 when
// either has no length or the pair has no finite cosine. An unrelated
// memory (cosine 0 or below) gets nothing.
float vector_similarity(std::span<const float> query, const SharedEmbedding& stored, uint64_t dim) {
  std::optional<float> cos;
  if (stored.size() == dim) {
    cos = embedding_cosine(query, stored.span());
  } else {
    cos = embedding_cosine(query, resize_embedding(stored.span(), dim));
  }
  return cos && std::isfinite(*cos) ? std::fmax(0.0f, *cos) : 0.0f;
}

// Keyword candidates are at most this many, and at least kMinWordCandidates.
constexpr size_t kWordCandidatesPerHit = 4;
constexpr size_t kMinWordCandidates = 64;
// Candidates whose records are checked per hold of the records map.
constexpr size_t kWordCheckBatch = 256;

size_t word_candidate_cap(size_t k) {
  const size_t scaled = k > std::numeric_limits<size_t>::max() / kWordCandidatesPerHit
                            ? std::numeric_limits<size_t>::max()
                            : k * kWordCandidatesPerHit;
  return std::max(scaled, kMinWordCandidates);
}

// The fields of a record that recall scoring and the candidate fields read:
// copied for every candidate without its tags and texts.
MemoryRecord scoring_copy(const MemoryRecord& r) {
  MemoryRecord s;
  s.category = r.category;
  s.last_accessed_at = r.last_accessed_at;
  s.valence = r.valence;
  s.arousal = r.arousal;
  s.importance = r.importance;
  s.access_count = r.access_count;
  s.half_life_days = r.half_life_days;
  s.prune_score = r.prune_score;
  return s;
}

SemanticFilters semantic_filters(const RecallQuery& q) {
  SemanticFilters f;
  if (q.min_valence || q.max_valence) f.valence = SemanticRange{q.min_valence.value_or(-1.0f), q.max_valence.value_or(1.0f)};
  if (q.min_arousal || q.max_arousal) f.arousal = SemanticRange{q.min_arousal.value_or(0.0f), q.max_arousal.value_or(1.0f)};
  f.created_after = q.created_after;
  f.created_before = q.created_before;
  return f;
}

// Searches again without the memories whose records failed before a
// listed filter gathers the ones whose records pass.
constexpr int kRecallExclusionRounds = 3;

// Takes `gone` (sorted) out of a filter.
void exclude_from_filter(RecallFilter& f, const std::vector<MemoryId>& gone) {
  std::erase_if(f.ids, [&](const MemoryId& id) { return std::binary_search(gone.begin(), gone.end(), id); });
  for (const MemoryId& id : gone) f.keys.erase(episodic_key(id));
}

// Memories checked per hold while the filtered ids are gathered.
constexpr size_t kFilterCheckBatch = 1024;

// Runs a tier job; a job that throws (an allocation failure) sends nothing
// found, like a failed search.
template <class F>
void run_job(RecallReplies& out, F&& job) {
  try {
    job();
  } catch (const std::exception&) {
    out.send({});
  }
}

// The memories named by items of the episodic and the semantic tier whose
// records fail the query's checks at `now` (or are gone), each once.
std::vector<MemoryId> failing_vector_items(MasEngine& engine, const std::vector<std::vector<RecallItem>>& lists,
                                           const RecallQuery& query, int64_t now) {
  std::vector<MemoryId> failing;
  auto records = engine.records.lock();
  for (const auto& list : lists) {
    for (const RecallItem& item : list) {
      if (item.source == kTierHotBuffer) continue;
      auto it = records->find(item.id);
      if (it == records->end() || !record_passes(it->second, query, now)) failing.push_back(item.id);
    }
  }
  std::sort(failing.begin(), failing.end());
  failing.erase(std::unique(failing.begin(), failing.end()), failing.end());
  return failing;
}

// Access, recall count, half-life rules and the quality-4 review of one
// candidate's record at `now`.
void touch_record(MemoryRecord& r, int64_t now) {
  if (r.access_count != kCountMax) ++r.access_count;
  if (r.recall_count != kCountMax) ++r.recall_count;
  r.last_accessed_at = now;
  if (r.recall_count >= 3) r.half_life_days = std::fmin(r.half_life_days * 1.5f, kMaxHalfLifeDays);
  if (r.arousal > 0.7f) r.half_life_days = std::fmax(r.half_life_days, 30.0f);
  if (r.arousal < 0.2f && r.importance < 0.2f) r.half_life_days = std::fmin(r.half_life_days, 2.0f);
  sm2_review(r, kRecallReviewQuality, now);
}

// Queues the retrieval-log row; the first row queued while no writer runs
// starts one on the write pool, and pending_writes counts that writer until
// it has written every row queued meanwhile.
void queue_retrieval_log(MasEngine& engine, RetrievalLogEntry entry) {
  if (!engine.retrieval_log.add(std::move(entry))) return;
  MasEngine* target = &engine;
  queue_background_write(engine, [target] { retrieval_log_writer(brain_state_db(), target->retrieval_log); });
}

}  // namespace

bool RecallFilter::admits(const MemoryId& id) const { return keys.contains(episodic_key(id)); }

RecallFilter make_recall_filter(std::vector<MemoryId> ids, RecallRoute route, size_t semantic_scan_from,
                                bool with_keys) {
  RecallFilter f;
  f.ids = std::move(ids);
  f.exact = route == RecallRoute::kExact;
  f.semantic_scan = f.exact && f.ids.size() >= semantic_scan_from;
  if (with_keys || !f.exact) fill_recall_filter_keys(f);
  return f;
}

RecallFilter make_recall_filter_for(std::vector<MemoryId> ids, size_t live, size_t k, const RecallRouteLimits& limits) {
  const RecallRoute route = choose_recall_way(ids.size(), live, k, limits).route;
  return make_recall_filter(std::move(ids), route == RecallRoute::kExact ? route : RecallRoute::kWalk);
}

void fill_recall_filter_keys(RecallFilter& f) {
  if (!f.keys.empty() || f.ids.empty()) return;
  f.keys.reserve(f.ids.size());
  for (const MemoryId& id : f.ids) f.keys.insert(episodic_key(id));
}

std::vector<MemoryId> recall_filtered_ids(MasEngine& engine, const RecallQuery& query, int64_t now) {
  std::vector<MemoryId> ids;
  if (query.user_id) {
    ids = engine.records.lock()->ids_of_user(*query.user_id);
  } else if (query.category) {
    ids = engine.records.lock()->ids_of_category(*query.category);
  } else {
    ids = snapshot_all_record_ids(engine.records);
  }
  std::vector<MemoryId> passed;
  BatchedReader reader(engine, std::move(ids), {.batch_size = kFilterCheckBatch, .contents = false});
  reader.read_all([&](const MemoryId& id, const MemoryRecord& r, const Bytes*, const SharedEmbedding*) {
    if (record_passes(r, query, now)) passed.push_back(id);
  });
  return passed;
}

void RecallReplies::send(std::vector<RecallItem> items) {
  std::lock_guard<std::mutex> hold(mutex_);
  lists_.push_back(std::move(items));
}

std::vector<std::vector<RecallItem>> RecallReplies::take() {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::move(lists_);
}

void recall_hot_lookup(std::string_view lowered, std::span<const std::string> keywords, HotBufferPart& hot,
                       RecallReplies& out, const RecallFilter* only) {
  // With keywords, any of them; without, the whole lowered query.
  std::vector<std::string_view> needles(keywords.begin(), keywords.end());
  if (needles.empty()) needles.push_back(lowered);
  std::vector<NeedleMask> masks;
  masks.reserve(needles.size());
  for (std::string_view needle : needles) masks.emplace_back(triple_bits(needle));
  auto allowed = [&](const MemoryId& id) { return only == nullptr || only->admits(id); };
  std::vector<RecallItem> items;
  {
    auto buffer = hot.lock();
    const std::vector<HotEntry>& slots = buffer->slots();
    const std::vector<TripleSignature>& signatures = buffer->signatures();
    for (size_t slot = 0; slot < slots.size(); ++slot) {
      const TripleSignature& signature = signatures[slot];
      for (size_t i = 0; i < needles.size(); ++i) {
        if (!masks[i].admits(signature)) continue;
        const HotEntry& entry = slots[slot];
        if (!entry.content_is_text || !text_contains(entry.lowered, needles[i])) continue;
        if (allowed(entry.header.memory_id)) {
          items.push_back(RecallItem{kTierHotBuffer, entry.header.memory_id, entry.content, 0.0f});
        }
        break;
      }
    }
  }
  out.send(std::move(items));
}

void recall_episodic_job(std::span<const float> embedding, size_t k, EpisodicPart& episodic, RecallReplies& out,
                         const RecallFilter* only, const std::function<void()>& walking,
                         const EpisodicTailVectors* tail) {
  std::vector<RecallItem> items;
  EpisodicRestriction restriction;
  if (only != nullptr) restriction = EpisodicRestriction{&only->keys, only->ids, only->exact};
  EpisodicSearch search(embedding, k, std::nullopt, only != nullptr ? &restriction : nullptr);
  EpisodicStep step = episodic_search_begin(*episodic.lock(), search);
  while (step != EpisodicStep::kDone) {
    if (step == EpisodicStep::kWalk) {
      if (walking) walking();
      search.walk();
    } else {
      episodic.let_waiters_in();
    }
    step = episodic_search_finish(*episodic.lock(), search, [&] { return episodic.has_waiters(); });
  }
  Result<std::vector<EpisodicHit>> hits = search.outcome();
  if (hits) {
    items.reserve(hits->size());
    for (EpisodicHit& hit : *hits) {
      items.push_back(RecallItem{kTierEpisodic, hit.memory_id, std::move(hit.payload), 0.0f});
    }
  }
  // The tail's nearest go beside the graph's: recall scores every candidate
  // again, so proposing both lists loses none of the k nearest of the two.
  if (tail != nullptr && !tail->empty()) {
    // An exact filter's keys may still be being made on another thread: its
    // list is read instead.
    boost::unordered_flat_set<MemoryId, MemoryIdHash> listed;
    if (only != nullptr && only->exact) listed.insert(only->ids.begin(), only->ids.end());
    std::function<bool(const MemoryId&)> admits;
    if (only != nullptr && only->exact) {
      admits = [&listed](const MemoryId& id) { return listed.contains(id); };
    } else if (only != nullptr) {
      admits = [only](const MemoryId& id) { return only->admits(id); };
    }
    for (const MemoryId& id : episodic_tail_nearest(*tail, embedding, k, admits)) {
      items.push_back(RecallItem{kTierEpisodic, id, std::nullopt, 0.0f});
    }
  }
  out.send(std::move(items));
}

void recall_semantic_job(std::span<const float> embedding, size_t k, const SemanticFilters& filters,
                         SemanticPart& semantic, RecallReplies& out, const RecallFilter* only,
                         const std::function<void()>& searching) {
  std::vector<SemanticHit> hits;
  SemanticStore::Restriction restriction;
  if (only != nullptr) {
    restriction.ids = only->ids;
    restriction.exact = only->exact;
    if (!only->exact || only->semantic_scan) restriction.allows = [only](const MemoryId& id) { return only->admits(id); };
  }
  {
    auto store = semantic.lock_shared();
    if (searching) searching();
    if (*store) hits = (*store)->semantic_search(embedding, k, filters, only != nullptr ? &restriction : nullptr);
  }
  std::vector<RecallItem> items;
  items.reserve(hits.size());
  for (const SemanticHit& hit : hits) {
    items.push_back(RecallItem{kTierSemantic, hit.id, std::nullopt, 1.0f / (hit.distance + 1.0f)});
  }
  out.send(std::move(items));
}

void recall_word_job(MasEngine& engine, std::span<const std::string> stems, const RecallQuery& query,
                     RecallReplies& out, const RecallFilter* only) {
  std::vector<WordMatch> matches;
  if (!stems.empty()) {
    matches = engine.words.read(
        [&](const WordIndex& words) { return words.find(words.stem_numbers(stems), query.user_id); });
  }
  const size_t cap = word_candidate_cap(query.k);
  const int64_t now = engine.clock->now_micros();
  std::vector<RecallItem> items;
  for (size_t at = 0; at < matches.size() && items.size() < cap;) {
    auto records = engine.records.lock();
    for (const size_t end = std::min(matches.size(), at + kWordCheckBatch); at < end && items.size() < cap; ++at) {
      // A filter's own set answers first for most of the memories it leaves out.
      if (only != nullptr && !only->admits(matches[at].id)) continue;
      auto it = records->find(matches[at].id);
      if (it != records->end() && record_passes(it->second, query, now)) {
        items.push_back(RecallItem{kTierHotBuffer, matches[at].id, std::nullopt, 0.0f});
      }
    }
  }
  out.send(std::move(items));
}

namespace {

// A recall's query side: its record filter and the way its tiers search,
// the query's words and what the tiers sent back. Lives for the whole
// recall: the candidates point into `lists`.
struct RecallSearch {
  MasEngine& engine;
  const RecallQuery& query;
  bool record_filter = false;
  // A user or a category alone: the filter starts as the records map's list
  // of it, a superset of the memories that pass.
  bool listed_only = false;
  // The vector tiers' own searches, widened: no filter; the record checks
  // keep the filter's memories (see recall_routes.hpp).
  bool wide = false;
  // The hits each vector tier is asked for: k, more on the wide way.
  size_t tier_k = 0;
  // The memories whose records passed, when the filter gathered them.
  std::optional<std::vector<MemoryId>> gathered;
  std::optional<RecallFilter> filter;
  std::string lowered;
  std::vector<std::string> keywords;
  std::vector<std::string> stems;
  SemanticFilters filters;
  std::optional<QueryEmotion> emotion;
  std::vector<std::vector<RecallItem>> lists;

  RecallSearch(MasEngine& e, const RecallQuery& q)
      : engine(e), query(q), tier_k(q.k), filters(semantic_filters(q)) {
    if (!query.text.empty()) {
      lowered = unicode_to_lower(query.text);
      keywords = recall_query_keywords(lowered);
      stems = distinct_stems(keywords);
    }
  }
  RecallSearch(const RecallSearch&) = delete;
  RecallSearch& operator=(const RecallSearch&) = delete;

  const RecallFilter* only() const { return filter ? &*filter : nullptr; }

  // 1. The memories a record filter lets through and the way the tiers
  // search among them, chosen by their number and share of the store. A user
  // or a category alone is answered by the records map's id list of it, a
  // superset of the memories that pass (it may name superseded, deleted,
  // expired or since-changed records), taken without reading a record (on
  // the wide way only its length); the records are checked after the tiers
  // ran (see search_again_if_needed and the merge). Any other filter is
  // decided by the records themselves up front.
  void choose_filter() {
    record_filter = has_record_filter(query);
    listed_only = record_filter && (query.user_id.has_value() != query.category.has_value()) && !query.session_id &&
                  !(query.tags && !query.tags->empty()) && !query.min_importance;
    if (listed_only) {
      // The list is copied under the map's lock, its keys made after.
      std::vector<MemoryId> listed;
      RecallWay way;
      {
        auto records = engine.records.lock();
        const size_t count = query.user_id ? records->ids_of_user_count(*query.user_id)
                                           : records->ids_of_category_count(*query.category);
        way = choose_recall_way(count, records->live_count(), query.k, engine.recall_routes);
        if (way.route != RecallRoute::kWide) {
          listed = query.user_id ? records->ids_of_user(*query.user_id) : records->ids_of_category(*query.category);
        }
      }
      take_way(way, std::move(listed));
    } else if (record_filter) {
      std::vector<MemoryId> passed = recall_filtered_ids(engine, query, engine.clock->now_micros());
      const size_t live = engine.records.lock()->live_count();
      const RecallWay way = choose_recall_way(passed.size(), live, query.k, engine.recall_routes);
      if (way.route == RecallRoute::kWide) {
        // Kept in case the wide way has to narrow.
        gathered = std::move(passed);
        take_way(way, {});
      } else {
        take_way(way, std::move(passed));
      }
    }
  }

  void take_way(const RecallWay& way, std::vector<MemoryId> ids) {
    wide = way.route == RecallRoute::kWide;
    tier_k = way.tier_k;
    // The keys of an exact filter are made once the episodic search, which
    // does not read them, is on its way.
    if (!wide) filter = make_recall_filter(std::move(ids), way.route, kRecallSemanticScanFrom, /*with_keys=*/false);
  }

  void episodic_job(RecallReplies& out) {
    run_job(out, [&] {
      // Taken before the search: a memory that leaves the tail after this is
      // in the graph before the walk begins.
      const std::shared_ptr<const EpisodicTailVectors> tail = episodic_tail_now(engine.episodic_tail);
      recall_episodic_job(query.embedding, tier_k, engine.episodic, out, only(),
                          [&] { mas_test_point(engine, MasTestPoint::kRecallEpisodicWalk, MemoryId{}); }, tail.get());
    });
  }

  void semantic_job(RecallReplies& out) {
    run_job(out, [&] {
      // Among a filter's own memories the semantic tier is asked for k: its
      // filtered scan of the index grows with what it is asked for, and the
      // episodic tier, which holds every memory, gives the ranking its room.
      recall_semantic_job(query.embedding, wide ? tier_k : query.k, filters, engine.semantic, out, only(),
                          [&] { mas_test_point(engine, MasTestPoint::kRecallSemanticSearch, MemoryId{}); });
    });
  }

  // The searches but the episodic one, and the query's emotion. A filter's
  // keys are made first: the episodic search reads only an exact filter's
  // list (a walk's keys were made with the filter).
  void run_on_this_thread(RecallReplies& replies, RecallReplies& hot_replies) {
    if (filter) fill_recall_filter_keys(*filter);
    semantic_job(replies);
    if (!stems.empty()) run_job(replies, [&] { recall_word_job(engine, stems, query, replies, only()); });
    if (!query.text.empty()) {
      run_job(hot_replies, [&] { recall_hot_lookup(lowered, keywords, engine.hot_buffer, hot_replies, only()); });
    }
    emotion = query_emotion(engine.emotion_engine, query.text);
  }

  // 2. Fan-out. The episodic search goes to the recall arena while this
  // thread, having joined it, runs the semantic search, scans the hot buffer
  // and scores the query's emotion (no engine lock held), then runs the
  // episodic search itself if no worker took it: the tiers are searched side
  // by side with one hand-off, so a short recall seldom sleeps waiting for a
  // worker. Isolated: while it waits, this thread runs its own search, never
  // another recall's. A long recall (more than kLongRecallK results) keeps
  // its searches on its own thread, one after another: its work stays within
  // its caller's bound (the service's long-job pool) and never takes the
  // arena's workers from the short recalls beside it.
  void fan_out() {
    RecallReplies replies;
    // The hot buffer's list stays apart: with stems, what the word index has
    // seen is the index's to answer.
    RecallReplies hot_replies;
    if (query.k > kLongRecallK) {
      episodic_job(replies);
      run_on_this_thread(replies, hot_replies);
    } else {
      tbb::task_group group;
      engine.recall_arena.execute([&] {
        tbb::this_task_arena::isolate([&] {
          group.run([&] { episodic_job(replies); });
          run_on_this_thread(replies, hot_replies);
          group.wait();
        });
      });
    }
    lists = replies.take();
    for (std::vector<RecallItem>& hot : hot_replies.take()) {
      if (!stems.empty() && !hot.empty()) {
        engine.words.read([&](const WordIndex& words) {
          std::erase_if(hot, [&](const RecallItem& item) { return words.contains(item.id); });
        });
      }
      lists.push_back(std::move(hot));
    }
  }

  // The vector tiers' lists give way to those of another search (the hot
  // buffer's and the word index's stay).
  void search_vector_tiers_again() {
    std::erase_if(lists, [](const std::vector<RecallItem>& list) {
      return !list.empty() && list.front().source != kTierHotBuffer;
    });
    RecallReplies again;
    if (filter) fill_recall_filter_keys(*filter);
    episodic_job(again);
    semantic_job(again);
    for (auto& list : again.take()) lists.push_back(std::move(list));
  }

  // On the wide way, about wide_margin x k of each vector tier's hits are the
  // filter's. A tier that found as many as it was asked for (so more lie
  // beyond) with fewer than k of them passing came back short: the filter's
  // memories lie further from the query there than their share says. Each
  // tier is judged on its own: one may hold memories the other has not (a
  // payload too long for an episodic slot, an episodic store that evicts).
  bool wide_short_of_k() {
    const int64_t now = engine.clock->now_micros();
    auto records = engine.records.lock();
    for (const auto& list : lists) {
      if (list.empty() || list.size() < tier_k || list.front().source == kTierHotBuffer) continue;
      size_t passing = 0;
      for (const RecallItem& item : list) {
        auto it = records->find(item.id);
        passing += it != records->end() && record_passes(it->second, query, now) ? 1 : 0;
      }
      if (passing < query.k) return true;
    }
    return false;
  }

  // A short wide search is asked once more, for kWideRecallAgainGrowth times
  // as many hits; still short, the vector tiers search among the filter's
  // memories instead (by walk, or measured when the records that pass are
  // few).
  void narrow_if_needed() {
    if (!wide || !wide_short_of_k()) return;
    wide_recall_again();
    if (!wide_short_of_k()) return;
    narrow_recall_route();
  }

  void wide_recall_again() {
    tier_k = tier_k > std::numeric_limits<size_t>::max() / kWideRecallAgainGrowth ? std::numeric_limits<size_t>::max()
                                                                        : tier_k * kWideRecallAgainGrowth;
    search_vector_tiers_again();
  }

  void narrow_recall_route() {
    std::vector<MemoryId> ids;
    size_t live = 0;
    if (gathered) {
      ids = std::move(*gathered);
      live = engine.records.lock()->live_count();
    } else {
      auto records = engine.records.lock();
      ids = query.user_id ? records->ids_of_user(*query.user_id) : records->ids_of_category(*query.category);
      live = records->live_count();
    }
    wide = false;
    tier_k = listed_tier_k(query.k, engine.recall_routes);
    filter = make_recall_filter_for(std::move(ids), live, query.k, engine.recall_routes);
    search_vector_tiers_again();
  }

  // When every memory a vector tier found among a listed superset passes the
  // record checks, its k nearest there are its k nearest among the passing
  // memories too. Otherwise both vector tiers search again without the ones
  // that failed (earlier versions and forgotten memories lie near their
  // successors and near the query alike); after a few such rounds, among the
  // memories whose records pass, gathered. (The hot buffer keeps every
  // match; the merge drops those that fail.)
  void search_again_if_needed() {
    if (!listed_only || wide) return;
    for (int round = 0; round < kRecallExclusionRounds; ++round) {
      const std::vector<MemoryId> failing = failing_vector_items(engine, lists, query, engine.clock->now_micros());
      if (failing.empty()) return;
      exclude_from_filter(*filter, failing);
      search_vector_tiers_again();
    }
    if (failing_vector_items(engine, lists, query, engine.clock->now_micros()).empty()) return;
    const size_t live = engine.records.lock()->live_count();
    filter = make_recall_filter_for(recall_filtered_ids(engine, query, engine.clock->now_micros()), live, query.k,
                                    engine.recall_routes);
    search_vector_tiers_again();
  }
};

// 3. Merge, in short holds of the records map. Items are taken in order of
// arrival; the first admitted item of an id decides its record, content and
// embedding, later ones add their tier to its sources. An id whose record
// fails the checks is decided once for all its items.
std::vector<Candidate> recall_merge(MasEngine& engine, const RecallSearch& search, int64_t now) {
  constexpr size_t kRejected = std::numeric_limits<size_t>::max();
  constexpr size_t kNoRecord = kRejected - 1;
  const RecallQuery& query = search.query;
  std::vector<Candidate> candidates;
  size_t item_count = 0;
  for (const auto& list : search.lists) item_count += list.size();
  // Per id: its candidate's index, or why it has none (yet).
  boost::unordered_flat_map<MemoryId, size_t, MemoryIdHash> decided;
  decided.reserve(item_count);
  candidates.reserve(item_count);
  auto add_candidate = [&](const RecallItem& item, MemoryRecord record, bool has_record) {
    Candidate& c = candidates.emplace_back();
    c.hit.record = std::move(record);
    c.has_record = has_record;
    c.first = &item;
    c.hit.id = item.id;
    c.hit.sources.push_back(item.source);
    c.hit.doubt_score = c.hit.record.prune_score;
    c.hit.low_confidence = c.hit.doubt_score > kLowConfidenceDoubt;
    return candidates.size() - 1;
  };
  std::vector<const RecallItem*> items;
  items.reserve(item_count);
  for (const auto& list : search.lists) {
    for (const RecallItem& item : list) items.push_back(&item);
  }
  engine.records.for_each_in_short_holds(items.size(), [&](const RecordMap& records, size_t i) {
    const RecallItem& item = *items[i];
    auto [slot, fresh] = decided.try_emplace(item.id, kNoRecord);
    if (!fresh && slot->second < kNoRecord) {
      // The word index and the hot buffer share a code: a tier counts once.
      std::vector<uint8_t>& sources = candidates[slot->second].hit.sources;
      if (std::find(sources.begin(), sources.end(), item.source) == sources.end()) sources.push_back(item.source);
      return;
    }
    if (!fresh && slot->second == kRejected) return;
    if (fresh) {
      if (auto it = records.find(item.id); it != records.end()) {
        slot->second =
            record_passes(it->second, query, now) ? add_candidate(item, scoring_copy(it->second), true) : kRejected;
        return;
      }
    }
    // A tier's memory the maps do not hold: it can satisfy no record
    // filter, and a hot-buffer entry without a record is one the maps
    // dropped (expired, merged) or one a store has not finished.
    if (search.record_filter || item.source == kTierHotBuffer) return;
    slot->second = add_candidate(item, placeholder_record(now, item.source), false);
  });
  return candidates;
}

// 4a. What the similarity reads of each candidate: its vector (short holds of
// the embeddings map) when the query's vector counts, and the word index's
// entry (one hold); a memory the index has not seen yet is read from its
// text. Taken under the locks; nothing is computed there.
std::vector<CandidateWords> recall_similarity_inputs(MasEngine& engine, const std::vector<std::string>& stems,
                                                     bool vector_counts, std::vector<Candidate>& candidates) {
  if (vector_counts) {
    engine.embeddings.for_each_in_short_holds(candidates.size(), [&](const EmbeddingMap& embeddings, size_t i) {
      Candidate& c = candidates[i];
      if (auto it = embeddings.find(c.hit.id); it != embeddings.end()) c.vector = it->second;
      c.vector_taken = true;
    });
  }
  std::vector<CandidateWords> terms(candidates.size());
  if (vector_counts || !stems.empty()) {
    engine.words.read([&](const WordIndex& words) {
      const std::vector<uint32_t> numbers = words.stem_numbers(stems);
      for (size_t i = 0; i < candidates.size(); ++i) terms[i].entry = words.entry(candidates[i].hit.id, numbers);
    });
  }
  const bool unseen = std::any_of(terms.begin(), terms.end(), [](const CandidateWords& t) { return !t.entry; });
  if (unseen && (vector_counts || !stems.empty())) {
    engine.contents.for_each_in_short_holds(candidates.size(), [&](const ContentMap& contents, size_t i) {
      if (!terms[i].entry) take_content(candidates[i], contents);
    });
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (terms[i].entry) continue;
      Candidate& c = candidates[i];
      IndexedWords e;
      if (!stems.empty()) e.held = held_stems(recall_word_stems(bytes_to_text(c.hit.content)), stems);
      e.stand_in_vector = vector_counts && is_stand_in_vector(c.hit.content, c.hit.record.tags, c.vector.span());
      terms[i].entry = e;
    }
  }
  return terms;
}

// 4b. Similarity to the query: S = 0.4 x max(C, K). C, the cosine to the
// candidate's own vector, counts only when both vectors are clients'
// embeddings (a hash embedding stands in for a missing one and means
// nothing); K is the share of the query's distinct stems its text holds. A
// candidate with neither has S = 0; a query with neither has the flat 0.2
// for every candidate. The cosines are computed with no lock held.
void recall_score_candidates(MasEngine& engine, const RecallSearch& search, int64_t now,
                             std::vector<Candidate>& candidates) {
  const RecallQuery& query = search.query;
  const std::vector<std::string>& stems = search.stems;
  const bool vector_counts = query_vector_counts(query);
  const std::vector<CandidateWords> terms = recall_similarity_inputs(engine, stems, vector_counts, candidates);
  for (size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    std::optional<float> similarity;
    if (vector_counts || !stems.empty()) {
      const IndexedWords& e = *terms[i].entry;
      const float k_share = stems.empty() ? 0.0f : static_cast<float>(e.held) / static_cast<float>(stems.size());
      const bool c_counts = cosine_counts(vector_counts, c.vector.span(), e.stand_in_vector);
      const float closeness = c_counts ? vector_similarity(query.embedding, c.vector, engine.config.embedding_dim) : 0.0f;
      similarity = std::fmax(closeness, k_share);
    }
    c.hit.score = recall_score(c.hit.record, similarity, search.emotion, query.emotion_weight, now);
  }
}

// 5. Graph activation from the best five candidates, each seeded with its
// own score: a memory linked to them is lifted to 0.9 x the activation that
// reaches it, and a seed is never lifted, so a neighbour never passes the
// match it hangs off. Every memory the activation reached is marked.
void recall_spread_activation(MasEngine& engine, size_t max_depth, std::vector<Candidate>& candidates) {
  if (max_depth == 0 || candidates.empty()) return;
  std::vector<uint32_t> best(candidates.size());
  std::iota(best.begin(), best.end(), 0u);
  const size_t seed_count = std::min(kGraphSeeds, best.size());
  std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(seed_count), best.end(),
                    [&](uint32_t a, uint32_t b) {
                      if (score_before(candidates[a].hit.score, candidates[b].hit.score)) return true;
                      if (score_before(candidates[b].hit.score, candidates[a].hit.score)) return false;
                      return a < b;
                    });
  best.resize(seed_count);
  std::sort(best.begin(), best.end(), [&](uint32_t a, uint32_t b) { return candidates[a].hit.id < candidates[b].hit.id; });
  std::vector<MemoryId> seeds;
  std::vector<float> seed_scores;
  std::vector<bool> is_seed(candidates.size(), false);
  for (uint32_t i : best) {
    seeds.push_back(candidates[i].hit.id);
    seed_scores.push_back(candidates[i].hit.score);
    is_seed[i] = true;
  }
  std::unordered_map<MemoryId, float> activation;
  {
    auto graph = engine.graph.lock();
    if (*graph) activation = spread_activation(**graph, seeds, max_depth, seed_scores);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    auto a = activation.find(c.hit.id);
    if (a == activation.end()) continue;
    if (!is_seed[i]) c.hit.score = std::fmax(c.hit.score, kActivationShare * a->second);
    if (std::find(c.hit.sources.begin(), c.hit.sources.end(), kTierGraph) == c.hit.sources.end()) {
      c.hit.sources.push_back(kTierGraph);
    }
  }
}

// 6. Rank: highest score first, equal scores in candidate order; the first
// k candidates' indexes.
std::vector<uint32_t> recall_rank(const std::vector<Candidate>& candidates, size_t k) {
  std::vector<uint32_t> order(candidates.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return score_before(candidates[a].hit.score, candidates[b].hit.score);
  });
  order.resize(std::min(order.size(), k));
  return order;
}

// 7. The kept hits take their full record copy, then every admitted
// candidate with a record is accessed and reviewed, including those the
// ranking cut, so the hits show their records as the recall found them
// (short holds of the records map). A kept memory whose record vanished
// meanwhile (forgotten) is left out. Returns the kept candidates in rank
// order.
std::vector<Candidate> recall_keep_and_touch(MasEngine& engine, std::vector<Candidate>& candidates,
                                             const std::vector<uint32_t>& order, int64_t now) {
  engine.records.for_each_in_short_holds(order.size(), [&](const RecordMap& records, size_t i) {
    Candidate& c = candidates[order[i]];
    if (!c.has_record) return;
    auto it = records.find(c.hit.id);
    if (it == records.end()) {
      c.gone = true;
    } else {
      c.hit.record = it->second;
    }
  });
  if (!engine.recall_leaves_records.load(std::memory_order_relaxed)) {
    engine.records.for_each_in_short_holds(candidates.size(), [&](RecordMap& records, size_t i) {
      const Candidate& c = candidates[i];
      if (!c.has_record) return;
      if (auto it = records.find(c.hit.id); it != records.end()) touch_record(it->second, now);
    });
  }
  std::vector<Candidate> kept;
  kept.reserve(order.size());
  for (uint32_t i : order) {
    if (!candidates[i].gone) kept.push_back(std::move(candidates[i]));
  }
  return kept;
}

// Texts and vectors of the hits kept that scoring did not read (a hit's
// parts never came from one instant anyway), in short holds of each map.
void recall_fill_kept(MasEngine& engine, std::vector<Candidate>& kept) {
  if (std::any_of(kept.begin(), kept.end(), [](const Candidate& c) { return !c.content_taken; })) {
    engine.contents.for_each_in_short_holds(kept.size(), [&](const ContentMap& contents, size_t i) {
      if (!kept[i].content_taken) take_content(kept[i], contents);
    });
  }
  if (std::any_of(kept.begin(), kept.end(), [](const Candidate& c) { return !c.vector_taken; })) {
    engine.embeddings.for_each_in_short_holds(kept.size(), [&](const EmbeddingMap& embeddings, size_t i) {
      Candidate& c = kept[i];
      if (c.vector_taken) return;
      if (auto it = embeddings.find(c.hit.id); it != embeddings.end()) c.vector = it->second;
    });
  }
  for (Candidate& c : kept) {
    if (!c.vector.empty()) c.hit.embedding = c.vector;
  }
}

// 9. The hits; with versions, each followed by its earlier versions, newest
// first.
Result<std::vector<RecallHit>> recall_with_versions(MasEngine& engine, std::vector<Candidate>& kept,
                                                    bool include_versions) {
  std::vector<RecallHit> result;
  if (!include_versions) {
    result.reserve(kept.size());
    for (Candidate& c : kept) result.push_back(std::move(c.hit));
    return result;
  }
  std::unordered_set<MemoryId> seen;
  for (Candidate& c : kept) {
    const MemoryId id = c.hit.id;
    const float version_score = std::fmax(0.0f, kVersionScoreFactor * c.hit.score);
    const bool expand = c.has_record;
    if (seen.insert(id).second) result.push_back(std::move(c.hit));
    if (!expand) continue;
    auto history = mas_memory_history(engine, id);
    if (!history) return fail(std::move(history).error());
    std::vector<RecallHit>& chain = *history;
    if (!chain.empty()) chain.pop_back();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!seen.insert(it->id).second) continue;
      it->score = version_score;
      result.push_back(std::move(*it));
    }
  }
  return result;
}

// 10. Co-activation of every pair among the first results only: the pairs
// of all k would hold the ring's lock, which every recall takes, for
// k^2 / 2 entries (and flush the ring of everyone else's pairs). Returns the
// results' ids in order.
std::vector<MemoryId> recall_co_activate(MasEngine& engine, const std::vector<RecallHit>& result) {
  std::vector<MemoryId> ids;
  ids.reserve(result.size());
  for (const RecallHit& hit : result) ids.push_back(hit.id);
  const size_t co_activated = std::min(ids.size(), kCoActivatedResults);
  if (co_activated >= 2) {
    co_activation_record_pairs(*engine.co_activation.lock(), std::span<const MemoryId>(ids).first(co_activated));
  }
  return ids;
}

// 11. The retrieval-log row of the results `ids`, written in the background.
void recall_queue_log(MasEngine& engine, const RecallQuery& query, std::vector<MemoryId> ids) {
  if (!engine.config.security.audit_logging) return;
  RetrievalLogEntry entry;
  entry.user_id = retrieval_log_user(query.user_id, query.tags.value_or(std::vector<std::string>{}));
  entry.query_hash = retrieval_query_hash(query.text);
  entry.k = query.k > static_cast<size_t>(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : static_cast<int64_t>(query.k);
  entry.candidate_ids = ids;
  entry.injected_ids = std::move(ids);
  queue_retrieval_log(engine, std::move(entry));
}

}  // namespace

Result<std::vector<RecallHit>> mas_recall(MasEngine& engine, RecallQuery query) {
  const int64_t started = engine.clock->monotonic_nanos();
  RecallSearch search(engine, query);
  search.choose_filter();
  search.fan_out();
  search.narrow_if_needed();
  search.search_again_if_needed();
  const int64_t now = engine.clock->now_micros();
  std::vector<Candidate> candidates = recall_merge(engine, search, now);
  recall_score_candidates(engine, search, now, candidates);
  recall_spread_activation(engine, query.max_depth, candidates);
  const std::vector<uint32_t> order = recall_rank(candidates, query.k);
  std::vector<Candidate> kept = recall_keep_and_touch(engine, candidates, order, now);
  // 8. Metrics.
  engine.metrics.lock()->record_retrieval(elapsed_ms(started, engine.clock->monotonic_nanos()));
  recall_fill_kept(engine, kept);
  auto result = recall_with_versions(engine, kept, query.include_versions);
  if (!result) return result;
  recall_queue_log(engine, query, recall_co_activate(engine, *result));
  return result;
}

std::optional<QueryEmotion> query_emotion(const EmotionEngine& engine, std::string_view text) {
  if (text.empty()) return std::nullopt;
  const EmotionAnalysis analysis = emotion_analyze(engine, text);
  return QueryEmotion{analysis.valence, analysis.arousal};
}

float emotional_closeness(const std::optional<QueryEmotion>& query, const MemoryRecord& r) {
  if (!query) return 0.5f;
  return 0.5f * ((1.0f - std::fabs(query->valence - r.valence)) + (1.0f - std::fabs(query->arousal - r.arousal)));
}

float recency_factor(const MemoryRecord& r, int64_t now) {
  if (r.last_accessed_at == 0) return 0.1f;
  // A future access time (a client's clock ahead of ours) counts as now, so
  // the factor never exceeds 1.
  const int64_t age = age_micros(now, r.last_accessed_at);
  if (age == 0) return 1.0f;
  const double exponent =
      -static_cast<double>(age) / static_cast<double>(kMicrosPerDay) / static_cast<double>(r.half_life_days);
  return static_cast<float>(std::exp2(exponent));
}

float recall_score(const MemoryRecord& r, std::optional<float> similarity,
                   const std::optional<QueryEmotion>& emotion, std::optional<float> emotion_weight, int64_t now) {
  const float w = std::clamp(emotion_weight.value_or(kDefaultEmotionWeight), 0.0f, 1.0f);
  const float s = similarity ? 0.4f * *similarity : kNoSemanticScore;
  const float e = emotional_closeness(emotion, r);
  const float recency = 0.1f * recency_factor(r, now);
  const float base = with_category_floor(r, s + 0.3f * r.importance + 0.2f * e + recency);
  return std::fmin(1.0f, base * (1.0f - w) + e * w + access_bonus(r));
}

bool query_vector_counts(const RecallQuery& query) {
  return !query.embedding.empty() && !is_hash_embedding_of(query.embedding, query.text);
}

bool cosine_counts(bool query_counts, std::span<const float> stored, bool stands_in) {
  return query_counts && !stored.empty() && !stands_in;
}

float with_category_floor(const MemoryRecord& r, float base) {
  if (r.category && (*r.category == "personal/preference" || *r.category == "personal/profile" ||
                     *r.category == "work")) {
    return std::fmax(base, 0.35f);
  }
  return base;
}

float access_bonus(const MemoryRecord& r) { return static_cast<float>(std::min<uint32_t>(r.access_count, 10)) * 0.01f; }

}  // namespace brain_core
