#include "mas/engine.hpp"

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "config/config.hpp"
#include "hot_buffer.hpp"
#include "mas/record.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"
#include "wal/wal_payload.hpp"

namespace brain_core {
namespace {

TEST(MasEngine, InvalidConfigurationIsRefused) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.embedding_dim = 0;
  auto engine = mas_new(c);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().rfind("invalid MAS config: ", 0), 0u) << engine.error();
}

TEST(MasEngine, StoredMemoryIsInMapsHotBufferAndComesBackAfterRestart) {
  TempDir dir;
  const BrainConfig c = small_config(dir.path());
  MemoryId id;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    MemoryInput in = input_for("the garden gate squeaks", "alice", {1, 2, 3});
    in.tags = {"home"};
    in.category = "house";
    in.importance = 1.7f;
    in.valence = -3.0f;
    auto stored = mas_store(*engine, std::move(in));
    ASSERT_TRUE(stored.ok()) << stored.error();
    id = *stored;
    const MemoryRecord rec = engine->records.lock()->at(id);
    EXPECT_EQ(rec.tags, (std::vector<std::string>{"home", "user:alice", "category:house"}));
    EXPECT_EQ(rec.importance, 1.0f);
    EXPECT_EQ(rec.valence, -1.0f);
    EXPECT_EQ(engine->embeddings.lock()->at(id).size(), kDim);
    EXPECT_EQ(engine->contents.lock()->count(id), 1u);
    auto hot = hot_buffer_entries(*engine->hot_buffer.lock());
    ASSERT_EQ(hot.size(), 1u);
    EXPECT_EQ(hot[0].header.memory_id, id);
    EXPECT_EQ(engine->recent_ids.lock()->back(), id);
    mas_wait_pending_writes(*engine);  // a queued write holds the engine and its open stores
  }
  auto again = open_engine(c);
  ASSERT_TRUE(again);
  auto records = again->records.lock();
  ASSERT_EQ(records->size(), 1u);
  const MemoryRecord& rec = records->at(id);
  EXPECT_EQ(rec.user_id, "alice");
  EXPECT_EQ(rec.category, "house");
  EXPECT_EQ(rec.importance, 1.0f);
  records.unlock();
  const std::string text = "the garden gate squeaks";
  EXPECT_EQ(again->contents.lock()->at(id), Bytes(text.begin(), text.end()));
  EXPECT_EQ(again->embeddings.lock()->at(id).size(), kDim);
}

TEST(MasEngine, NearDuplicatesAndScope) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto a = mas_store(*engine, input_for("I like green tea in the morning", "a"));
  auto again = mas_store(*engine, input_for("I like green tea in the morning", "a"));
  ASSERT_TRUE(a && again);
  EXPECT_EQ(*a, *again);
  EXPECT_EQ(engine->records.lock()->at(*a).access_count, 1u);
  auto other_user = mas_store(*engine, input_for("I like green tea in the morning", "b"));
  ASSERT_TRUE(other_user);
  EXPECT_NE(*other_user, *a);
  auto kept = mas_store_allow_duplicates(*engine, input_for("I like green tea in the morning", "a"));
  ASSERT_TRUE(kept);
  EXPECT_NE(*kept, *a);
  EXPECT_EQ(engine->records.lock()->size(), 3u);
}

TEST(MasEngine, MemoryLimitCountsLiveMemories) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.memory_limit = 2;
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(mas_store(*engine, input("first one", {1, 0})));
  ASSERT_TRUE(mas_store(*engine, input("second one entirely", {0, 1})));
  auto third = mas_store(*engine, input("third one here", {1, 1}));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "MEMORY_LIMIT_EXCEEDED");
  EXPECT_EQ(engine->metrics.lock()->snapshot().errors_total, 1u);
  EXPECT_EQ(engine->metrics.lock()->snapshot().total_stores, 2u);
  // A superseded memory no longer counts.
  engine->records.lock()->begin()->second.flags |= kFlagSuperseded;
  EXPECT_TRUE(mas_store(*engine, input("third one here", {1, 1})));
}

TEST(MasEngine, NewFactSupersedesOlderOneOfTheSameCategory) {
  struct Case {
    const char* category;
    bool superseded;
  };
  const Case cases[] = {{"personal/location", true}, {"Personal/Location", false}, {"work", true}};
  for (const Case& k : cases) {
    TempDir dir;
    auto engine = open_engine(small_config(dir.path()));
    ASSERT_TRUE(engine);
    MemoryInput old_in = input_for("My home address is in Paris", "u", {1, 0, 0});
    old_in.category = k.category;
    MemoryInput new_in = input_for("My home address is in Berlin", "u", {0, 1, 0});
    new_in.category = k.category;
    new_in.created_at = 5;  // earlier than the old one: updated_at is still the store's time
    auto old_id = mas_store(*engine, std::move(old_in));
    auto new_id = mas_store(*engine, std::move(new_in));
    ASSERT_TRUE(old_id && new_id);
    ASSERT_NE(*old_id, *new_id);
    const MemoryRecord old_rec = engine->records.lock()->at(*old_id);
    EXPECT_EQ(is_superseded(old_rec), k.superseded) << k.category;
    if (k.superseded) {
      EXPECT_EQ(old_rec.superseded_by, *new_id);
      EXPECT_GT(old_rec.updated_at, 5);
    }
    EXPECT_TRUE(is_live(engine->records.lock()->at(*new_id)));
  }
}

TEST(MasEngine, NamedRelationFindsTheNewestNamingMemoryOfTheUser) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto rex = mas_store(*engine, input_for("My dog named Rex", "u", {1, 0}));
  MemoryInput bo_in = input_for("my dog called Bo", "u", {0, 1});
  bo_in.created_at = engine->clock->now_micros() + 1'000'000;
  auto bo = mas_store(*engine, std::move(bo_in));
  auto stranger = mas_store(*engine, input_for("my dog named Zed", "v", {1, 1}));
  ASSERT_TRUE(rex && bo && stranger);
  auto found = find_named_relation(engine->records, engine->contents, "Dog", "u");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "Bo");
  EXPECT_EQ(found->second, *bo);
  EXPECT_FALSE(find_named_relation(engine->records, engine->contents, "cat", "u"));
  EXPECT_FALSE(find_named_relation(engine->records, engine->contents, "dog", "w"));
}

TEST(MasEngine, RecentIdsKeepTheLastFifty) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  std::vector<MemoryId> ids;
  for (int i = 0; i < 60; ++i) {
    auto id = mas_store_allow_duplicates(*engine, input("memory number " + std::to_string(i)));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto recent = engine->recent_ids.lock();
  EXPECT_EQ(std::vector<MemoryId>(recent->begin(), recent->end()), std::vector<MemoryId>(ids.begin() + 10, ids.end()));
}

TEST(MasEngine, DurableWritesReachEveryTierAndLinkTheNamedRelation) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto rex = mas_store(*engine, input_for("My dog named Rex", "u", {1, 0}));
  auto ill = mas_store(*engine, input_for("my dog is ill today", "u", {0, 1}));
  ASSERT_TRUE(rex && ill);
  mas_wait_pending_writes(*engine);
  const MasMetricsSnapshot m = engine->metrics.lock()->snapshot();
  EXPECT_EQ(m.layer_access_counts[kTierHotBuffer], 2u);
  EXPECT_EQ(m.layer_access_counts[kTierEpisodic], 2u);
  EXPECT_EQ(m.layer_access_counts[kTierGraph], 1u);  // only the store with a related memory touches the graph
  EXPECT_EQ(m.layer_access_counts[kTierArchive], 2u);
  EXPECT_EQ(engine->episodic.lock()->entry_count(), 2u);
  EXPECT_EQ((*engine->semantic.lock())->size(), 2u);
  auto archived = (*engine->archive.lock())->archive_read(*ill);
  ASSERT_TRUE(archived && *archived);
  EXPECT_EQ((*archived)->content, "my dog is ill today");
  auto edges = (*engine->graph.lock())->get_edges(*ill);
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_EQ((*edges)[0].target, *rex);
  auto back = (*engine->graph.lock())->get_edges(*rex);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].target, *ill);
}

TEST(MasEngine, PersonalDataIsStrippedFromTiersAndSealedInTheArchive) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.archive_passphrase = "correct horse";
  c.pii_strip_l0 = true;
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  MemoryInput in = input_for("my card number is 4111", "u");
  in.tags = {"pii:card"};
  in.link_recent = true;
  auto id = mas_store(*engine, std::move(in));
  ASSERT_TRUE(id);
  mas_wait_pending_writes(*engine);
  auto hot = hot_buffer_entries(*engine->hot_buffer.lock());
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_TRUE(hot[0].content.empty());
  EXPECT_EQ(engine->contents.lock()->at(*id).size(), 22u);
  EXPECT_EQ((*engine->semantic.lock())->state().metadata.at(0).payload_len, 0u);
  auto edges = (*engine->graph.lock())->get_edges(*id);
  EXPECT_TRUE(!edges || edges->empty());
  auto archived = (*engine->archive.lock())->archive_read(*id);
  ASSERT_TRUE(archived && *archived);
  EXPECT_TRUE((*archived)->metadata.pii);
  EXPECT_EQ((*archived)->content, "my card number is 4111");
}

TEST(MasEngine, RestartRebuildKeepsPersonalDataStrippedAndTheArchive) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.archive_passphrase = "correct horse";
  MemoryId secret, plain;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    MemoryInput in = input_for("my passport number is X123", "u", {1, 0});
    in.tags = {"pii"};
    auto a = mas_store(*engine, std::move(in));
    auto b = mas_store(*engine, input_for("the sky was clear", "u", {0, 1}));
    ASSERT_TRUE(a && b);
    secret = *a;
    plain = *b;
    mas_wait_pending_writes(*engine);
  }
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->records.lock()->size(), 2u);
  {
    auto semantic = engine->semantic.lock();
    const SemanticPersist& state = (*semantic)->state();
    ASSERT_EQ(state.ids.size(), 2u);
    for (size_t i = 0; i < state.ids.size(); ++i) {
      EXPECT_EQ(state.metadata[i].payload_len, state.ids[i] == secret ? 0u : 17u);
    }
  }
  EXPECT_EQ(engine->episodic.lock()->entry_count(), 2u);
  auto archived = (*engine->archive.lock())->archive_read(secret);
  ASSERT_TRUE(archived && *archived);
  EXPECT_TRUE((*archived)->metadata.pii);
  EXPECT_EQ((*archived)->content, "my passport number is X123");
}

void append(MasEngine& engine, WalOp op, const MemoryId& id, std::string text, std::vector<float> emb,
            std::vector<std::string> tags) {
  MemoryRecord rec;
  rec.created_at = rec.updated_at = 100;
  rec.importance = 0.25f;
  MasWalPayloadV2 payload;
  payload.op = static_cast<uint32_t>(op);
  payload.content = Bytes(text.begin(), text.end());
  payload.embedding = std::move(emb);
  payload.tags = std::move(tags);
  auto log = engine.wal.lock();
  ASSERT_TRUE(wal_append(**log, wal_header_of(rec, id, op), encode_mas_wal_payload(payload)));
}

TEST(MasEngine, FrontReplayAppliesStoresForgetsAndTombstones) {
  TempDir dir;
  const BrainConfig c = small_config(dir.path());
  const MemoryId kept = MemoryId::random_v4(), revived = MemoryId::random_v4(), unknown = MemoryId::random_v4(),
                 bare = MemoryId::random_v4();
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    append(*engine, WalOp::kStore, kept, "kept memory", {1, 2}, {"user:ann", "category:x", "user:bob"});
    append(*engine, WalOp::kStore, revived, "first text", {1}, {});
    append(*engine, WalOp::kForget, revived, "", {}, {});
    append(*engine, WalOp::kStore, revived, "second text", {3}, {"user:cy"});
    append(*engine, WalOp::kForget, unknown, "", {}, {});
    append(*engine, WalOp::kStore, bare, "no embedding", {}, {});
    append(*engine, WalOp::kAssociate, kept, "", {}, {});
  }
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  auto records = engine->records.lock();
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ(records->at(kept).user_id, "ann");
  EXPECT_EQ(records->at(kept).category, "x");
  EXPECT_EQ(records->at(kept).importance, 0.25f);
  EXPECT_TRUE(is_live(records->at(revived)));
  EXPECT_EQ(records->at(revived).user_id, "cy");
  EXPECT_TRUE(is_tombstone(records->at(unknown)));
  EXPECT_TRUE(records->at(unknown).tags.empty());
  records.unlock();
  auto embeddings = engine->embeddings.lock();
  EXPECT_EQ(embeddings->at(kept), (std::vector<float>{1, 2}));  // as logged, not fitted
  EXPECT_EQ(embeddings->at(revived), (std::vector<float>{3}));
  EXPECT_EQ(embeddings->count(bare), 0u);
  embeddings.unlock();
  EXPECT_EQ(engine->contents.lock()->count(unknown), 0u);
  EXPECT_EQ(engine->contents.lock()->count(bare), 1u);
}

// The child stores memories and acknowledges each id once the store returned.
TEST(MasEngineCrash, DISABLED_Writer) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto engine = mas_new(small_config(dir));
  if (!engine) std::_Exit(2);
  for (int i = 0; i < 100000; ++i) {
    auto id = mas_store_allow_duplicates(**engine, input("crash memory " + std::to_string(i), {float(i), 1}));
    if (!id) std::_Exit(2);
    child_ack(id->to_string());
  }
}

TEST(MasEngineCrash, EveryAcknowledgedStoreSurvivesSigkill) {
  TempDir dir;
  std::vector<std::string> acks;
  {
    ChildProcess child("MasEngineCrash.DISABLED_Writer", dir.path().string());
    ASSERT_TRUE(child.wait_for_acks(40));
    child.kill_and_wait();
    acks = child.acks();
  }
  ASSERT_GE(acks.size(), 40u);
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto records = engine->records.lock();
  for (const std::string& text : acks) {
    auto id = MemoryId::parse(text);
    ASSERT_TRUE(id);
    EXPECT_EQ(records->count(*id), 1u) << text;
  }
}

}  // namespace
}  // namespace brain_core
