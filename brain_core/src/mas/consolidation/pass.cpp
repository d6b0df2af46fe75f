// The consolidation pass (see pass.hpp), in its nine steps: promotion, prune,
// recent list, co-activation, pairwise similarity, generalisation, emotional
// contrast, review proximity, pressure.
#include "mas/consolidation/pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "mas/change/forget.hpp"
#include "mas/consolidation/engine_access.hpp"
#include "mas/consolidation/similarity.hpp"
#include "mas/engine.hpp"
#include "mas/state/store_input.hpp"
#include "mas/write/word_upkeep.hpp"
#include "wal/wal_payload.hpp"

namespace brain_core {
namespace {

constexpr EdgeType kSimilarityEdge = 0;
constexpr EdgeType kContrastEdge = 3;
// Step 1 compares an important entry with the buffer's first entries only.
constexpr size_t kFirstEntriesCompared = 5;
constexpr int64_t kPruneAgeMicros = 2'592'000'000'000;  // 30 days
constexpr uint64_t kCoActivationWindowSecs = 86'400;
constexpr uint32_t kCoActivationMinCount = 2;
constexpr float kCoActivationStrengthStep = 0.05f;
constexpr float kCoActivationBoostStep = 0.01f;
constexpr size_t kMaxFactsPerPass = 3;
constexpr size_t kFactWords = 6;
constexpr size_t kFactMinWords = 2;
constexpr float kContrastValence = 0.2f;
constexpr float kPressureShare = 0.8f;
constexpr const char* kFactPrefix = "Generalized fact: ";
const std::vector<std::string> kFactTags = {"system", "generalized"};
constexpr const char* kFactCategory = "dream/generalization";
constexpr float kFactHalfLifeDays = 14.0f;
constexpr float kFactRetention = 0.9f;
// Links are written this many at a time, the graph released in between, so
// that requests wait for the graph no longer than one batch.
constexpr size_t kLinksPerGraphHold = 8;

// What the pass needs of a live record.
struct LiveRecord {
  std::optional<std::string> user_id;
  bool personal = false;
  bool pinned = false;
  std::vector<std::string> tags;  // only for personal data (its archive copy is sealed by them)
};

// A two-way link to write.
struct Link {
  MemoryId a;
  MemoryId b;
  float strength = 0.0f;
};

// Copies of the buffer's entries, in slot order, without their contents (the
// pass reads the stored bytes from the contents map): no allocation per
// entry while the hot buffer is held.
std::vector<HotEntry> header_snapshot(const HotBuffer& hot, size_t limit) {
  const size_t n = std::min(limit, hot.slots().size());
  std::vector<HotEntry> out(n);
  for (size_t i = 0; i < n; ++i) out[i].header = hot.slots()[i].header;
  return out;
}

// One member of the recent list R.
struct RecentItem {
  HotEntry entry;
  Bytes content;  // the stored bytes (the hot entry's may be stripped)
  LiveRecord record;
  const MemoryId& id() const { return entry.header.memory_id; }
};

// Two members of R (i < j) above the link similarity.
struct SimilarPair {
  size_t i = 0;
  size_t j = 0;
  float cosine = 0.0f;
};

// The larger of two values; the second when the first is NaN.
float max_or_second(float first, float second) { return (std::isnan(first) || second > first) ? second : first; }

class Pass {
 public:
  explicit Pass(MasEngine& engine) : engine_(engine), config_(engine.config) {}

  ConsolidationReport run() {
    promote();
    prune();
    std::vector<RecentItem> recent = recent_list();
    co_activation();
    const std::vector<SimilarPair> pairs = similar_pairs(recent);
    link_similar(recent, pairs);
    generalize(recent, pairs);
    contrast(recent);
    review_proximity();
    pressure();
    return report_;
  }

 private:
  // Step 1.
  void promote() {
    const std::vector<HotEntry> snapshot = header_snapshot(*engine_.hot_buffer.lock(), SIZE_MAX);
    report_.entries = snapshot.size();
    const std::unordered_map<MemoryId, LiveRecord> live = live_records(snapshot);
    for (const HotEntry& entry : snapshot) {
      if (auto it = live.find(entry.header.memory_id); it != live.end()) promote_entry(entry, it->second);
    }
  }

  void promote_entry(const HotEntry& entry, const LiveRecord& record) {
    const MemoryId& id = entry.header.memory_id;
    const float importance = entry.header.importance;
    const bool important = importance > kPromoteImportance;  // a NaN importance is not
    const bool need_episodic = !engine_.episodic.lock()->contains(id);
    bool need_semantic = false;
    bool need_archive = false;
    if (important) {
      need_semantic = !(*engine_.semantic.lock())->contains(id);
      // An archive index that cannot be read is left alone rather than
      // given a second copy.
      const Result<bool> held = (*engine_.archive.lock())->archive_contains(id);
      need_archive = held.ok() && !*held;
    }
    if (need_episodic || need_semantic || need_archive) {
      // Registered as a tier write: a forget that starts now waits for it,
      // and one that got in first is seen here (no longer live) or, when it
      // lands while the writes run, purges them as the writes end.
      // Settled on every path out, an exception included.
      const TierWritesInFlight in_flight = TierWritesInFlight::begin(engine_, {id});
      if (!live_record(id)) return;
      write_promotion(entry, record, need_episodic, need_semantic, need_archive);
    }
    if (important) link_to_first_entries(id, embedding_of(entry));
  }

  void write_promotion(const HotEntry& entry, const LiveRecord& record, bool need_episodic, bool need_semantic,
                       bool need_archive) {
    const MemoryId& id = entry.header.memory_id;
    const float importance = entry.header.importance;
    const bool important = importance > kPromoteImportance;
    const Bytes content = stored_content(entry);
    const SimilarityVector& embedding = embedding_of(id, content);
    const bool personal = record.personal;
    if (need_episodic) {
      const ByteView payload = tier_content(config_, ContentTier::kEpisodic, personal, content);
      if (episodic_insert(*engine_.episodic.lock(), id, importance, embedding.values, payload)) {
        ++report_.episodic_inserts;
      }
    }
    if (!important) return;
    if (need_semantic) {
      const ByteView payload = tier_content(config_, ContentTier::kSemantic, personal, content);
      MemoryMetadata meta;
      meta.created_at = entry.header.created_at;
      meta.payload_len = payload.size();
      meta.salience = importance;
      meta.valence = entry.header.valence;
      meta.arousal = entry.header.arousal;
      if ((*engine_.semantic.lock())->semantic_insert(id, embedding.values, meta, payload)) {
        ++report_.semantic_inserts;
      }
    }
    if (need_archive) {
      ArchivedMemory memory;
      memory.id = id;
      memory.timestamp = entry.header.created_at;
      memory.content.assign(content.begin(), content.end());
      memory.metadata.importance = importance;
      memory.metadata.valence = entry.header.valence;
      memory.metadata.arousal = entry.header.arousal;
      memory.metadata.memory_type = entry.header.memory_type;
      memory.metadata.modality = entry.header.modality;
      memory.metadata.primary_emotion = entry.header.primary_emotion;
      memory.metadata.created_at = entry.header.created_at;
      // Personal data is sealed under its owner's key, which the tags name.
      if (personal) memory.metadata.tags = record.tags;
      memory.metadata.pii = personal;
      if ((*engine_.archive.lock())->archive_store(std::move(memory))) ++report_.archive_stores;
    }
  }

  void link_to_first_entries(const MemoryId& id, const SimilarityVector& embedding) {
    const std::vector<HotEntry> first = header_snapshot(*engine_.hot_buffer.lock(), kFirstEntriesCompared);
    std::vector<Link> links;
    for (const HotEntry& other : first) {
      const MemoryId& other_id = other.header.memory_id;
      if (other_id == id || !live_record(other_id)) continue;
      const std::optional<float> c = consolidation_cosine(embedding, embedding_of(other));
      if (c && *c > kLinkSimilarity) links.push_back(Link{id, other_id, *c});
    }
    report_.similarity_links += links.size();
    write_links(links, kSimilarityEdge);
  }

  // Step 2.
  void prune() {
    const int64_t cutoff = sat_sub(engine_.clock->now_micros(), kPruneAgeMicros);
    report_.pruned = (*engine_.semantic.lock())->semantic_prune_weak(cutoff);
  }

  // Step 3.
  std::vector<RecentItem> recent_list() {
    now_ = engine_.clock->now_micros();
    std::vector<HotEntry> recent = recent_important_filter(header_snapshot(*engine_.hot_buffer.lock(), SIZE_MAX), now_);
    const std::unordered_map<MemoryId, LiveRecord> live = live_records(recent);
    std::vector<RecentItem> items;
    items.reserve(recent.size());
    for (HotEntry& entry : recent) {
      auto it = live.find(entry.header.memory_id);
      if (it == live.end()) continue;
      Bytes content = stored_content(entry);
      items.push_back(RecentItem{std::move(entry), std::move(content), it->second});
    }
    report_.recent = items.size();
    return items;
  }

  // Step 4. The counts are copied out first; the links are written in
  // batches, each reading the existing strengths under the same graph hold.
  void co_activation() {
    std::vector<std::pair<CoActivationPair, uint32_t>> repeated;
    {
      const CoActivationCounts counts = co_activation_pair_counts(*engine_.co_activation.lock(), kCoActivationWindowSecs);
      for (const auto& [pair, count] : counts) {
        if (count >= kCoActivationMinCount) repeated.emplace_back(pair, count);
      }
    }
    ImportanceDeltas boosts;
    for (size_t start = 0; start < repeated.size(); start += kLinksPerGraphHold) {
      const size_t end = std::min(repeated.size(), start + kLinksPerGraphHold);
      auto graph = engine_.graph.lock();
      for (size_t k = start; k < end; ++k) {
        const auto& [pair, count] = repeated[k];
        const float ab = (*graph)->edge_strength(pair.id_a, pair.id_b, kSimilarityEdge).value_or(0.0f);
        const float ba = (*graph)->edge_strength(pair.id_b, pair.id_a, kSimilarityEdge).value_or(0.0f);
        const float strength =
            std::min(static_cast<float>(count) * kCoActivationStrengthStep + max_or_second(ab, ba), 1.0f);
        report_.edges_written += link_both_ways(**graph, pair.id_a, pair.id_b, kSimilarityEdge, strength);
        ++report_.co_activation_links;
        const float boost = std::min(static_cast<float>(count) * kCoActivationBoostStep, 1.0f);
        boosts[pair.id_a] += boost;
        boosts[pair.id_b] += boost;
      }
    }
    apply_importance_deltas(engine_, boosts);
  }

  // Every pair i < j of R above the link similarity, in walk order; computed
  // before the graph is locked.
  std::vector<SimilarPair> similar_pairs(const std::vector<RecentItem>& recent) {
    std::vector<const SimilarityVector*> vectors;
    vectors.reserve(recent.size());
    for (const RecentItem& item : recent) vectors.push_back(&embedding_of(item.id(), item.content));
    std::vector<SimilarPair> pairs;
    for (size_t i = 0; i < recent.size(); ++i) {
      for (size_t j = i + 1; j < recent.size(); ++j) {
        const std::optional<float> c = consolidation_cosine(*vectors[i], *vectors[j]);
        if (c && *c > kLinkSimilarity) pairs.push_back(SimilarPair{i, j, *c});
      }
    }
    return pairs;
  }

  // Step 5.
  void link_similar(const std::vector<RecentItem>& recent, const std::vector<SimilarPair>& pairs) {
    std::vector<Link> links;
    links.reserve(pairs.size());
    for (const SimilarPair& p : pairs) links.push_back(Link{recent[p.i].id(), recent[p.j].id(), p.cosine});
    report_.similarity_links += links.size();
    write_links(links, kSimilarityEdge);
  }

  // Step 6.
  void generalize(const std::vector<RecentItem>& recent, const std::vector<SimilarPair>& pairs) {
    if (recent.size() < 2) return;
    // The lower-cased texts present when the step begins; taken at the first
    // candidate and not updated by the facts the step makes.
    std::optional<std::unordered_set<std::string>> existing;
    size_t made = 0;
    for (const SimilarPair& p : pairs) {
      if (made >= kMaxFactsPerPass) break;
      if (!(p.cosine >= kGeneralizeSimilarity)) continue;
      const RecentItem& a = recent[p.i];
      const RecentItem& b = recent[p.j];
      const std::vector<std::string> words = shared_keywords(a.content, b.content, kFactWords);
      if (words.size() < kFactMinWords) continue;
      // One owner's memories only, both still live.
      const std::optional<LiveRecord> ra = live_record(a.id());
      const std::optional<LiveRecord> rb = live_record(b.id());
      if (!ra || !rb || ra->user_id != rb->user_id) continue;
      std::string text = kFactPrefix;
      for (size_t k = 0; k < words.size(); ++k) text += (k == 0 ? "" : " ") + words[k];
      if (!existing) {
        ContentMap contents = *engine_.contents.lock();
        existing = existing_contents_lowercase(contents);
      }
      if (existing->contains(content_lowercase(as_bytes(text)))) continue;

      // Words of personal memories make a personal fact.
      const bool personal = ra->personal || rb->personal || is_personal_data(config_, kFactTags);
      const std::optional<MemoryId> made_fact = make_fact(a, b, text, p.cosine, personal);
      // A fact whose store could not be logged is not made, and merges nothing.
      if (!made_fact) continue;
      const MemoryId& fact = *made_fact;
      ++made;
      ++report_.facts;
      if (ra->pinned || rb->pinned) continue;
      // The weaker source goes; on equal importance the later one in R.
      const RecentItem& victim = (b.entry.header.importance > a.entry.header.importance) ? a : b;
      if (consolidation_forget(engine_, victim.id(), "merged into generalized fact " + fact.to_string())) {
        forgotten_.insert(victim.id());
        ++report_.merged;
      }
    }
  }

  // The fact is stored as any memory is: its store record (and one
  // association per source for its links) in the log before it reaches the
  // maps, so a restart shows it. None when the log refuses the store.
  std::optional<MemoryId> make_fact(const RecentItem& a, const RecentItem& b, const std::string& text, float cosine,
                                    bool personal) {
    const MemoryId id = MemoryId::random_v4();
    const int64_t t = engine_.clock->now_micros();
    std::vector<float> embedding =
        fact_embedding(embedding_of(a.id(), a.content).values, stands_in(a), embedding_of(b.id(), b.content).values,
                       stands_in(b), text, config_.embedding_dim);
    // Open from the append until the tiers hold the fact (a checkpoint waits).
    const LoggedChange change(engine_.logged_changes);
    const HotHeader& ha = a.entry.header;
    const HotHeader& hb = b.entry.header;
    MemoryRecord r;
    r.tags = kFactTags;
    r.category = kFactCategory;
    // The category travels in the tags, as for every store, so the replay gives it back.
    add_scope_tags(r.tags, std::nullopt, r.category, std::nullopt);
    r.embedding_provider = "hash";
    r.created_at = r.updated_at = r.last_accessed_at = t;
    r.next_review_at = sat_add(t, kMicrosPerDay);
    r.valence = (ha.valence + hb.valence) * 0.5f;
    r.arousal = (ha.arousal + hb.arousal) * 0.5f;
    r.dominance = 0.0f;
    r.importance = max_or_second(ha.importance, hb.importance);
    r.aux_weight = kAuxWeightGeneralized;
    r.half_life_days = kFactHalfLifeDays;
    r.retention = kFactRetention;
    r.memory_type = kMemoryTypeGeneralized;
    r.aux_code = kAuxCodeGeneralized;
    r.layer = kTierSemantic;
    const Bytes bytes(text.begin(), text.end());

    {
      MasWalPayloadV2 stored;
      stored.op = static_cast<uint32_t>(WalOp::kStore);
      stored.content = bytes;
      stored.embedding = embedding;
      stored.tags = r.tags;
      const Bytes store_payload = encode_mas_wal_payload(stored);
      std::vector<Bytes> links;
      // Personal data gets no graph edges, so none is logged for it.
      for (const MemoryId& source : {a.id(), b.id()}) {
        if (personal) break;
        MasWalPayloadV2 link;
        link.op = static_cast<uint32_t>(WalOp::kAssociate);
        link.from_id = id;
        link.to_id = source;
        link.edge_type = edge_type_byte(kSimilarityEdge);
        link.strength = cosine;
        links.push_back(encode_mas_wal_payload(link));
      }
      auto log = engine_.wal.lock();
      if (auto appended = wal_append(**log, wal_header_of(r, id, WalOp::kStore), store_payload); !appended) {
        consolidation_log().warn("consolidation: generalized fact not stored: wal append failed: {}",
                                 appended.error().text());
        return std::nullopt;
      }
      // A lost link record costs only the link's survival of a restart.
      for (const Bytes& link : links) (void)wal_append(**log, wal_header_of(r, id, WalOp::kAssociate), link);
    }
    const MemoryWords words = memory_words(config_, personal, bytes, r.tags, embedding);
    engine_.contents.lock()->insert_or_assign(id, bytes);
    engine_.embeddings.lock()->insert_or_assign(id, embedding);
    const MemoryRecord record = r;
    engine_.records.lock()->insert_or_assign(id, std::move(r));
    index_memory_if_live(engine_, id, words);
    {
      const ByteView payload = tier_content(config_, ContentTier::kSemantic, personal, bytes);
      MemoryMetadata meta;
      meta.created_at = t;
      meta.payload_len = payload.size();
      meta.salience = record.importance;
      meta.valence = record.valence;
      meta.arousal = record.arousal;
      (void)(*engine_.semantic.lock())->semantic_insert(id, embedding, meta, payload);
    }
    {
      ArchivedMemory memory;
      memory.id = id;
      memory.timestamp = t;
      memory.content = text;
      memory.metadata.importance = record.importance;
      memory.metadata.valence = record.valence;
      memory.metadata.arousal = record.arousal;
      memory.metadata.memory_type = kMemoryTypeGeneralized;
      memory.metadata.created_at = t;
      memory.metadata.tags = record.tags;
      memory.metadata.pii = personal;
      (void)(*engine_.archive.lock())->archive_store(std::move(memory));
    }
    {
      auto graph = engine_.graph.lock();
      (void)(*graph)->add_edge(id, a.id(), kSimilarityEdge, cosine);
      (void)(*graph)->add_edge(id, b.id(), kSimilarityEdge, cosine);
      (void)(*graph)->add_edge(a.id(), id, kSimilarityEdge, cosine);
      (void)(*graph)->add_edge(b.id(), id, kSimilarityEdge, cosine);
      report_.edges_written += 4;
    }
    return id;
  }

  // Step 7: neighbours in creation order whose valence jumps; a pair with a
  // memory forgotten by this pass is passed over (an edge would bring its
  // graph node back).
  void contrast(const std::vector<RecentItem>& recent) {
    std::vector<size_t> order(recent.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return recent[x].entry.header.created_at < recent[y].entry.header.created_at;
    });
    std::vector<Link> links;
    for (size_t k = 0; k + 1 < order.size(); ++k) {
      const RecentItem& x = recent[order[k]];
      const RecentItem& y = recent[order[k + 1]];
      const float d = std::fabs(y.entry.header.valence - x.entry.header.valence);
      if (!(d > kContrastValence)) continue;
      if (forgotten_.contains(x.id()) || forgotten_.contains(y.id())) continue;
      links.push_back(Link{x.id(), y.id(), std::min(d, 1.0f)});
    }
    report_.contrast_links += links.size();
    write_links(links, kContrastEdge);
  }

  // Step 8.
  void review_proximity() {
    const ImportanceDeltas deltas = review_proximity_deltas(*engine_.records.lock(), now_, kReviewWindowMicros);
    apply_importance_deltas(engine_, deltas);
  }

  // Step 9.
  void pressure() {
    size_t size = 0;
    size_t capacity = 0;
    {
      auto hot = engine_.hot_buffer.lock();
      size = hot->size();
      capacity = hot->capacity();
    }
    if (capacity != 0 && static_cast<float>(size) > static_cast<float>(capacity) * kPressureShare) {
      engine_.consolidation_trigger.notify();
      report_.triggered = true;
    }
  }

  void write_links(const std::vector<Link>& links, EdgeType type) {
    for (size_t start = 0; start < links.size(); start += kLinksPerGraphHold) {
      const size_t end = std::min(links.size(), start + kLinksPerGraphHold);
      auto graph = engine_.graph.lock();
      for (size_t k = start; k < end; ++k) {
        report_.edges_written += link_both_ways(**graph, links[k].a, links[k].b, type, links[k].strength);
      }
    }
  }

  LiveRecord live_of(const MemoryRecord& r) const {
    LiveRecord live{r.user_id, is_personal_data(config_, r.tags), is_pinned(r), {}};
    if (live.personal) live.tags = r.tags;
    return live;
  }

  // The live records of the entries' ids, under one records lock.
  std::unordered_map<MemoryId, LiveRecord> live_records(const std::vector<HotEntry>& entries) {
    std::unordered_map<MemoryId, LiveRecord> live;
    auto records = engine_.records.lock();
    for (const HotEntry& entry : entries) {
      auto it = records->find(entry.header.memory_id);
      if (it == records->end() || !is_live(it->second)) continue;
      live.emplace(entry.header.memory_id, live_of(it->second));
    }
    return live;
  }

  std::optional<LiveRecord> live_record(const MemoryId& id) {
    auto records = engine_.records.lock();
    auto it = records->find(id);
    if (it == records->end() || !is_live(it->second)) return std::nullopt;
    return live_of(it->second);
  }

  // The memory's stored bytes; the entry's (none in a header snapshot) when
  // the map has none.
  Bytes stored_content(const HotEntry& entry) {
    {
      auto contents = engine_.contents.lock();
      if (auto it = contents->find(entry.header.memory_id); it != contents->end()) return it->second;
    }
    return entry.content;
  }

  // Whether the memory's vector stands in for a missing embedding
  // (is_stand_in_vector), judged on the vector the pass compares it by.
  bool stands_in(const RecentItem& item) {
    std::vector<std::string> tags;
    {
      auto records = engine_.records.lock();
      if (auto it = records->find(item.id()); it != records->end()) tags = it->second.tags;
    }
    return is_stand_in_vector(item.content, tags, embedding_of(item.id(), item.content).values);
  }

  // A memory's embedding, resolved once per pass.
  const SimilarityVector& embedding_of(const MemoryId& id, ByteView content) {
    auto it = embeddings_.find(id);
    if (it == embeddings_.end()) {
      it = embeddings_.emplace(id, similarity_vector(consolidation_embedding(engine_, id, content))).first;
    }
    return it->second;
  }

  // The same, reading the stored bytes only when the embedding is not known yet.
  const SimilarityVector& embedding_of(const HotEntry& entry) {
    if (auto it = embeddings_.find(entry.header.memory_id); it != embeddings_.end()) return it->second;
    return embedding_of(entry.header.memory_id, stored_content(entry));
  }

  MasEngine& engine_;
  const BrainConfig& config_;
  int64_t now_ = 0;
  ConsolidationReport report_;
  // Node-based: references handed out stay valid as it grows.
  std::unordered_map<MemoryId, SimilarityVector> embeddings_;
  std::unordered_set<MemoryId> forgotten_;
};

}  // namespace

ConsolidationReport consolidation_run(MasEngine& engine) { return Pass(engine).run(); }

}  // namespace brain_core
