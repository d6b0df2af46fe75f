// Checkpoints and the start-up from snapshots: a start that loads the
// episodic snapshot and replays the log's tail ends where a start that
// replays the whole log ends; a snapshot that is missing, torn, stale or
// does not belong to the log is refused (with a warning) and the whole log
// refills the tier; a SIGKILL after a checkpoint loses no acknowledged store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "config/normalize.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "log_capture.hpp"
#include "mas/checkpoint.hpp"
#include "mas/engine.hpp"
#include "mas/forget.hpp"
#include "mas/probes.hpp"
#include "mas/snapshot_mark.hpp"
#include "mas_startup_support.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

// The share of top-10 answers two starts over the same log must have in
// common: two graphs built apart from the same vectors differ a little.
constexpr double kSameAnswers = 0.95;

BrainConfig checkpoint_config(const fs::path& dir) {
  BrainConfig c = small_config(dir);
  c.episodic_mmap_size_bytes = 1 << 20;
  return normalize_config_paths(c);
}

fs::path episodic_dir(const BrainConfig& c) { return c.episodic_path; }
fs::path mark_path(const BrainConfig& c) { return episodic_dir(c) / "episodic.snap.mark"; }

// A start-up over the folder: what the engine holds, and whether it said it
// used the episodic snapshot or refused it.
struct Start {
  EngineContents contents;
  std::vector<std::set<MemoryId>> answers;
  bool used_snapshot = false;
  bool refused_snapshot = false;
};

Start start_over(const BrainConfig& c, const LoggedHistory& h) {
  Start out;
  LogCapture capture(module_logger("brain_core::mas"));
  auto engine = open_engine(c);
  EXPECT_TRUE(engine);
  if (!engine) return out;
  mas_wait_pending_writes(*engine);
  out.contents = contents_of(*engine, h);
  out.answers = episodic_answers(*engine, h);
  for (const CapturedLog& r : capture.records()) {
    out.used_snapshot |= r.message.find("episodic snapshot at") != std::string::npos;
    out.refused_snapshot |=
        r.level == spdlog::level::warn && r.message.find("episodic snapshot not used") != std::string::npos;
  }
  return out;
}

// Both histories, in one list (the second is the log's tail after the
// first start's checkpoint).
LoggedHistory joined(LoggedHistory a, const LoggedHistory& b) {
  a.ids.insert(a.ids.end(), b.ids.begin(), b.ids.end());
  a.queries.insert(a.queries.end(), b.queries.begin(), b.queries.end());
  return a;
}

// The reference: the same folder started with no snapshot at all, so the
// whole log refills every tier.
Start full_replay(const BrainConfig& c, const LoggedHistory& h) {
  fs::remove(mark_path(c));
  return start_over(c, h);
}

TEST(MasCheckpoint, ASnapshotStartEndsWhereAWholeLogReplayEnds) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  const LoggedHistory first = write_history(c, 400);
  // The first start refills from the whole log and checkpoints at its end.
  const Start first_start = start_over(c, first);
  EXPECT_FALSE(first_start.used_snapshot);
  ASSERT_TRUE(fs::exists(mark_path(c)));
  // Records after the checkpoint: stores, forgets of earlier memories,
  // links, an update pair.
  const LoggedHistory h = joined(first, write_history(c, 300));

  const Start from_snapshot = start_over(c, h);
  EXPECT_TRUE(from_snapshot.used_snapshot);
  EXPECT_FALSE(from_snapshot.refused_snapshot);
  // The snapshot start changed nothing: started again, the same.
  const Start again = start_over(c, h);
  EXPECT_TRUE(again.used_snapshot);
  expect_same_contents(from_snapshot.contents, again.contents);

  const Start full = full_replay(c, h);
  EXPECT_FALSE(full.used_snapshot);
  // Maps field by field, the episodic entries (length, score, vector) and
  // every other tier.
  expect_same_contents(from_snapshot.contents, full.contents);
  // A search over the vector graph finds the same nearest memories. Both
  // graphs are approximate and built apart (vectors go in from several
  // threads, so not even two whole-log refills build the same graph); the
  // entries and vectors under them are equal exactly above.
  EXPECT_GE(overlap(from_snapshot.answers, full.answers), kSameAnswers);
}

// Changes one byte of a file in place.
void flip_byte(const fs::path& path, uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char b = 0;
  f.get(b);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(b ^ 0x5a));
}

// Rewrites the mark with another watermark (its files still whole).
void move_watermark(const BrainConfig& c, const std::function<WalPosition(WalPosition)>& change) {
  auto mark = read_snapshot_mark(mark_path(c));
  ASSERT_TRUE(mark.ok());
  mark->watermark = change(mark->watermark);
  ASSERT_TRUE(write_snapshot_mark(mark_path(c), *mark));
}

struct Damage {
  const char* name;
  std::function<void(const BrainConfig&)> apply;
};

// Each damage leaves a snapshot the start-up must not trust: it says so at
// WARN and refills the episodic store from the whole log, ending exactly where
// a start without any snapshot ends.
TEST(MasCheckpoint, ASnapshotThatIsMissingTornStaleOrForeignIsRefusedAndNothingIsLost) {
  const std::vector<Damage> cases = {
      {"mark missing", [](const BrainConfig& c) { fs::remove(mark_path(c)); }},
      {"mark torn", [](const BrainConfig& c) { fs::resize_file(mark_path(c), fs::file_size(mark_path(c)) - 3); }},
      {"mark bytes changed", [](const BrainConfig& c) { flip_byte(mark_path(c), 10); }},
      {"vector graph torn",
       [](const BrainConfig& c) {
         const fs::path p = episodic_dir(c) / "episodic.snap.hnsw";
         fs::resize_file(p, fs::file_size(p) / 2);
       }},
      {"vector graph bytes changed", [](const BrainConfig& c) { flip_byte(episodic_dir(c) / "episodic.snap.hnsw", 200); }},
      {"entry list missing", [](const BrainConfig& c) { fs::remove(episodic_dir(c) / "episodic.snap.idx"); }},
      {"entry list bytes changed", [](const BrainConfig& c) { flip_byte(episodic_dir(c) / "episodic.snap.idx", 40); }},
      {"watermark inside a record",
       [](const BrainConfig& c) { move_watermark(c, [](WalPosition w) { return WalPosition{w.segment, w.offset - 1}; }); }},
      {"watermark past the log's end (a log cut back or replaced)",
       [](const BrainConfig& c) { move_watermark(c, [](WalPosition w) { return WalPosition{w.segment, w.offset + (uint64_t{1} << 30)}; }); }},
      {"watermark in a segment the log does not have",
       [](const BrainConfig& c) { move_watermark(c, [](WalPosition w) { return WalPosition{w.segment + 5, w.offset}; }); }},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    const BrainConfig c = checkpoint_config(dir.path());
    const LoggedHistory first = write_history(c, 200);
    (void)start_over(c, first);
    ASSERT_TRUE(fs::exists(mark_path(c)));
    const LoggedHistory h = joined(first, write_history(c, 100));
    d.apply(c);

    const Start damaged = start_over(c, h);
    EXPECT_FALSE(damaged.used_snapshot);
    EXPECT_TRUE(damaged.refused_snapshot);
    const Start full = full_replay(c, h);
    expect_same_contents(damaged.contents, full.contents);
    EXPECT_GE(overlap(damaged.answers, full.answers), kSameAnswers);
  }
}

// Stores `count` memories ("<prefix> <i>", each its own embedding) and
// appends their ids.
void store_numbered(MasEngine& engine, const std::string& prefix, int count, std::vector<MemoryId>& ids) {
  for (int i = 0; i < count; ++i) {
    auto id = mas_store_allow_duplicates(engine, input(prefix + " " + std::to_string(i),
                                                       {float(i), 1, float(prefix.size()), 0, 0, 0, 0, 1}));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
}

// An engine over the folder, and whether its start-up logged `needle`.
std::shared_ptr<MasEngine> open_logging(const BrainConfig& c, const std::string& needle, bool& logged) {
  LogCapture capture(module_logger("brain_core::mas"));
  auto engine = open_engine(c);
  logged = false;
  for (const CapturedLog& r : capture.records()) logged |= r.message.find(needle) != std::string::npos;
  return engine;
}

// A checkpoint taken while stores go on: the stores logged before its
// watermark are in its snapshot, the later ones in the log's tail.
TEST(MasCheckpoint, ACheckpointOfALiveEngineAndARestartKeepEveryStore) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  std::vector<MemoryId> ids;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    store_numbered(*engine, "before", 60, ids);
    // No wait for the durable writes: the checkpoint waits for them itself.
    ASSERT_TRUE(mas_checkpoint(*engine));
    {
      auto episodic = engine->episodic.lock();
      for (const MemoryId& id : ids) EXPECT_TRUE(episodic->contains(id));
    }
    store_numbered(*engine, "after the checkpoint", 40, ids);
    ASSERT_TRUE(mas_forget_default(*engine, ids[3], "test"));
    mas_wait_pending_writes(*engine);
  }
  bool used = false;
  auto engine = open_logging(c, "episodic snapshot at", used);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(used);
  auto episodic = engine->episodic.lock();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(episodic->contains(ids[i]), i != 3) << i;
    EXPECT_EQ(episodic->vector_index().contains(episodic_key(ids[i])), i != 3) << i;
  }
}

// A compaction moves the payloads the snapshot's entries name: it forgets
// the snapshot, and the next start refills the store from the whole log.
TEST(MasCheckpoint, ACompactionForgetsTheSnapshot) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  std::vector<MemoryId> ids;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    store_numbered(*engine, "memory", 30, ids);
    ASSERT_TRUE(mas_checkpoint(*engine));
    ASSERT_TRUE(mas_forget_default(*engine, ids[0], "test"));
    ASSERT_TRUE(mas_compact_episodic(engine->episodic, engine->metrics));
    EXPECT_FALSE(fs::exists(mark_path(c)));
  }
  bool refused = false;
  auto engine = open_logging(c, "episodic snapshot not used", refused);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(refused);
  auto episodic = engine->episodic.lock();
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(episodic->contains(ids[i]), i != 0) << i;
}

TEST(MasCheckpointCrash, DISABLED_Writer) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto engine = mas_new(checkpoint_config(dir));
  if (!engine) std::_Exit(2);
  const std::string round = MemoryId::random_v4().to_string().substr(0, 8);
  for (int i = 0; i < 100000; ++i) {
    const std::string text = "crash " + round + " memory " + std::to_string(i);
    auto id = mas_store_allow_duplicates(**engine, input(text, {float(i), 1, float(i % 7), 0, 0, 0, 0, 1}));
    if (!id) std::_Exit(2);
    child_ack(id->to_string() + " " + text);
    if (i == 150 && !mas_checkpoint(**engine)) std::_Exit(2);
  }
}

// Killed after its checkpoint with stores since: every acknowledged store is
// in the maps and in the episodic store (entry and vector) of an engine that
// starts from the snapshot and the log's tail.
TEST(MasCheckpointCrash, EveryAcknowledgedStoreAfterTheCheckpointSurvivesASigkill) {
  TempDir dir;
  std::vector<std::string> acks;
  ChildProcess child("MasCheckpointCrash.DISABLED_Writer", dir.path().string());
  ASSERT_TRUE(child.wait_for_acks(400));
  child.kill_and_wait();
  acks = child.acks();
  bool used = false;
  auto engine = open_logging(checkpoint_config(dir.path()), "episodic snapshot at", used);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(used);
  auto records = engine->records.lock();
  auto episodic = engine->episodic.lock();
  for (const std::string& ack : acks) {
    auto id = MemoryId::parse(ack.substr(0, ack.find(' ')));
    ASSERT_TRUE(id) << ack;
    EXPECT_EQ(records->count(*id), 1u) << ack;
    EXPECT_TRUE(episodic->contains(*id)) << ack;
    EXPECT_TRUE(episodic->vector_index().contains(episodic_key(*id))) << ack;
  }
}

}  // namespace
}  // namespace brain_core
