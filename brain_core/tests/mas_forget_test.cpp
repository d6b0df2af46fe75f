#include "mas/change/forget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "child_process.hpp"
#include "database/memory_index.hpp"
#include "database/state_db.hpp"
#include "folder_look.hpp"
#include "hot_buffer.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

class MasForget : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = small_config(dir_.path());
    engine_ = open(config_);
    ASSERT_TRUE(engine_);
  }

  std::shared_ptr<MasEngine> open(const BrainConfig& c) {
    auto e = mas_new(c, clock_);
    EXPECT_TRUE(e.ok()) << (e ? "" : e.error());
    return e ? *e : nullptr;
  }

  // Stores a memory that reaches every tier (the graph through a recent link).
  MemoryId remember(const std::string& text, std::optional<std::string> user = "u", bool pinned = false,
                    bool link_recent = true) {
    MemoryInput in = input(text, {1, 2, 3, 4, 5, 6, 7, static_cast<float>(text.size())});
    in.user_id = std::move(user);
    in.link_recent = link_recent;
    in.pinned = pinned;
    auto id = mas_store_allow_duplicates(*engine_, std::move(in));
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error());
    return id ? *id : MemoryId{};
  }

  size_t forget_records(const MemoryId& id) {
    size_t n = 0;
    for (const auto& [header, payload] : logged_records(*engine_)) {
      n += header.op == static_cast<uint32_t>(WalOp::kForget) && header.memory_id == id;
    }
    return n;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  BrainConfig config_;
  std::shared_ptr<MasEngine> engine_;
};

TEST_F(MasForget, TombstoneLeavesTheMapsAndEveryTierAndIsLogged) {
  const MemoryId id = remember("the old bicycle in the shed");
  mas_wait_pending_writes(*engine_);
  ASSERT_EQ(tier_copies(*engine_, id), kInEveryTier);
  const size_t hot_before = hot_buffer_entries(*engine_->hot_buffer.lock()).size();

  clock_->advance_secs(5);
  ASSERT_TRUE(mas_forget_default(*engine_, id, "api_delete"));
  {
    const MemoryRecord rec = engine_->records.lock()->at(id);
    EXPECT_TRUE(is_tombstone(rec));
    EXPECT_EQ(rec.updated_at, clock_->now_micros());
  }
  EXPECT_EQ(engine_->contents.lock()->count(id), 0u);
  EXPECT_EQ(engine_->embeddings.lock()->count(id), 0u);
  EXPECT_EQ(tier_copies(*engine_, id), kInNoTier);
  const auto hot_after = hot_buffer_entries(*engine_->hot_buffer.lock());  // the hot buffer is left alone
  ASSERT_EQ(hot_after.size(), hot_before);
  EXPECT_EQ(hot_after[0].header.memory_id, id);

  const auto logged = logged_records(*engine_);
  ASSERT_EQ(logged.size(), 2u);
  const auto& [header, payload] = logged.back();
  EXPECT_EQ(header.op, static_cast<uint32_t>(WalOp::kForget));
  EXPECT_EQ(header.memory_id, id);
  EXPECT_EQ(header.flags & kFlagDeleted, kFlagDeleted);
  EXPECT_EQ(header.updated_at, clock_->now_micros());
  EXPECT_EQ(payload.op, static_cast<uint32_t>(WalOp::kForget));
  EXPECT_EQ(payload.reason, "api_delete");
  EXPECT_TRUE(payload.content.empty());

  // A second forget is accepted again and logged again.
  clock_->advance_secs(1);
  ASSERT_TRUE(mas_forget_default(*engine_, id, "again"));
  EXPECT_EQ(engine_->records.lock()->at(id).updated_at, clock_->now_micros());
  EXPECT_EQ(forget_records(id), 2u);
}

TEST_F(MasForget, UnknownAndPinnedMemoriesAreRefusedWithNothingChanged) {
  const MemoryId pinned = remember("my passport lives in the top drawer", "u", true);
  mas_wait_pending_writes(*engine_);
  auto unknown = mas_forget_default(*engine_, MemoryId::random_v4(), "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "memory not found");
  auto refused = mas_forget_default(*engine_, pinned, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot forget pinned memory");
  EXPECT_TRUE(is_live(engine_->records.lock()->at(pinned)));
  EXPECT_EQ(engine_->contents.lock()->count(pinned), 1u);
  EXPECT_EQ(engine_->embeddings.lock()->count(pinned), 1u);
  EXPECT_EQ(tier_copies(*engine_, pinned), kInEveryTier);
  EXPECT_EQ(logged_records(*engine_).size(), 1u);
}

TEST_F(MasForget, OptionsChooseThePurges) {
  struct Case {
    const char* name;
    MasForgetOptions options;
    TierCopies left;
  };
  MasForgetOptions tombstone_only;
  tombstone_only.tombstone_only = true;
  MasForgetOptions keep_archive_and_graph;
  keep_archive_and_graph.purge_archive = false;
  keep_archive_and_graph.purge_graph = false;
  keep_archive_and_graph.purge_hot = false;
  MasForgetOptions keep_episodic_and_semantic;
  keep_episodic_and_semantic.purge_episodic = false;
  keep_episodic_and_semantic.purge_semantic = false;
  const Case cases[] = {
      {"tombstone only", tombstone_only, kInEveryTier},
      {"keep archive and graph", keep_archive_and_graph, {false, false, true, true}},
      {"keep episodic and semantic", keep_episodic_and_semantic, {true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryId id = remember(std::string("a memory for the case ") + c.name);
    mas_wait_pending_writes(*engine_);
    ASSERT_TRUE(mas_forget(*engine_, id, "case", c.options));
    EXPECT_TRUE(is_tombstone(engine_->records.lock()->at(id)));
    // The maps lose text and embedding whatever the options say.
    EXPECT_EQ(engine_->contents.lock()->count(id), 0u);
    EXPECT_EQ(engine_->embeddings.lock()->count(id), 0u);
    EXPECT_EQ(tier_copies(*engine_, id), c.left);
    EXPECT_EQ(forget_records(id), 1u);
  }
}

TEST_F(MasForget, TombstoneSurvivesARestartOnlyWhenLogged) {
  const MemoryId logged = remember("the kettle whistles at dawn");
  const MemoryId unlogged = remember("the cat sleeps on the radiator");
  mas_wait_pending_writes(*engine_);
  ASSERT_TRUE(mas_forget_default(*engine_, logged, "api_delete"));
  MasForgetOptions no_log;
  no_log.write_wal = false;
  ASSERT_TRUE(mas_forget(*engine_, unlogged, "quiet", no_log));
  EXPECT_EQ(forget_records(unlogged), 0u);
  engine_.reset();

  engine_ = open(config_);
  ASSERT_TRUE(engine_);
  EXPECT_TRUE(is_tombstone(engine_->records.lock()->at(logged)));
  EXPECT_EQ(engine_->contents.lock()->count(logged), 0u);
  EXPECT_EQ(engine_->embeddings.lock()->count(logged), 0u);
  EXPECT_EQ(tier_copies(*engine_, logged), kInNoTier);
  // Without its record the forget did not happen as far as the restart knows.
  EXPECT_TRUE(is_live(engine_->records.lock()->at(unlogged)));
  EXPECT_EQ(engine_->contents.lock()->count(unlogged), 1u);
}

TEST_F(MasForget, RefusedLogAppendChangesNothing) {
  const MemoryId id = remember("the spare key is under the mat");
  mas_wait_pending_writes(*engine_);
  const MemoryRecord before = engine_->records.lock()->at(id);
  refuse_log_appends(*engine_);
  clock_->advance_secs(3);
  auto forgot = mas_forget_default(*engine_, id, "api_delete");
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error(), "wal append failed: disk full");
  EXPECT_EQ(engine_->records.lock()->at(id), before);
  EXPECT_EQ(engine_->contents.lock()->count(id), 1u);
  EXPECT_EQ(engine_->embeddings.lock()->count(id), 1u);
  EXPECT_EQ(tier_copies(*engine_, id), kInEveryTier);
  // A batch skips what it cannot log.
  const std::vector<MemoryId> ids{id};
  EXPECT_EQ(mas_forget_many(*engine_, ids, "ttl_expired"), 0u);
  EXPECT_EQ(tier_copies(*engine_, id), kInEveryTier);
}

TEST_F(MasForget, ForgetRightAfterStoreLeavesNoCopyOnceTheWritesDrain) {
  // With recent links: a later store links to the first hot-buffer entries,
  // which are forgotten ones here, and must not make their graph nodes again.
  std::vector<MemoryId> ids;
  for (int i = 0; i < 24; ++i) {
    const MemoryId id = remember("a fleeting thought number " + std::to_string(i));
    ASSERT_TRUE(mas_forget_default(*engine_, id, "api_delete"));
    // The forget waited for the store's durable writes: nothing of it is left now.
    EXPECT_EQ(tier_copies(*engine_, id), kInNoTier) << i;
    ids.push_back(id);
  }
  mas_wait_pending_writes(*engine_);
  for (const MemoryId& id : ids) EXPECT_EQ(tier_copies(*engine_, id), kInNoTier);
  EXPECT_EQ(engine_->episodic.lock()->entry_count(), 0u);
  EXPECT_EQ((*engine_->semantic.lock())->size(), 0u);
}

TEST_F(MasForget, ForgetWaitsForTheMemorysWritesInFlight) {
  const MemoryId id = remember("the parcel arrives on tuesday");
  mas_wait_pending_writes(*engine_);
  engine_->in_flight.begin(id);  // a tier write of the memory on its way
  std::atomic<bool> done{false};
  std::thread forgetting([&] {
    EXPECT_TRUE(mas_forget_default(*engine_, id, "api_delete"));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(is_live(engine_->records.lock()->at(id)));
  engine_->in_flight.end(id);
  forgetting.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(tier_copies(*engine_, id), kInNoTier);
}

TEST_F(MasForget, AWriteThatEndsAfterTheForgetPurgesWhatItWrote) {
  const MemoryId id = remember("the ferry leaves at noon");
  mas_wait_pending_writes(*engine_);
  ASSERT_TRUE(mas_forget_default(*engine_, id, "api_delete"));
  // A writer that found the memory before the forget and writes after it.
  engine_->in_flight.begin(id);
  const std::vector<float> emb(kDim, 0.5f);
  ASSERT_TRUE(episodic_insert(*engine_->episodic.lock(), id, 0.5f, emb, Bytes{'x'}));
  ASSERT_TRUE((*engine_->semantic.lock())->semantic_insert(id, emb, MemoryMetadata{}, Bytes{'x'}));
  (*engine_->graph.lock())->ensure_node(id);
  EXPECT_EQ(tier_copies(*engine_, id), (TierCopies{true, true, true, false}));
  settle_tier_writes(*engine_, id);
  EXPECT_EQ(tier_copies(*engine_, id), kInNoTier);
  EXPECT_EQ(engine_->in_flight.in_flight(id), 0u);
}

TEST_F(MasForget, ForgetUserForgetsEveryVersionButPinnedAndDeletesTheRows) {
  const MemoryId a = remember("alice likes oolong tea", "alice");
  const MemoryId b = remember("alice walks to work", "alice");
  const MemoryId pinned = remember("alice is allergic to nuts", "alice", true);
  const MemoryId old = remember("alice lived in leeds", "alice");
  const MemoryId gone = remember("alice owned a red car", "alice");
  const MemoryId bob = remember("bob likes coffee", "bob");
  mas_wait_pending_writes(*engine_);
  add_record_flags(*engine_->records.lock(), old, kFlagSuperseded);
  ASSERT_TRUE(mas_forget_default(*engine_, gone, "api_delete"));
  for (const MemoryId& id : {a, b, pinned, old}) {
    ASSERT_TRUE(index_memory_row(brain_state_db(), id, std::string("alice"), std::string("cat-alice"), std::nullopt));
  }
  ASSERT_TRUE(index_memory_row(brain_state_db(), bob, std::string("bob"), std::string("cat-bob"), std::nullopt));

  EXPECT_EQ(mas_forget_user(*engine_, "alice"), 3u);  // a, b and the superseded version; not the pinned one
  for (const MemoryId& id : {a, b, old}) {
    EXPECT_TRUE(is_tombstone(engine_->records.lock()->at(id)));
    EXPECT_EQ(tier_copies(*engine_, id), kInNoTier);
  }
  EXPECT_EQ(forget_records(gone), 1u);  // already deleted: skipped
  EXPECT_TRUE(is_live(engine_->records.lock()->at(pinned)));
  EXPECT_EQ(tier_copies(*engine_, pinned), kInEveryTier);
  EXPECT_TRUE(is_live(engine_->records.lock()->at(bob)));
  EXPECT_EQ(tier_copies(*engine_, bob), kInEveryTier);
  EXPECT_EQ(logged_records(*engine_).back().second.reason, "user_delete");

  auto alice_rows = memory_ids_by_filter(brain_state_db(), std::string("cat-alice"), std::nullopt);
  ASSERT_TRUE(alice_rows && *alice_rows);
  EXPECT_TRUE((*alice_rows)->empty());  // the pinned memory's row too
  auto bob_rows = memory_ids_by_filter(brain_state_db(), std::string("cat-bob"), std::nullopt);
  ASSERT_TRUE(bob_rows && *bob_rows);
  EXPECT_EQ((*bob_rows)->size(), 1u);

  ASSERT_TRUE(index_memory_row(brain_state_db(), MemoryId::random_v4(), std::string("nobody"),
                               std::string("cat-nobody"), std::nullopt));
  EXPECT_EQ(mas_forget_user(*engine_, "nobody"), 0u);
  auto nobody_rows = memory_ids_by_filter(brain_state_db(), std::string("cat-nobody"), std::nullopt);
  ASSERT_TRUE(nobody_rows && *nobody_rows);
  EXPECT_TRUE((*nobody_rows)->empty());
}

TEST_F(MasForget, ForgetUserRacingStoresLeavesNoCopyOfAForgottenMemory) {
  std::atomic<bool> storing{true};
  std::vector<MemoryId> stored;
  std::thread stores([&] {
    for (int i = 0; i < 30; ++i) {
      stored.push_back(remember("a racing thought number " + std::to_string(i), "racer", false, false));
    }
    storing = false;
  });
  uint64_t forgotten = 0;
  while (storing.load()) forgotten += mas_forget_user(*engine_, "racer");
  stores.join();
  forgotten += mas_forget_user(*engine_, "racer");
  EXPECT_EQ(forgotten, 30u);
  mas_wait_pending_writes(*engine_);
  EXPECT_TRUE(collect_user_memory_ids(*engine_->records.lock(), "racer").empty());
  for (const MemoryId& id : stored) EXPECT_EQ(tier_copies(*engine_, id), kInNoTier);
  EXPECT_EQ(engine_->episodic.lock()->entry_count(), 0u);
  EXPECT_EQ((*engine_->semantic.lock())->size(), 0u);
}

// A forget that lands while a store supersedes the forgotten fact (after the
// store collected it, before the store logs it as superseded) wins: the
// store's later record of the fact must not bring it back at a restart.
TEST_F(MasForget, AFactForgottenWhileAStoreSupersedesItStaysForgottenAfterARestart) {
  MemoryInput old_in = input_for("My home address is in Paris", "u", {1, 0, 0});
  old_in.category = "personal/location";
  auto old_id = mas_store(*engine_, std::move(old_in));
  ASSERT_TRUE(old_id);
  mas_wait_pending_writes(*engine_);
  engine_->test_hook = [&](MasTestPoint point, const MemoryId&) {
    if (point == MasTestPoint::kSupersedeCollected) {
      EXPECT_TRUE(mas_forget_default(*engine_, *old_id, "api_delete"));
    }
  };
  MemoryInput new_in = input_for("My home address is in Berlin", "u", {0, 1, 0});
  new_in.category = "personal/location";
  ASSERT_TRUE(mas_store(*engine_, std::move(new_in)));
  mas_wait_pending_writes(*engine_);
  engine_->test_hook = nullptr;
  EXPECT_TRUE(is_tombstone(engine_->records.lock()->at(*old_id)));
  engine_.reset();

  engine_ = open(config_);
  ASSERT_TRUE(engine_);
  EXPECT_TRUE(is_tombstone(engine_->records.lock()->at(*old_id)));
  EXPECT_EQ(engine_->contents.lock()->count(*old_id), 0u);
  EXPECT_EQ(tier_copies(*engine_, *old_id), kInNoTier);
}

// A forget of a memory the moment its store makes it visible: the forget
// waits for the store's writes, the tombstone keeps no text or embedding, and
// a new store of the same text is a new memory.
TEST_F(MasForget, AForgetAsTheStoreMakesItsMemoryVisibleLeavesNoTextBehind) {
  std::optional<std::thread> forgetting;
  std::atomic<bool> forgot{false};
  engine_->test_hook = [&](MasTestPoint point, const MemoryId& id) {
    if (point != MasTestPoint::kStoreVisible) return;
    forgetting.emplace([&, id] {
      EXPECT_TRUE(mas_forget_default(*engine_, id, "api_delete"));
      forgot = true;
    });
    // The store goes on once the forget is done or waits for its writes.
    while (!forgot && engine_->in_flight.waiting(id) == 0) std::this_thread::yield();
  };
  auto first = mas_store(*engine_, input_for("the blue kettle whistles at noon", "u"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(forgetting);
  forgetting->join();
  mas_wait_pending_writes(*engine_);
  engine_->test_hook = nullptr;
  EXPECT_TRUE(is_tombstone(engine_->records.lock()->at(*first)));
  EXPECT_EQ(engine_->contents.lock()->count(*first), 0u);
  EXPECT_EQ(engine_->embeddings.lock()->count(*first), 0u);
  EXPECT_EQ(tier_copies(*engine_, *first), kInNoTier);

  auto again = mas_store(*engine_, input_for("the blue kettle whistles at noon", "u"));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
  EXPECT_TRUE(is_live(engine_->records.lock()->at(*again)));
}

// A durable-write job that throws still lowers the pending count and the
// memory's in-flight mark: a forget of the memory returns, and waiting for
// the writes ends.
TEST_F(MasForget, AThrowingDurableWriteReleasesItsCountAndMark) {
  engine_->test_hook = [](MasTestPoint point, const MemoryId&) {
    if (point == MasTestPoint::kPersistJob) throw std::runtime_error("tier write exploded");
  };
  const MemoryId id = remember("the lamp flickers at dusk");
  // Returns only once the count is lowered.
  mas_wait_pending_writes(*engine_);
  engine_->test_hook = nullptr;
  EXPECT_EQ(engine_->pending_writes.load(), 0u);
  ASSERT_EQ(engine_->in_flight.in_flight(id), 0u);
  EXPECT_TRUE(mas_forget_default(*engine_, id, "api_delete"));
}

// A store that grows rather than evicts (its snapshot stands), with one tag
// every memory carries.
BrainConfig growing_config(const std::filesystem::path& dir) {
  BrainConfig c = small_config(dir);
  c.episodic_mmap_size_bytes = 1 << 20;
  return c;
}
constexpr const char* kSharedTag = "topic:shared";

std::vector<MemoryId> store_tagged(MasEngine& engine, size_t n) {
  std::vector<MemoryId> ids;
  for (size_t i = 0; i < n; ++i) {
    MemoryInput in = input("tagged memory number " + std::to_string(i), {1, 2, 3, 4, 5, 6, 7, float(i)});
    in.tags = {kSharedTag};
    in.user_id = "u";
    auto id = mas_store_allow_duplicates(engine, std::move(in));
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error());
    if (id) ids.push_back(*id);
  }
  mas_wait_pending_writes(engine);
  return ids;
}

// The memory is a tombstone in no tier and no longer in the tag's archive list.
void expect_forgotten(MasEngine& engine, const MemoryId& id, const std::string& what) {
  {
    auto records = engine.records.lock();
    auto it = records->find(id);
    ASSERT_NE(it, records->end()) << what;
    EXPECT_TRUE(is_tombstone(it->second)) << what;
  }
  EXPECT_EQ(tier_copies(engine, id), kInNoTier) << what;
  auto listed = (*engine.archive.lock())->archive_tag_ids(kSharedTag);
  ASSERT_TRUE(listed.ok()) << listed.error();
  if (*listed) {
    EXPECT_EQ(std::count((*listed)->begin(), (*listed)->end(), id), 0) << what;
  }
}

// A forget writes its log record and the few bytes it changes, never a whole
// file: the episodic data file, entry list and vector file, the snapshots,
// the semantic state and the archive's tag file stay as they were. A start
// from the log's tail and a start after a checkpoint both find it again.
TEST_F(MasForget, AForgetRewritesNoWholeFileAndIsFoundAgainAfterRestarts) {
  // A folder of its own: the fixture's store evicts.
  const std::filesystem::path data = dir_.path() / "growing";
  config_ = growing_config(data);
  engine_.reset();
  engine_ = open(config_);
  const std::vector<MemoryId> ids = store_tagged(*engine_, 40);
  ASSERT_TRUE(mas_checkpoint(*engine_));
  const FolderLook before = look_at_folder(data);
  const std::vector<std::string> whole_files = {
      "episodic/episodic.dat", "episodic/episodic.hnsw", "episodic/episodic.snap.idx",
      "semantic/semantic_state.bin", "archive/archive_tags.dat"};
  for (const std::string& name : whole_files) ASSERT_TRUE(before.contains(name)) << name;
  const TierCopies kept = tier_copies(*engine_, ids[8]);
  ASSERT_TRUE(kept.episodic && kept.semantic && kept.archive);

  ASSERT_TRUE(mas_forget_default(*engine_, ids[7], "api_delete"));
  const std::vector<std::string> changed = changed_files(before, look_at_folder(data));
  for (const std::string& name : whole_files) {
    EXPECT_EQ(std::count(changed.begin(), changed.end(), name), 0) << name << " in " << testing::PrintToString(changed);
  }
  // The entry list is never written in the engine's place, not even created.
  EXPECT_EQ(std::count(changed.begin(), changed.end(), "episodic/episodic.idx"), 0);
  EXPECT_EQ(std::count(changed.begin(), changed.end(), "brain.wal"), 1) << testing::PrintToString(changed);
  expect_forgotten(*engine_, ids[7], "live");

  engine_.reset();
  engine_ = open(config_);
  expect_forgotten(*engine_, ids[7], "after a start that replays the log's tail");
  EXPECT_EQ(tier_copies(*engine_, ids[8]), kept);
  ASSERT_TRUE(mas_checkpoint(*engine_));
  engine_.reset();
  engine_ = open(config_);
  expect_forgotten(*engine_, ids[7], "after a start from the checkpoint");
  auto listed = (*engine_->archive.lock())->archive_tag_ids(kSharedTag);
  ASSERT_TRUE(listed.ok() && listed->has_value());
  EXPECT_EQ((*listed)->size(), ids.size() - 1);
}

// In a child: opens the engine and forgets its live memories one by one,
// acknowledging each once the forget has returned; then waits to be killed.
TEST(MasForgetCrash, DISABLED_Forgetter) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP() << "runs only as the child of a crash test";
  auto engine = mas_new(growing_config(dir));
  if (!engine) std::_Exit(2);
  std::vector<MemoryId> live;
  for (const auto& [id, record] : *(*engine)->records.lock()) {
    if (is_live(record)) live.push_back(id);
  }
  std::sort(live.begin(), live.end());
  for (const MemoryId& id : live) {
    if (!mas_forget_default(**engine, id, "crash test")) std::_Exit(2);
    child_ack(id.to_string());
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Forgets with no checkpoint after them, the process killed at three points:
// a start finds every acknowledged forget again, in every tier and in the
// archive's tag list.
TEST(MasForgetCrash, EveryAcknowledgedForgetSurvivesSigkillWithoutACheckpoint) {
  TempDir dir;
  const BrainConfig c = growing_config(dir.path());
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    ASSERT_EQ(store_tagged(*engine, 150).size(), 150u);
    ASSERT_TRUE(mas_checkpoint(*engine));
  }
  std::vector<std::string> acks;
  for (const size_t kill_after : {1u, 7u, 30u}) {
    ChildProcess child("MasForgetCrash.DISABLED_Forgetter", dir.path().string());
    ASSERT_TRUE(child.wait_for_acks(kill_after)) << kill_after;
    child.kill_and_wait();
    acks.insert(acks.end(), child.acks().begin(), child.acks().end());
  }
  ASSERT_GE(acks.size(), 38u);
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  for (const std::string& ack : acks) {
    auto id = MemoryId::parse(ack);
    ASSERT_TRUE(id) << ack;
    expect_forgotten(*engine, *id, ack);
  }
}

TEST(MasForgetIds, CollectTakesTheUsersRecordsThatAreNotDeleted) {
  RecordMap records;
  const MemoryId live = MemoryId::random_v4(), superseded = MemoryId::random_v4(), deleted = MemoryId::random_v4(),
                 other = MemoryId::random_v4(), ownerless = MemoryId::random_v4();
  records[live].user_id = "ann";
  records[superseded].user_id = "ann";
  records[superseded].flags = kFlagSuperseded | kFlagPinned;
  records[deleted].user_id = "ann";
  records[deleted].flags = kFlagDeleted;
  records[other].user_id = "anne";
  records[ownerless];
  std::vector<MemoryId> ids = collect_user_memory_ids(records, "ann");
  std::sort(ids.begin(), ids.end());
  std::vector<MemoryId> expected{live, superseded};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

}  // namespace
}  // namespace brain_core
