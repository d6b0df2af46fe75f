// Fixture verbs of the start-up tests: a log written straight to disk with
// every kind of record, and what an engine holds after it started over it
// (maps and every tier), to compare one start-up with another.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "config/normalize.hpp"
#include "mas/engine.hpp"
#include "mas/record.hpp"
#include "mas/state/dedup.hpp"
#include "mas/write/episodic_tail_writer.hpp"
#include "mas_test_support.hpp"
#include "wal/wal_payload.hpp"

namespace brain_core {

// A log of stores (some personal, one without an embedding, one of another
// length), an update pair, forgets (one of them stored again afterwards) and
// associations, written straight to the log.
struct LoggedHistory {
  std::vector<MemoryId> ids;        // every stored id, in order
  std::vector<std::vector<float>> queries;
};

inline LoggedHistory write_history(const BrainConfig& raw, size_t stores) {
  LoggedHistory h;
  const BrainConfig c = normalize_config_paths(raw);
  std::filesystem::create_directories(std::filesystem::path(c.wal_path).parent_path());
  auto log = wal_open(c.wal_path, c);
  EXPECT_TRUE(log.ok());
  if (!log.ok()) return h;
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal;
  auto vec = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return v;
  };
  int64_t t = 1'700'000'000'000'000;
  auto append = [&](const MemoryId& id, WalOp op, MasWalPayloadV2 p, uint16_t flags = 0,
                    std::optional<MemoryId> replaces = {}) {
    MemoryRecord rec;
    rec.created_at = rec.updated_at = rec.last_accessed_at = ++t;
    rec.importance = static_cast<float>(rng() % 100) / 100.0f;
    rec.valence = 0.25f;
    rec.flags = flags;
    rec.previous_version_id = replaces;
    p.op = static_cast<uint32_t>(op);
    ASSERT_TRUE(wal_append(**log, wal_header_of(rec, id, op), encode_mas_wal_payload(p)));
  };
  auto store = [&](const MemoryId& id, std::string text, std::vector<float> emb, std::vector<std::string> tags) {
    MasWalPayloadV2 p;
    p.content.assign(text.begin(), text.end());
    p.embedding = std::move(emb);
    p.tags = std::move(tags);
    append(id, WalOp::kStore, std::move(p));
  };
  for (size_t i = 0; i < stores; ++i) {
    const MemoryId id = MemoryId::random_v4();
    h.ids.push_back(id);
    std::vector<std::string> tags = {"user:u" + std::to_string(i % 7), "category:note"};
    if (i % 50 == 3) tags.push_back("pii");
    std::vector<float> emb = vec(kDim);
    if (i == 10) emb.clear();          // no embedding: maps and archive and graph only
    if (i == 11) emb = vec(kDim + 3);  // fitted to the dimension for the tiers
    store(id, "memory number " + std::to_string(i) + " about topic " + std::to_string(i % 13), emb, tags);
    if (i % 97 == 5) {
      MasWalPayloadV2 forget;
      forget.reason = "test";
      append(h.ids[i / 2], WalOp::kForget, std::move(forget));
    }
    if (i % 89 == 7) {
      MasWalPayloadV2 link;
      link.from_id = h.ids[i / 3];
      link.to_id = id;
      link.edge_type = 3;
      link.strength = 0.75f;
      append(id, WalOp::kAssociate, std::move(link));
    }
  }
  // A forgotten memory stored again comes back alive.
  MasWalPayloadV2 forget;
  append(h.ids[20], WalOp::kForget, std::move(forget));
  store(h.ids[20], "memory twenty again", vec(kDim), {"user:u6"});
  // An update: the new version naming the old, then the old marked superseded.
  const MemoryId newer = MemoryId::random_v4();
  h.ids.push_back(newer);
  {
    MasWalPayloadV2 p;
    const std::string text = "the updated memory thirty";
    p.content.assign(text.begin(), text.end());
    p.embedding = vec(kDim);
    p.tags = {"user:u2"};
    append(newer, WalOp::kUpdate, std::move(p), 0, h.ids[30]);
    MasWalPayloadV2 old;
    const std::string old_text = "memory number 30 about topic 4";
    old.content.assign(old_text.begin(), old_text.end());
    old.tags = {"user:u2", "category:note"};
    append(h.ids[30], WalOp::kUpdate, std::move(old), kFlagSuperseded);
  }
  for (int q = 0; q < 40; ++q) h.queries.push_back(vec(kDim));
  return h;
}

// What an engine holds after start-up: its maps and every tier's contents.
struct EngineContents {
  std::map<MemoryId, MemoryRecord> records;
  std::map<MemoryId, Bytes> contents;
  std::map<MemoryId, std::vector<float>> embeddings;
  std::map<MemoryId, std::tuple<uint32_t, float, bool>> episodic;  // length, score, vector indexed
  size_t episodic_vectors = 0;
  SemanticPersist semantic;
  // The semantic entries by id (vector, metadata), apart from the index.
  std::map<MemoryId, std::pair<std::vector<float>, MemoryMetadata>> semantic_entries;
  std::map<MemoryId, std::optional<Bytes>> semantic_payloads;
  std::map<MemoryId, std::vector<std::tuple<MemoryId, EdgeType, float>>> graph;
  std::map<MemoryId, std::pair<std::string, std::vector<std::string>>> archive;
  std::map<MemoryId, std::vector<MemoryId>> near_duplicates;
};

inline EngineContents contents_of(MasEngine& engine, const LoggedHistory& h) {
  EngineContents c;
  // The semantic state as it stands once a background training is over, the
  // episodic store once a crash start's tail is in it.
  engine.semantic_trainer.wait_idle();
  (void)mas_write_episodic_tail(engine);
  for (const auto& [id, r] : *engine.records.lock()) {
    MemoryRecord copy = r;
    copy.next_review_at = 0;  // one day after the start-up's own clock
    c.records.emplace(id, std::move(copy));
  }
  for (const auto& [id, bytes] : *engine.contents.lock()) c.contents.emplace(id, bytes);
  for (const auto& [id, v] : *engine.embeddings.lock()) c.embeddings.emplace(id, v);
  {
    auto episodic = engine.episodic.lock();
    for (const auto& e : episodic->entries()) {
      c.episodic[e.memory_id] = {e.len, e.emotion_score, episodic->vector_index().contains(episodic_key(e.memory_id))};
    }
    c.episodic_vectors = episodic->vector_index().size();
  }
  {
    auto semantic = engine.semantic.lock();
    c.semantic = (*semantic)->state();
    for (size_t p = 0; p < c.semantic.ids.size(); ++p) {
      c.semantic_entries[c.semantic.ids[p]] = {c.semantic.vectors[p], c.semantic.metadata[p]};
    }
    for (const MemoryId& id : h.ids) {
      auto payload = (*semantic)->semantic_read_payload(id);
      EXPECT_TRUE(payload.ok());
      if (payload.ok()) c.semantic_payloads[id] = *payload;
    }
  }
  for (const MemoryId& id : h.ids) {
    auto graph = engine.graph.lock();
    if (!(*graph)->node_offset_lookup(id)) continue;
    auto edges = (*graph)->get_edges(id);
    EXPECT_TRUE(edges.ok());
    auto& out = c.graph[id];
    if (edges.ok()) {
      for (const GraphEdge& e : *edges) out.emplace_back(e.target, e.edge_type, e.strength);
    }
    std::sort(out.begin(), out.end());
  }
  for (const MemoryId& id : h.ids) {
    auto archived = (*engine.archive.lock())->archive_read(id);
    EXPECT_TRUE(archived.ok());
    if (archived.ok() && archived->has_value()) c.archive[id] = {(*archived)->content, (*archived)->metadata.tags};
  }
  {
    auto dedup = engine.dedup.lock();
    for (const auto& [id, bytes] : c.contents) {
      c.near_duplicates[id] = dedup_candidates(*dedup, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                                        bytes.size()));
    }
  }
  return c;
}

// Whether two starts' graphs are compared: a start that keeps the graph a
// live engine made holds nodes and links of its durable writes, which a
// whole-log refill does not make.
enum class CompareGraph { kYes, kNo };

inline void expect_same_contents(const EngineContents& a, const EngineContents& b,
                                 CompareGraph graph = CompareGraph::kYes) {
  EXPECT_EQ(a.records, b.records);
  EXPECT_EQ(a.contents, b.contents);
  EXPECT_EQ(a.embeddings, b.embeddings);
  EXPECT_EQ(a.episodic, b.episodic);
  EXPECT_EQ(a.episodic_vectors, b.episodic_vectors);
  // The same entries, each once; the index may have been trained at another
  // count (a snapshot's store was trained before its log's tail).
  EXPECT_EQ(a.semantic_entries, b.semantic_entries);
  EXPECT_EQ(a.semantic.ids.size(), b.semantic.ids.size());
  EXPECT_EQ(a.semantic_payloads, b.semantic_payloads);
  if (graph == CompareGraph::kYes) {
    EXPECT_EQ(a.graph, b.graph);
  }
  EXPECT_EQ(a.archive, b.archive);
  EXPECT_EQ(a.near_duplicates, b.near_duplicates);
}

// Two semantic stores trained at the same count over the same entries: the
// same index, codes and state.
inline void expect_same_semantic_state(const EngineContents& a, const EngineContents& b) {
  EXPECT_TRUE(a.semantic == b.semantic);
}

// The ten nearest memories the semantic tier gives for each query.
inline std::vector<std::set<MemoryId>> semantic_answers(MasEngine& engine, const LoggedHistory& h) {
  std::vector<std::set<MemoryId>> out;
  // A store that opened untrained trains in the background, and its search
  // ranks otherwise after the swap: answer once the trainer is idle.
  engine.semantic_trainer.wait_idle();
  auto semantic = engine.semantic.lock();
  for (const auto& q : h.queries) {
    std::set<MemoryId> ids;
    for (const SemanticHit& hit : (*semantic)->semantic_search(q, 10)) ids.insert(hit.id);
    out.push_back(std::move(ids));
  }
  return out;
}

// The ten nearest memories the episodic tier gives for each query.
inline std::vector<std::set<MemoryId>> episodic_answers(MasEngine& engine, const LoggedHistory& h) {
  std::vector<std::set<MemoryId>> out;
  auto episodic = engine.episodic.lock();
  for (const auto& q : h.queries) {
    auto hits = episodic_search(*episodic, q, 10);
    EXPECT_TRUE(hits.ok());
    std::set<MemoryId> ids;
    if (hits.ok()) {
      for (const EpisodicHit& hit : *hits) ids.insert(hit.memory_id);
    }
    out.push_back(std::move(ids));
  }
  return out;
}

inline double overlap(const std::vector<std::set<MemoryId>>& a, const std::vector<std::set<MemoryId>>& b) {
  size_t shared = 0, total = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (const MemoryId& id : a[i]) shared += b[i].count(id);
    total += std::max(a[i].size(), b[i].size());
  }
  return total == 0 ? 1.0 : static_cast<double>(shared) / static_cast<double>(total);
}

}  // namespace brain_core
