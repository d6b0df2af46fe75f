// Without the log's replay a start reads the episodic store's own files: the
// periodic flush and the orderly stop save its entry list and then its
// vector index, so the index follows the entries across restarts whether
// the store grows or evicts; and a start whose entry list names memories
// its vector index lacks says so and puts their vectors back from the maps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/normalize.hpp"
#include "core/log.hpp"
#include "episodic/store.hpp"
#include "file_test_support.hpp"
#include "folder_look.hpp"
#include "log_capture.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/engine.hpp"
#include "mas/snapshot/episodic_chain.hpp"
#include "mas/workers/workers.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

// What a start says when the vector index lacks entries of its list.
constexpr const char* kIndexLacks = "the episodic vector index lacks";

BrainConfig unreplayed_config(const fs::path& dir, bool autogrow) {
  BrainConfig c = small_config(dir);
  c.recover_from_wal = false;
  c.episodic_autogrow = autogrow;
  // 255 slots: room for every memory of these tests, so none is evicted.
  c.episodic_mmap_size_bytes = 1 << 20;
  return normalize_config_paths(c);
}

// A vector of its own for each memory (no two at the same distance from
// either), so that the nearest of a memory's own vector is itself.
std::vector<float> own_vector(const std::string& prefix, size_t i) {
  return {float(i), 1, float(prefix.size()), 0.5f, 0, 0, 0, 1};
}

void store_own_vectors(MasEngine& engine, const std::string& prefix, size_t count, std::vector<MemoryId>& ids) {
  for (size_t i = 0; i < count; ++i) {
    auto id = mas_store_allow_duplicates(engine, input(prefix + " " + std::to_string(i), own_vector(prefix, i)));
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
  }
  mas_wait_pending_writes(engine);
}

// The vector index holds a vector for each entry of the list, and no other.
void expect_index_follows_entries(const EpisodicStore& store) {
  for (const EpisodicIndexEntry& e : store.entries()) {
    EXPECT_TRUE(store.vector_index().contains(episodic_key(e.memory_id))) << e.memory_id.to_string();
  }
  EXPECT_EQ(store.vector_index().size(), store.entry_count());
}

bool said_at_warn(LogCapture& capture, const std::string& needle) {
  for (const CapturedLog& r : capture.records()) {
    if (r.level == spdlog::level::warn && r.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

// How an engine's run ends: the periodic flush's tick, the orderly stop's
// saves (as the service makes them), or nothing at all (a kill: the entry
// list holds what the store's own saves at every 32nd entry wrote).
enum class RunEnd { kFlush, kStop, kKill };

void end_run(MasEngine& engine, RunEnd end) {
  if (end == RunEnd::kFlush) l1_flush_tick(engine);
  if (end == RunEnd::kStop) {
    ASSERT_TRUE(mas_save_episodic_files(engine));
    ASSERT_TRUE(mas_checkpoint_if_logged(engine));
  }
}

// Stores, a checkpoint, more stores and the run's end; then two restarts,
// each followed by more stores, a checkpoint (the first after a start copies
// the store whole) and the same end. Every start's vector index holds a
// vector for each entry of its list, and only a kill leaves the start a
// vector index to mend (said at WARN). After a flush or a stop the entries
// are every memory stored.
TEST(MasEpisodicFiles, WithoutTheLogsReplayTheVectorIndexFollowsItsEntriesAcrossRestarts) {
  struct Case {
    const char* name;
    bool autogrow;
    RunEnd end;
  };
  const std::vector<Case> cases = {
      {"growing, the periodic flush", true, RunEnd::kFlush},  {"growing, the orderly stop", true, RunEnd::kStop},
      {"growing, a kill", true, RunEnd::kKill},               {"autogrow off, the periodic flush", false, RunEnd::kFlush},
      {"autogrow off, the orderly stop", false, RunEnd::kStop},   {"autogrow off, a kill", false, RunEnd::kKill},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const BrainConfig c = unreplayed_config(dir.path(), k.autogrow);
    std::vector<MemoryId> ids;
    {
      auto engine = open_engine(c);
      ASSERT_TRUE(engine);
      store_own_vectors(*engine, "before the checkpoint", 40, ids);
      ASSERT_TRUE(mas_checkpoint(*engine));
      store_own_vectors(*engine, "after the checkpoint", 30, ids);
      end_run(*engine, k.end);
    }
    for (int restart = 1; restart <= 2; ++restart) {
      SCOPED_TRACE("restart " + std::to_string(restart));
      LogCapture capture(module_logger("brain_core::mas"));
      auto engine = open_engine(c);
      ASSERT_TRUE(engine);
      {
        auto episodic = engine->episodic.lock();
        expect_index_follows_entries(*episodic);
        if (k.end != RunEnd::kKill) {
          EXPECT_EQ(episodic->entry_count(), ids.size());
          for (const MemoryId& id : ids) EXPECT_TRUE(episodic->contains(id)) << id.to_string();
        }
      }
      EXPECT_EQ(said_at_warn(capture, kIndexLacks), k.end == RunEnd::kKill);
      store_own_vectors(*engine, "after restart " + std::to_string(restart), 20, ids);
      ASSERT_TRUE(mas_checkpoint(*engine));
      end_run(*engine, k.end);
    }
  }
}

// An entry list saved after the vector file (a kill between the flush's two
// saves, or between a flush and the next 32nd entry): the start says how
// many memories the index lacks and gives each its own vector back from the
// embeddings map; the next flush saves the mended index, and the start
// after it has nothing to mend.
TEST(MasEpisodicFiles, AStartWhoseVectorIndexLacksEntriesSaysSoAndPutsTheirVectorsBack) {
  TempDir dir;
  const BrainConfig c = unreplayed_config(dir.path(), true);
  const fs::path vectors = c.episodic_path / "episodic.hnsw";
  std::vector<MemoryId> ids;
  Bytes older_vectors;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    store_own_vectors(*engine, "first", 40, ids);
    l1_flush_tick(*engine);
    older_vectors = file_bytes(vectors);
    store_own_vectors(*engine, "second", 25, ids);
    l1_flush_tick(*engine);
  }
  write_bytes(vectors, older_vectors);
  {
    LogCapture capture(module_logger("brain_core::mas"));
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(said_at_warn(capture, std::string(kIndexLacks) +
                                          " 25 of the 65 memories its entry list names; 25 put back from the "
                                          "embeddings the maps hold (0 without one)"));
    {
      auto episodic = engine->episodic.lock();
      expect_index_follows_entries(*episodic);
      std::vector<uint64_t> keys;
      for (const MemoryId& id : ids) keys.push_back(episodic_key(id));
      for (size_t i = 0; i < ids.size(); ++i) {
        const std::string prefix = i < 40 ? "first" : "second";
        auto nearest = episodic->vector_index().nearest_among(own_vector(prefix, i < 40 ? i : i - 40), keys, 1);
        ASSERT_TRUE(nearest);
        EXPECT_EQ(*nearest, std::vector<uint64_t>{keys[i]}) << "memory " << i;
      }
    }
    l1_flush_tick(*engine);
    // Nothing changed since: the next flush writes nothing.
    const FolderLook before = look_at_folder(c.episodic_path);
    l1_flush_tick(*engine);
    EXPECT_EQ(changed_files(before, look_at_folder(c.episodic_path)), std::vector<std::string>{});
  }
  LogCapture capture(module_logger("brain_core::mas"));
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  EXPECT_FALSE(said_at_warn(capture, kIndexLacks));
  expect_index_follows_entries(*engine->episodic.lock());
}

// A snapshot that a start with the log's replay left names episodic.hnsw as
// it was then: the first save of the vector index without the replay removes
// it with its pieces, and a later start with the replay refills the store
// from the whole log.
TEST(MasEpisodicFiles, SavingTheVectorIndexWithoutTheLogsReplayRemovesTheSnapshotThatNamedIt) {
  TempDir dir;
  BrainConfig c = unreplayed_config(dir.path(), true);
  c.recover_from_wal = true;
  const fs::path folder = c.episodic_path;
  std::vector<MemoryId> ids;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    engine->delta_policy = DeltaPolicy{100.0, 0};  // pieces, never a full rewrite
    store_own_vectors(*engine, "replayed", 20, ids);
    ASSERT_TRUE(mas_checkpoint(*engine));
    store_own_vectors(*engine, "in a piece", 5, ids);
    ASSERT_TRUE(mas_checkpoint(*engine));
  }
  ASSERT_TRUE(fs::exists(folder / kEpisodicSnapshotMark));
  ASSERT_TRUE(fs::exists(folder / kEpisodicGraphDelta));
  c.recover_from_wal = false;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    store_own_vectors(*engine, "unreplayed", 10, ids);
    l1_flush_tick(*engine);
  }
  for (const char* name : {kEpisodicSnapshotMark, kEpisodicSnapshotEntries, kEpisodicGraphDelta, kEpisodicEntriesDelta}) {
    EXPECT_FALSE(fs::exists(folder / name)) << name;
  }
  c.recover_from_wal = true;
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  auto episodic = engine->episodic.lock();
  EXPECT_EQ(episodic->entry_count(), ids.size());
  expect_index_follows_entries(*episodic);
}

}  // namespace
}  // namespace brain_core
