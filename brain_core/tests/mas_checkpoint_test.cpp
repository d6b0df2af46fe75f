// Checkpoints and the start-up from snapshots: a start that loads the
// episodic and semantic snapshots and replays the log's tail ends where a
// start that replays the whole log ends; a snapshot that is missing, torn,
// stale or does not belong to the log is refused (with a warning) and the
// whole log refills the tier; a SIGKILL after a checkpoint loses no
// acknowledged store.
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
#include "mas/update.hpp"
#include "semantic/state_file.hpp"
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
fs::path semantic_state_path(const BrainConfig& c) { return fs::path(c.semantic_path) / kSemanticStateFile; }

// A start-up over the folder: what the engine holds, and whether it said it
// used each tier's snapshot or refused it.
struct Start {
  EngineContents contents;
  std::vector<std::set<MemoryId>> answers;
  std::vector<std::set<MemoryId>> semantic_answers;
  bool used_snapshot = false;
  bool refused_snapshot = false;
  bool used_semantic = false;
  bool refused_semantic = false;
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
  out.semantic_answers = semantic_answers(*engine, h);
  for (const CapturedLog& r : capture.records()) {
    const bool warn = r.level == spdlog::level::warn;
    out.used_snapshot |= r.message.find("episodic snapshot at") != std::string::npos;
    out.refused_snapshot |= warn && r.message.find("episodic snapshot not used") != std::string::npos;
    out.used_semantic |= r.message.find("semantic snapshot at") != std::string::npos;
    out.refused_semantic |= warn && r.message.find("semantic snapshot not used") != std::string::npos;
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
  fs::remove(semantic_state_path(c));
  return start_over(c, h);
}

// The semantic state as saved, changed by `change` and written back whole
// (its checksum made again): a snapshot that reads but says otherwise.
void restamp_semantic(const BrainConfig& c, const std::function<void(SemanticPersist&)>& change) {
  auto bytes = read_file(semantic_state_path(c));
  ASSERT_TRUE(bytes.ok());
  auto state = decode_semantic_persist(*bytes);
  ASSERT_TRUE(state.ok()) << state.error();
  change(*state);
  ASSERT_TRUE(write_semantic_state(semantic_state_path(c), *state));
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
  EXPECT_TRUE(from_snapshot.used_semantic);
  EXPECT_FALSE(from_snapshot.refused_semantic);
  // The snapshot start changed nothing: started again, the same.
  const Start again = start_over(c, h);
  EXPECT_TRUE(again.used_snapshot);
  expect_same_contents(from_snapshot.contents, again.contents);

  const Start full = full_replay(c, h);
  EXPECT_FALSE(full.used_snapshot);
  EXPECT_FALSE(full.used_semantic);
  // Maps field by field, the episodic entries (length, score, vector), the
  // semantic entries (vector, metadata, content) and every other tier.
  expect_same_contents(from_snapshot.contents, full.contents);
  EXPECT_EQ(from_snapshot.semantic_answers, full.semantic_answers);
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

enum class Tier { kEpisodic, kSemantic };

struct Damage {
  const char* name;
  Tier tier;  // whose snapshot it damages
  std::function<void(const BrainConfig&)> apply;
};

// Each damage leaves a snapshot the start-up must not trust: it says so at
// WARN and refills that tier from the whole log (the other tier still starts
// from its snapshot), ending exactly where a start without any snapshot ends.
TEST(MasCheckpoint, ASnapshotThatIsMissingTornStaleOrForeignIsRefusedAndNothingIsLost) {
  const std::vector<Damage> cases = {
      {"mark missing", Tier::kEpisodic, [](const BrainConfig& c) { fs::remove(mark_path(c)); }},
      {"mark torn", Tier::kEpisodic, [](const BrainConfig& c) { fs::resize_file(mark_path(c), fs::file_size(mark_path(c)) - 3); }},
      {"mark bytes changed", Tier::kEpisodic, [](const BrainConfig& c) { flip_byte(mark_path(c), 10); }},
      {"vector graph torn", Tier::kEpisodic,
       [](const BrainConfig& c) {
         const fs::path p = episodic_dir(c) / "episodic.snap.hnsw";
         fs::resize_file(p, fs::file_size(p) / 2);
       }},
      {"vector graph bytes changed", Tier::kEpisodic, [](const BrainConfig& c) { flip_byte(episodic_dir(c) / "episodic.snap.hnsw", 200); }},
      {"entry list missing", Tier::kEpisodic, [](const BrainConfig& c) { fs::remove(episodic_dir(c) / "episodic.snap.idx"); }},
      {"entry list bytes changed", Tier::kEpisodic, [](const BrainConfig& c) { flip_byte(episodic_dir(c) / "episodic.snap.idx", 40); }},
      {"watermark inside a record", Tier::kEpisodic,
       [](const BrainConfig& c) { move_watermark(c, [](WalPosition w) { return WalPosition{w.segment, w.offset - 1}; }); }},
      {"watermark past the log's end (a log cut back or replaced)", Tier::kEpisodic,
       [](const BrainConfig& c) { move_watermark(c, [](WalPosition w) { return WalPosition{w.segment, w.offset + (uint64_t{1} << 30)}; }); }},
      {"watermark in a segment the log does not have", Tier::kEpisodic,
       [](const BrainConfig& c) { move_watermark(c, [](WalPosition w) { return WalPosition{w.segment + 5, w.offset}; }); }},
      {"semantic state missing", Tier::kSemantic, [](const BrainConfig& c) { fs::remove(semantic_state_path(c)); }},
      {"semantic state torn",
       Tier::kSemantic,
       [](const BrainConfig& c) { fs::resize_file(semantic_state_path(c), fs::file_size(semantic_state_path(c)) / 2); }},
      {"semantic state bytes changed", Tier::kSemantic,
       [](const BrainConfig& c) { flip_byte(semantic_state_path(c), fs::file_size(semantic_state_path(c)) - 200); }},
      {"semantic state saved without a watermark", Tier::kSemantic,
       [](const BrainConfig& c) { restamp_semantic(c, [](SemanticPersist& s) { s.watermark.reset(); }); }},
      {"semantic watermark inside a record", Tier::kSemantic,
       [](const BrainConfig& c) {
         restamp_semantic(c, [](SemanticPersist& s) { s.watermark->offset -= 1; });
       }},
      {"semantic watermark past the log's end", Tier::kSemantic,
       [](const BrainConfig& c) {
         restamp_semantic(c, [](SemanticPersist& s) { s.watermark->offset += uint64_t{1} << 30; });
       }},
      {"semantic payload log cut short", Tier::kSemantic,
       [](const BrainConfig& c) {
         const fs::path p = fs::path(c.semantic_path) / kSemanticPayloadFile;
         fs::resize_file(p, fs::file_size(p) / 2);
       }},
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
    const bool episodic = d.tier == Tier::kEpisodic;
    EXPECT_EQ(damaged.used_snapshot, !episodic);
    EXPECT_EQ(damaged.refused_snapshot, episodic);
    EXPECT_EQ(damaged.used_semantic, episodic);
    EXPECT_EQ(damaged.refused_semantic, !episodic);
    const Start full = full_replay(c, h);
    expect_same_contents(damaged.contents, full.contents);
    EXPECT_GE(overlap(damaged.answers, full.answers), kSameAnswers);
    EXPECT_EQ(damaged.semantic_answers, full.semantic_answers);
  }
}

// Appends records straight to the log: a forget, and puts under ids the
// first history stored.
class LogAppender {
 public:
  explicit LogAppender(const BrainConfig& c) : log_(wal_open(c.wal_path, c)) { EXPECT_TRUE(log_.ok()); }

  void put(const MemoryId& id, WalOp op, const std::string& text, std::vector<float> embedding, uint16_t flags = 0,
           std::optional<MemoryId> replaces = {}) {
    MasWalPayloadV2 p;
    p.content.assign(text.begin(), text.end());
    p.embedding = std::move(embedding);
    p.tags = {"user:u1"};
    append(id, op, std::move(p), flags, replaces);
  }
  void forget(const MemoryId& id) { append(id, WalOp::kForget, MasWalPayloadV2{}); }

 private:
  void append(const MemoryId& id, WalOp op, MasWalPayloadV2 p, uint16_t flags = 0,
              std::optional<MemoryId> replaces = {}) {
    MemoryRecord rec;
    rec.created_at = rec.updated_at = rec.last_accessed_at = 1'800'000'000'000'000 + ++n_;
    rec.importance = 0.5f;
    rec.flags = flags;
    rec.previous_version_id = replaces;
    p.op = static_cast<uint32_t>(op);
    ASSERT_TRUE(log_.ok());
    ASSERT_TRUE(wal_append(**log_, wal_header_of(rec, id, op), encode_mas_wal_payload(p)));
  }

  WalResult<std::unique_ptr<WriteAheadLog>> log_;
  int64_t n_ = 0;
};

std::vector<float> vector_of(float x) { return {x, 1, 0, 0, 0, 0, 0, 1}; }

// How many entries of the semantic store hold the id.
size_t semantic_positions(const EngineContents& c, const MemoryId& id) {
  return static_cast<size_t>(std::count(c.semantic.ids.begin(), c.semantic.ids.end(), id));
}

// The log's tail changes memories the semantic snapshot holds: a forget, an
// update (the new version, then the old one put again, superseded), and a
// put of a held id with a new vector and text (a profile fact rewritten
// under its own id). Each is applied once, as a replay of the whole log
// applies it, and starting again over the same snapshot changes nothing.
TEST(MasCheckpoint, AnUpdateAndAForgetAfterTheWatermarkAreAppliedExactlyOnce) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h = write_history(c, 200);
  (void)start_over(c, h);  // refilled from the whole log, then checkpointed
  const MemoryId forgotten = h.ids[5], updated = h.ids[7], rewritten = h.ids[9];
  const MemoryId newer = MemoryId::random_v4();
  h.ids.push_back(newer);
  {
    LogAppender tail(c);
    tail.forget(forgotten);
    tail.put(newer, WalOp::kUpdate, "the new version of seven", vector_of(70), 0, updated);
    tail.put(updated, WalOp::kUpdate, "memory number 7 about topic 7", vector_of(7), kFlagSuperseded);
    tail.put(rewritten, WalOp::kUpdate, "memory nine, rewritten", vector_of(90));
  }

  const Start from_snapshot = start_over(c, h);
  EXPECT_TRUE(from_snapshot.used_semantic);
  const EngineContents& got = from_snapshot.contents;
  EXPECT_EQ(semantic_positions(got, forgotten), 0u);
  EXPECT_FALSE(got.semantic_payloads.at(forgotten).has_value());
  for (const MemoryId& id : {newer, updated, rewritten}) EXPECT_EQ(semantic_positions(got, id), 1u);
  EXPECT_EQ(got.semantic_entries.at(rewritten).first, vector_of(90));
  const std::string text = "memory nine, rewritten";
  EXPECT_EQ(got.semantic_payloads.at(rewritten), Bytes(text.begin(), text.end()));

  const Start again = start_over(c, h);
  EXPECT_TRUE(again.used_semantic);
  expect_same_contents(from_snapshot.contents, again.contents);
  const Start full = full_replay(c, h);
  expect_same_contents(from_snapshot.contents, full.contents);
  EXPECT_EQ(from_snapshot.semantic_answers, full.semantic_answers);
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

// An engine over the folder, and whether its start-up logged each needle.
std::shared_ptr<MasEngine> open_logging(const BrainConfig& c, const std::vector<std::string>& needles,
                                        std::vector<bool>& logged) {
  LogCapture capture(module_logger("brain_core::mas"));
  auto engine = open_engine(c);
  logged.assign(needles.size(), false);
  for (const CapturedLog& r : capture.records()) {
    for (size_t i = 0; i < needles.size(); ++i) logged[i] = logged[i] || r.message.find(needles[i]) != std::string::npos;
  }
  return engine;
}
// The same with one needle.
std::shared_ptr<MasEngine> open_logging(const BrainConfig& c, const std::string& needle, bool& logged) {
  std::vector<bool> said;
  auto engine = open_logging(c, std::vector<std::string>{needle}, said);
  logged = said[0];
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
  auto semantic = engine->semantic.lock();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(episodic->contains(ids[i]), i != 3) << i;
    EXPECT_EQ(episodic->vector_index().contains(episodic_key(ids[i])), i != 3) << i;
    EXPECT_EQ((*semantic)->contains(ids[i]), i != 3) << i;
  }
}

// The semantic state saved after the checkpoint (a consolidation's save
// keeps the checkpoint's watermark) holds stores, a forget and an update
// from after its watermark. A start over it applies the log's tail again:
// each memory ends in the store once, as the whole log's replay leaves it.
TEST(MasCheckpoint, RecordsPastTheWatermarkThatTheSnapshotHoldsEndInItOnce) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  std::vector<MemoryId> ids;
  LoggedHistory h;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    store_numbered(*engine, "before", 70, ids);
    ASSERT_TRUE(mas_checkpoint(*engine));
    store_numbered(*engine, "after the checkpoint", 30, ids);
    ASSERT_TRUE(mas_forget_default(*engine, ids[4], "test"));
    auto newer = mas_update(*engine, ids[6], json(R"({"content": "six, changed", "embedding": [6, 2, 0, 0, 0, 0, 0, 1]})"));
    ASSERT_TRUE(newer) << newer.error();
    ids.push_back(*newer);
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE((*engine->semantic.lock())->semantic_save_state());
  }
  h.ids = ids;
  const Start from_snapshot = start_over(c, h);
  EXPECT_TRUE(from_snapshot.used_semantic);
  for (const MemoryId& id : ids) EXPECT_EQ(semantic_positions(from_snapshot.contents, id), id == ids[4] ? 0u : 1u);
  const Start full = full_replay(c, h);
  expect_same_contents(from_snapshot.contents, full.contents);
}

// A semantic state that holds a memory the log never logged (saved after
// stores whose log bytes a power loss took) is not trusted for that memory:
// the start removes it.
TEST(MasCheckpoint, ASemanticSnapshotEntryTheLogLacksIsRemoved) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  const LoggedHistory h = write_history(c, 40);  // untrained: an entry is added without a code
  (void)start_over(c, h);
  const MemoryId stray = MemoryId::random_v4();
  restamp_semantic(c, [&](SemanticPersist& s) {
    ASSERT_FALSE(s.trained);
    s.ids.push_back(stray);
    s.vectors.push_back(SharedEmbedding(vector_of(3)));
    s.metadata.push_back(MemoryMetadata{});
  });
  const Start from_snapshot = start_over(c, h);
  EXPECT_TRUE(from_snapshot.used_semantic);
  EXPECT_EQ(semantic_positions(from_snapshot.contents, stray), 0u);
  expect_same_contents(from_snapshot.contents, full_replay(c, h).contents);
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
// in the maps, in the episodic store (entry and vector) and in the semantic
// store (entry and content) of an engine that starts from the snapshots and
// the log's tail.
TEST(MasCheckpointCrash, EveryAcknowledgedStoreAfterTheCheckpointSurvivesASigkill) {
  TempDir dir;
  std::vector<std::string> acks;
  ChildProcess child("MasCheckpointCrash.DISABLED_Writer", dir.path().string());
  ASSERT_TRUE(child.wait_for_acks(400));
  child.kill_and_wait();
  acks = child.acks();
  std::vector<bool> used;
  auto engine = open_logging(checkpoint_config(dir.path()), {"episodic snapshot at", "semantic snapshot at"}, used);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(used[0]);
  EXPECT_TRUE(used[1]);
  auto records = engine->records.lock();
  auto episodic = engine->episodic.lock();
  auto semantic = engine->semantic.lock();
  for (const std::string& ack : acks) {
    auto id = MemoryId::parse(ack.substr(0, ack.find(' ')));
    ASSERT_TRUE(id) << ack;
    EXPECT_EQ(records->count(*id), 1u) << ack;
    EXPECT_TRUE(episodic->contains(*id)) << ack;
    EXPECT_TRUE(episodic->vector_index().contains(episodic_key(*id))) << ack;
    EXPECT_TRUE((*semantic)->contains(*id)) << ack;
    const std::string text = ack.substr(ack.find(' ') + 1);
    auto content = (*semantic)->semantic_read_payload(*id);
    ASSERT_TRUE(content.ok()) << ack;
    EXPECT_EQ(*content, std::optional<Bytes>(Bytes(text.begin(), text.end()))) << ack;
  }
  // Every memory once.
  const std::vector<MemoryId>& held = (*semantic)->state().ids;
  EXPECT_EQ(std::set<MemoryId>(held.begin(), held.end()).size(), held.size());
}

}  // namespace
}  // namespace brain_core
