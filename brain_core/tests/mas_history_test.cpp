/*
 * Checks how a memory is read back through its version links and its graph links. three_versions
 * builds a chain in a fresh engine; the first three tests follow it forward to the newest version
 * or backward to the oldest, then change flags, maps or links under the engine's locks and read
 * again. The last two tests add weighted edges by hand and check which neighbours come back, in
 * what order and with what activation.
 */
#include "mas/read/history.hpp"

#include <gtest/gtest.h>

#include "mas/engine.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

std::string text_of(const RecallHit& hit) { return std::string(hit.content.begin(), hit.content.end()); }

// The chain owns the engine. The tests take a plain reference from it, so the Chain must stay in
// scope as long as that reference is used.
struct Chain {
  std::shared_ptr<MasEngine> engine;
  MemoryId v1, v2, v3;
};

// Three versions of one memory, v1 oldest.
Chain three_versions(const TempDir& dir) {
  Chain c;
  c.engine = open_engine(small_config(dir.path()));
  // Each version gets a vector on its own axis, so text and embedding both tell which version a
  // read returned.
  c.v1 = *mas_store_allow_duplicates(*c.engine, input("version one", {1, 0, 0, 0, 0, 0, 0, 0}));
  c.v2 = *mas_store_allow_duplicates(*c.engine, input("version two", {0, 1, 0, 0, 0, 0, 0, 0}));
  c.v3 = *mas_store_allow_duplicates(*c.engine, input("version three", {0, 0, 1, 0, 0, 0, 0, 0}));
  link_versions(*c.engine, c.v1, c.v2);
  link_versions(*c.engine, c.v2, c.v3);
  // The archive test below erases v2 from the maps and expects to find it in the archive, so the
  // pending writes must be done before the chain is handed out.
  mas_wait_pending_writes(*c.engine);
  return c;
}

TEST(MasHistory, GetReturnsTheNewestVersionAndHistoryTheWholeChain) {
  TempDir dir;
  Chain c = three_versions(dir);
  MasEngine& engine = *c.engine;

  auto got = mas_get_memory(engine, c.v1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, c.v3);
  EXPECT_EQ(text_of(*got), "version three");
  EXPECT_EQ(got->embedding, (std::vector<float>{0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(got->score, 1.0f);
  EXPECT_TRUE(got->sources.empty());

  // The starting version does not matter: each of the three ids gives the full list, oldest first.
  for (const MemoryId& from : {c.v1, c.v2, c.v3}) {
    auto history = mas_memory_history(engine, from);
    ASSERT_TRUE(history);
    EXPECT_EQ(ids_of(*history), (std::vector<MemoryId>{c.v1, c.v2, c.v3}));
    EXPECT_EQ(text_of((*history)[0]), "version one");
  }

  // A deleted newest version: get fails, history still lists every version.
  add_record_flags(*engine.records.lock(), c.v3, kFlagDeleted);
  // The read starts at v2, still resolves to v3 and fails on its flag; it does not fall back to
  // the undeleted v2.
  auto gone = mas_get_memory(engine, c.v2);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "memory not found");
  auto history = mas_memory_history(engine, c.v2);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 3u);

  // A memory never updated has a history of one.
  auto single = mas_store(engine, input("a lone memory", {0, 0, 0, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(single);
  auto lone = mas_memory_history(engine, *single);
  ASSERT_TRUE(lone);
  EXPECT_EQ(ids_of(*lone), std::vector<MemoryId>{*single});
  mas_wait_pending_writes(engine);
}

TEST(MasHistory, VersionsOnlyTheArchiveHoldsAreRebuiltAndMissingOnesFail) {
  TempDir dir;
  Chain c = three_versions(dir);
  MasEngine& engine = *c.engine;
  // The middle version leaves the maps; the archive keeps it (its metadata
  // has no previous version, as a store writes it).
  engine.records.lock()->erase(c.v2);
  engine.contents.lock()->erase(c.v2);
  engine.embeddings.lock()->erase(c.v2);
  // v3's record still names v2, so the walk goes on into the archive. The archived v2 names no
  // previous version, so the walk stops there and v1 is not listed, although its record still
  // exists.
  auto history = mas_memory_history(engine, c.v3);
  ASSERT_TRUE(history);
  ASSERT_EQ(ids_of(*history), (std::vector<MemoryId>{c.v2, c.v3}));
  // This refers into the list held by history, so it must not be used once history is assigned
  // again below.
  const RecallHit& rebuilt = (*history)[0];
  EXPECT_EQ(text_of(rebuilt), "version two");
  EXPECT_TRUE(rebuilt.embedding.empty());
  EXPECT_EQ(rebuilt.record.layer, kTierArchive);
  EXPECT_EQ(rebuilt.record.aux_code, kAuxCodeFromArchive);
  EXPECT_EQ(rebuilt.record.dominance, 0.5f);
  EXPECT_EQ(rebuilt.record.flags, 0);
  EXPECT_FALSE(rebuilt.low_confidence);

  // An archived version that names its previous version continues the walk.
  const MemoryId archived_only = MemoryId::random_v4();
  {
    ArchivedMemory m;
    m.id = archived_only;
    // The time is in microseconds. The review time checked below is one day later:
    // 1'700'000'000'000'000 + 86'400'000'000 = 1'700'086'400'000'000.
    m.timestamp = 1'700'000'000'000'000;
    m.content = "only in the archive";
    m.metadata.created_at = m.timestamp;
    m.metadata.version = 2;
    m.metadata.importance = 0.25f;
    m.metadata.previous_version_id = c.v1;
    ASSERT_TRUE((*engine.archive.lock())->archive_store(m));
  }
  engine.records.lock()->at(c.v3).previous_version_id = archived_only;
  // The walk now goes from v3 in the maps to archived_only in the archive and back to v1 in the
  // maps, so one chain can mix both sources.
  history = mas_memory_history(engine, c.v3);
  ASSERT_TRUE(history);
  ASSERT_EQ(ids_of(*history), (std::vector<MemoryId>{c.v1, archived_only, c.v3}));
  EXPECT_EQ(text_of((*history)[1]), "only in the archive");
  EXPECT_EQ((*history)[1].record.version, 2u);
  EXPECT_EQ((*history)[1].record.importance, 0.25f);
  EXPECT_EQ((*history)[1].record.next_review_at, 1'700'000'000'000'000 + kMicrosPerDay);

  // A version in neither the maps nor the archive fails the whole call.
  engine.records.lock()->at(c.v3).previous_version_id = MemoryId::random_v4();
  // v3 itself is still readable, but a broken link gives an error and not a shortened list.
  auto broken = mas_memory_history(engine, c.v3);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "memory not found");
}

TEST(MasHistory, SupersededCycleEndsAtTheFirstRepeat) {
  TempDir dir;
  Chain c = three_versions(dir);
  MasEngine& engine = *c.engine;
  engine.records.lock()->at(c.v3).superseded_by = c.v1;  // v1 -> v2 -> v3 -> v1
  // From v1 the walk sees v1, v2, v3 and then v1 again; from v2 it sees v2, v3, v1 and then v2.
  // The first id met twice is the answer, which in a closed ring is the start.
  EXPECT_EQ(resolve_latest_version(engine.records, c.v1), c.v1);
  EXPECT_EQ(resolve_latest_version(engine.records, c.v2), c.v2);
  // A link to an id without a record ends there, and get then finds nothing.
  const MemoryId dangling = MemoryId::random_v4();
  engine.records.lock()->at(c.v3).superseded_by = dangling;
  // The resolver hands back the last id it was led to, even without a record; it is the read built
  // on it that reports the failure.
  EXPECT_EQ(resolve_latest_version(engine.records, c.v1), dangling);
  auto got = mas_get_memory(engine, c.v1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "memory not found");
}

TEST(MasHistory, RelatedMemoriesByActivation) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto store = [&](const char* text) { return *mas_store_allow_duplicates(*engine, input(text)); };
  const MemoryId root = store("root memory");
  const MemoryId strong = store("strongly linked");
  const MemoryId tie_old = store("linked at one half, older edge");
  const MemoryId tie_new = store("linked at one half, newer edge");
  const MemoryId old_version = store("superseded neighbour");
  const MemoryId far = store("two links away");
  const MemoryId unknown = MemoryId::random_v4();  // linked, but no record
  mas_wait_pending_writes(*engine);
  // This neighbour gets the strongest edge to another memory, 0.95, so it would head the list if
  // superseded memories were not left out.
  add_record_flags(*engine->records.lock(), old_version, kFlagSuperseded);
  {
    // The block gives the graph lock back before the queries below read the same graph.
    auto graph = engine->graph.lock();
    ASSERT_TRUE((*graph)->add_edge(root, strong, 1, 0.9f));
    ASSERT_TRUE((*graph)->add_edge(root, tie_old, 1, 0.5f));
    ASSERT_TRUE((*graph)->add_edge(root, old_version, 1, 0.95f));
    ASSERT_TRUE((*graph)->add_edge(root, unknown, 1, 0.2f));
    ASSERT_TRUE((*graph)->add_edge(root, tie_new, 1, 0.5f));
    // An edge from the root to itself, at full weight, must not put the root among its own
    // neighbours.
    ASSERT_TRUE((*graph)->add_edge(root, root, 1, 1.0f));
    ASSERT_TRUE((*graph)->add_edge(strong, far, 1, 0.5f));
  }
  using Related = std::vector<std::pair<MemoryId, float>>;
  // The order is by falling activation, and at equal activation the newer edge comes first:
  // tie_new was added after tie_old. A depth of 0 gives the same list as a depth of 1.
  const Related one_link = {{strong, 0.9f}, {tie_new, 0.5f}, {tie_old, 0.5f}, {unknown, 0.2f}};
  EXPECT_EQ(mas_related_memories(*engine, root, 0), one_link);
  EXPECT_EQ(mas_related_memories(*engine, root, 1), one_link);
  // Activation is multiplied along the path: far gets 0.9 * 0.5 = 0.45, which places it between
  // the ties at 0.5 and unknown at 0.2.
  Related two = mas_related_memories(*engine, root, 2);
  ASSERT_EQ(two.size(), 5u);
  EXPECT_EQ(two[0], one_link[0]);
  EXPECT_EQ(two[1].first, tie_new);
  EXPECT_EQ(two[2].first, tie_old);
  EXPECT_EQ(two[3].first, far);
  EXPECT_NEAR(two[3].second, 0.45f, 1e-6);
  EXPECT_EQ(two[4].first, unknown);
  EXPECT_TRUE(mas_related_memories(*engine, MemoryId::random_v4(), 2).empty());
}

TEST(MasHistory, RelatedMemoriesOfOneUser) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto store = [&](const char* text, const char* user) {
    return *mas_store_allow_duplicates(*engine, input_for(text, user));
  };
  const MemoryId root = store("root of ana", "ana");
  const MemoryId mine = store("ana's neighbour", "ana");
  const MemoryId theirs = store("bob's neighbour", "bob");
  const MemoryId far = store("ana two links away through bob", "ana");
  const MemoryId unknown = MemoryId::random_v4();  // linked, but no record
  mas_wait_pending_writes(*engine);
  {
    auto graph = engine->graph.lock();
    ASSERT_TRUE((*graph)->add_edge(root, mine, 1, 0.4f));
    ASSERT_TRUE((*graph)->add_edge(root, theirs, 1, 0.9f));
    ASSERT_TRUE((*graph)->add_edge(root, unknown, 1, 0.8f));
    ASSERT_TRUE((*graph)->add_edge(theirs, far, 1, 0.5f));
  }
  using Related = std::vector<std::pair<MemoryId, float>>;
  const std::optional<std::string> ana = "ana";
  // bob's memory is left out despite its stronger edge, and so is the id without a record, which
  // the call without a user does list.
  EXPECT_EQ(mas_related_memories(*engine, root, 1, ana), (Related{{mine, 0.4f}}));
  // The user limits what is returned, not where the walk may go: far is reached through bob's
  // memory with 0.9 * 0.5 = 0.45 and so ranks above mine at 0.4.
  const Related two = mas_related_memories(*engine, root, 2, ana);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].first, far);
  EXPECT_EQ(two[1].first, mine);
  // Without a user all four come back: theirs 0.9, unknown 0.8, far 0.45 and mine 0.4.
  EXPECT_EQ(mas_related_memories(*engine, root, 2).size(), 4u);
}

}  // namespace
}  // namespace brain_core
