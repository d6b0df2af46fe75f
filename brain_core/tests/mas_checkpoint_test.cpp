// Checkpoints and the start-up from snapshots: a start that loads the
// episodic, semantic and maps snapshots, keeps the graph and replays the
// log's tail ends where a start that replays the whole log ends; a snapshot
// that is missing, torn, stale or does not belong to the log is refused
// (with a warning) and the whole log refills its part; a SIGKILL after a
// checkpoint loses no acknowledged store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <random>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "config/normalize.hpp"
#include "core/digest.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/read_only_mapping.hpp"
#include "episodic/index_file.hpp"
#include "episodic/store.hpp"
#include "file_test_support.hpp"
#include "log_capture.hpp"
#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/checkpoint/maps_snapshot.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/probes.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/read/views.hpp"
#include "mas/snapshot/delta_file.hpp"
#include "mas/snapshot/episodic_chain.hpp"
#include "mas/snapshot/graph_snapshot.hpp"
#include "mas/snapshot/maps_snapshot_file.hpp"
#include "mas/snapshot/snapshot_mark.hpp"
#include "mas/text.hpp"
#include "mas/workers/workers.hpp"
#include "mas/write/episodic_tail_writer.hpp"
#include "mas/write/tier_copies.hpp"
#include "mas_startup_support.hpp"
#include "mas_test_support.hpp"
#include "semantic/state_file.hpp"
#include "test_support.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

// What the crash test's child says once the snapshot's files are in place.
constexpr const char* kFilesPlaced = "files placed";

// The share of top-10 answers two starts over the same log must have in
// common: two graphs built apart from the same vectors differ a little.
constexpr double kSameAnswers = 0.95;

BrainConfig checkpoint_config(const fs::path& dir) {
  BrainConfig c = small_config(dir);
  c.episodic_mmap_size_bytes = 1 << 20;
  return normalize_config_paths(c);
}

// An engine over the folder, with a crash start's episodic tail written into
// the store as the service's workers write it once the engine answers
// (mas/state/episodic_tail.hpp; mas_episodic_tail_test.cpp covers the
// searches before that).
std::shared_ptr<MasEngine> open_written(const BrainConfig& c, std::shared_ptr<Clock> clock = system_clock()) {
  auto engine = open_engine(c, std::move(clock));
  if (engine) (void)mas_write_episodic_tail(*engine);
  return engine;
}

fs::path episodic_dir(const BrainConfig& c) { return c.episodic_path; }
fs::path mark_path(const BrainConfig& c) { return episodic_dir(c) / "episodic.snap.mark"; }
fs::path semantic_state_path(const BrainConfig& c) { return fs::path(c.semantic_path) / kSemanticStateFile; }
fs::path graph_dir(const BrainConfig& c) { return episodic_dir(c) / "graph"; }
fs::path graph_mark_path(const BrainConfig& c) { return graph_dir(c) / "graph.snap.mark"; }

// The memory the episodic tier finds first for a query (with the text its
// entry holds) and the one the semantic tier finds first.
struct FoundFirst {
  MemoryId episodic;
  std::string payload;
  MemoryId semantic;
  bool operator==(const FoundFirst&) const = default;
};

void PrintTo(const FoundFirst& f, std::ostream* os) {
  *os << "episodic " << f.episodic.to_string().substr(0, 8) << " '" << f.payload << "', semantic "
      << f.semantic.to_string().substr(0, 8);
}

// A start-up over the folder: what the engine holds, and whether it said it
// used each snapshot or refused it.
struct Start {
  EngineContents contents;
  std::vector<std::set<MemoryId>> answers;
  std::vector<std::set<MemoryId>> semantic_answers;
  bool used_snapshot = false;
  bool refused_snapshot = false;
  bool used_semantic = false;
  bool refused_semantic = false;
  bool used_maps = false;
  bool refused_maps = false;
  bool kept_graph = false;
  bool refused_graph = false;
  // For each query: the memory each vector tier finds first.
  std::vector<FoundFirst> first_found;
  // The start-up's line on aligning the tiers with the maps, if it said one.
  std::string alignment;
  // Everything the start-up said.
  std::vector<CapturedLog> said;
};

std::vector<FoundFirst> first_found(MasEngine& engine, const LoggedHistory& h) {
  std::vector<FoundFirst> out;
  engine.semantic_trainer.wait_idle();
  for (const auto& q : h.queries) {
    FoundFirst found;
    auto hits = episodic_search(*engine.episodic.lock(), q, 1);
    EXPECT_TRUE(hits.ok());
    if (hits.ok() && !hits->empty()) {
      found.episodic = hits->front().memory_id;
      found.payload = bytes_to_text(hits->front().payload);
    }
    const std::vector<SemanticHit> semantic = (*engine.semantic.lock())->semantic_search(q, 1);
    if (!semantic.empty()) found.semantic = semantic.front().id;
    out.push_back(std::move(found));
  }
  return out;
}

bool logged(const std::vector<CapturedLog>& records, const std::string& needle,
            std::optional<spdlog::level::level_enum> level = std::nullopt) {
  return std::any_of(records.begin(), records.end(), [&](const CapturedLog& r) {
    return (!level || r.level == *level) && r.message.find(needle) != std::string::npos;
  });
}

Start start_over(const BrainConfig& c, const LoggedHistory& h, std::shared_ptr<Clock> clock = system_clock()) {
  Start out;
  LogCapture capture(module_logger("brain_core::mas"));
  auto engine = open_written(c, std::move(clock));
  EXPECT_TRUE(engine);
  if (!engine) return out;
  mas_wait_pending_writes(*engine);
  out.contents = contents_of(*engine, h);
  out.answers = episodic_answers(*engine, h);
  out.semantic_answers = semantic_answers(*engine, h);
  const std::vector<CapturedLog> said = capture.records();
  out.used_snapshot = logged(said, "episodic snapshot at");
  out.refused_snapshot = logged(said, "episodic snapshot not used", spdlog::level::warn);
  out.used_maps = logged(said, "start-up: maps snapshot at");
  out.refused_maps = logged(said, "maps snapshot not used", spdlog::level::warn);
  out.kept_graph = logged(said, "graph kept at");
  out.refused_graph = logged(said, "graph mark not used", spdlog::level::warn);
  out.used_semantic = logged(said, "semantic snapshot at");
  out.refused_semantic = logged(said, "semantic snapshot not used", spdlog::level::warn);
  out.first_found = first_found(*engine, h);
  for (const CapturedLog& r : said) {
    if (r.message.find("tiers aligned with the maps") != std::string::npos) out.alignment = r.message;
  }
  out.said = said;
  return out;
}

// How many warnings the start-up gave that name `file`.
size_t warnings_naming(const std::vector<CapturedLog>& said, const std::string& file) {
  return static_cast<size_t>(std::count_if(said.begin(), said.end(), [&](const CapturedLog& r) {
    return r.level == spdlog::level::warn && r.message.find(file) != std::string::npos;
  }));
}
size_t warnings_naming(const Start& s, const std::string& file) { return warnings_naming(s.said, file); }

// Both histories, in one list (the second is the log's tail after the
// first start's checkpoint).
LoggedHistory joined(LoggedHistory a, const LoggedHistory& b) {
  a.ids.insert(a.ids.end(), b.ids.begin(), b.ids.end());
  a.queries.insert(a.queries.end(), b.queries.begin(), b.queries.end());
  return a;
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

// The reference: the same folder started with no snapshot at all, so the
// whole log refills every tier.
void remove_marks(const BrainConfig& c) {
  fs::remove(mark_path(c));
  fs::remove(maps_snapshot_mark_path(c));
  fs::remove(graph_mark_path(c));
  fs::remove(fs::path(c.semantic_path) / kSemanticStateMark);
  // The semantic state stays (a start without recover_from_wal opens the
  // store from it as it is), saved without the position it covers.
  if (fs::exists(semantic_state_path(c))) restamp_semantic(c, [](SemanticPersist& s) { s.watermark.reset(); });
}

Start full_replay(const BrainConfig& c, const LoggedHistory& h, std::shared_ptr<Clock> clock = system_clock()) {
  remove_marks(c);
  return start_over(c, h, std::move(clock));
}

// A start ends where the whole log's replay `full` ends: the contents
// exactly, the semantic answers exactly, the vector graph's nearly.
void expect_ends_as(const Start& s, const Start& full) {
  expect_same_contents(s.contents, full.contents);
  EXPECT_EQ(s.semantic_answers, full.semantic_answers);
  EXPECT_GE(overlap(s.answers, full.answers), kSameAnswers);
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
  EXPECT_TRUE(from_snapshot.used_maps);
  EXPECT_FALSE(from_snapshot.refused_maps);
  EXPECT_TRUE(from_snapshot.kept_graph);
  EXPECT_FALSE(from_snapshot.refused_graph);
  // The snapshot start changed nothing: started again, the same.
  const Start again = start_over(c, h);
  EXPECT_TRUE(again.used_snapshot);
  expect_same_contents(from_snapshot.contents, again.contents);

  const Start full = full_replay(c, h);
  EXPECT_FALSE(full.used_snapshot);
  EXPECT_FALSE(full.used_semantic);
  EXPECT_FALSE(full.used_maps);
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

// The snapshot's files are written from a copy taken under the store's
// lock: they hold what the store's own saves write for the same store, byte
// for byte, and a start from them (no record after the watermark) finds
// exactly the memories the checkpointed engine found.
TEST(MasCheckpoint, TheSnapshotWrittenFromACopyHoldsTheStoresSavesAndARestartFindsTheSameIds) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  const LoggedHistory h = write_history(c, 400);
  std::vector<std::set<MemoryId>> before;
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
    {
      auto episodic = engine->episodic.lock();
      const fs::path reference = dir.path() / "reference.hnsw";
      ASSERT_TRUE(episodic->vector_index().save(reference));
      EXPECT_EQ(*read_file(episodic_dir(c) / "episodic.hnsw"), *read_file(reference));
      EXPECT_EQ(*read_file(episodic_dir(c) / "episodic.snap.idx"), encode_episodic_index(episodic->entries()));
    }
    EXPECT_FALSE(fs::exists(episodic_dir(c) / "episodic.snap.idx.snap-tmp"));
    EXPECT_FALSE(fs::exists(episodic_dir(c) / "episodic.hnsw.snap-tmp"));
    before = episodic_answers(*engine, h);
  }
  const Start after = start_over(c, h);
  EXPECT_TRUE(after.used_snapshot);
  EXPECT_EQ(after.answers, before);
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

// Rewrites the maps snapshot's mark with another watermark (its file still whole).
void move_maps_watermark(const BrainConfig& c, const std::function<WalPosition(WalPosition)>& change) {
  auto mark = read_snapshot_mark(maps_snapshot_mark_path(c));
  ASSERT_TRUE(mark.ok());
  mark->watermark = change(mark->watermark);
  ASSERT_TRUE(write_snapshot_mark(maps_snapshot_mark_path(c), *mark));
}

// The maps snapshot written again as `version`, each id-ordered entry as
// `entry` puts it, and its mark made anew for the new bytes.
void rewrite_maps_snapshot(const BrainConfig& c, uint8_t version,
                           const std::function<void(const maps_file::EntryView&, Bytes&)>& entry) {
  auto file = read_file(maps_snapshot_path(c));
  ASSERT_TRUE(file.ok());
  auto parsed = maps_file::parse(*file);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const ByteView whole(*file);
  Bytes out(whole.begin(), whole.begin() + (parsed->entries.data() - whole.data()));
  out[8] = version;  // the u32 after the 8-byte magic
  maps_file::EntryCursor cursor(parsed->entries, parsed->version);
  for (;;) {
    auto next = cursor.next();
    ASSERT_TRUE(next.ok()) << next.error();
    if (!*next) break;
    entry(**next, out);
  }
  out.push_back(0);
  ASSERT_TRUE(write_file_atomic(maps_snapshot_path(c), out));
  auto mark = read_snapshot_mark(maps_snapshot_mark_path(c));
  ASSERT_TRUE(mark.ok()) << mark.error();
  auto described = describe_snapshot_file(maps_snapshot_path(c).parent_path(), mark->files.front().name);
  ASSERT_TRUE(described.ok()) << described.error();
  mark->files.front() = *described;
  ASSERT_TRUE(write_snapshot_mark(maps_snapshot_mark_path(c), *mark));
}

enum class Part { kEpisodic, kSemantic, kMaps, kGraph };

struct Damage {
  const char* name;
  std::function<void(const BrainConfig&)> apply;
  Part part = Part::kEpisodic;
};

bool refused(const Start& s, Part part) {
  switch (part) {
    case Part::kEpisodic:
      return s.refused_snapshot && !s.used_snapshot;
    case Part::kSemantic:
      return s.refused_semantic && !s.used_semantic;
    case Part::kMaps:
      return s.refused_maps && !s.used_maps;
    case Part::kGraph:
      return s.refused_graph && !s.kept_graph;
  }
  return false;
}

// Damages that leave a snapshot the start-up must not trust.
const std::vector<Damage>& snapshot_damages() {
  static const std::vector<Damage> cases = {
      {"mark missing", [](const BrainConfig& c) { fs::remove(mark_path(c)); }},
      {"mark torn", [](const BrainConfig& c) { fs::resize_file(mark_path(c), fs::file_size(mark_path(c)) - 3); }},
      {"mark bytes changed", [](const BrainConfig& c) { flip_byte(mark_path(c), 10); }},
      {"vector graph torn",
       [](const BrainConfig& c) {
         const fs::path p = episodic_dir(c) / "episodic.hnsw";
         fs::resize_file(p, fs::file_size(p) / 2);
       }},
      {"vector graph bytes changed", [](const BrainConfig& c) { flip_byte(episodic_dir(c) / "episodic.hnsw", 200); }},
      {"entry list missing", [](const BrainConfig& c) { fs::remove(episodic_dir(c) / "episodic.snap.idx"); }},
      {"entry list bytes changed", [](const BrainConfig& c) { flip_byte(episodic_dir(c) / "episodic.snap.idx", 40); }},
      {"entry list torn",
       [](const BrainConfig& c) {
         const fs::path p = episodic_dir(c) / "episodic.snap.idx";
         fs::resize_file(p, fs::file_size(p) - 5);
       }},
      {"watermark inside a record",
       [](const BrainConfig& c) { move_watermark(c, [](WalPosition w) { return WalPosition{w.segment, w.offset - 1}; }); }},
      {"watermark past the log's end (a log cut back or replaced)",
       [](const BrainConfig& c) { move_watermark(c, [](WalPosition w) { return WalPosition{w.segment, w.offset + (uint64_t{1} << 30)}; }); }},
      {"watermark in a segment the log does not have",
       [](const BrainConfig& c) { move_watermark(c, [](WalPosition w) { return WalPosition{w.segment + 5, w.offset}; }); }},
      {"semantic state missing", [](const BrainConfig& c) { fs::remove(semantic_state_path(c)); }, Part::kSemantic},
      {"semantic state torn", [](const BrainConfig& c) { fs::resize_file(semantic_state_path(c), fs::file_size(semantic_state_path(c)) / 2); }, Part::kSemantic},
      {"semantic state bytes changed", [](const BrainConfig& c) { flip_byte(semantic_state_path(c), fs::file_size(semantic_state_path(c)) - 200); }, Part::kSemantic},
      {"semantic state saved without a watermark", [](const BrainConfig& c) { restamp_semantic(c, [](SemanticPersist& s) { s.watermark.reset(); }); }, Part::kSemantic},
      {"semantic watermark inside a record", [](const BrainConfig& c) {
         restamp_semantic(c, [](SemanticPersist& s) { s.watermark->offset -= 1; });
       }, Part::kSemantic},
      {"semantic watermark past the log's end", [](const BrainConfig& c) {
         restamp_semantic(c, [](SemanticPersist& s) { s.watermark->offset += uint64_t{1} << 30; });
       }, Part::kSemantic},
      {"semantic payload log cut short", [](const BrainConfig& c) {
         const fs::path p = fs::path(c.semantic_path) / kSemanticPayloadFile;
         fs::resize_file(p, fs::file_size(p) / 2);
       }, Part::kSemantic},
      {"maps mark missing", [](const BrainConfig& c) { fs::remove(maps_snapshot_mark_path(c)); }, Part::kMaps},
      {"maps mark bytes changed", [](const BrainConfig& c) { flip_byte(maps_snapshot_mark_path(c), 10); }, Part::kMaps},
      {"maps file torn",
       [](const BrainConfig& c) { fs::resize_file(maps_snapshot_path(c), fs::file_size(maps_snapshot_path(c)) - 7); },
       Part::kMaps},
      {"maps file bytes changed", [](const BrainConfig& c) { flip_byte(maps_snapshot_path(c), 300); }, Part::kMaps},
      // The maps snapshot names the vectors the semantic state holds by
      // their count and CRC: a name that no vector there answers (its mark
      // made anew, so only the name is wrong) refuses the maps snapshot.
      {"a vector the maps name is not in the semantic state",
       [](const BrainConfig& c) {
         bool changed = false;
         rewrite_maps_snapshot(c, 2, [&](const maps_file::EntryView& e, Bytes& out) {
           out.insert(out.end(), e.whole.begin(), e.whole.end());
           if (!changed && e.vector == maps_file::EntryVector::kInSemanticState) {
             out.back() ^= 0x01;  // the CRC's last byte
             changed = true;
           }
         });
         ASSERT_TRUE(changed);
       },
       Part::kMaps},
      {"maps watermark past the log's end",
       [](const BrainConfig& c) {
         move_maps_watermark(c, [](WalPosition w) { return WalPosition{w.segment, w.offset + (uint64_t{1} << 30)}; });
       },
       Part::kMaps},
      {"graph mark missing", [](const BrainConfig& c) { fs::remove(graph_mark_path(c)); }, Part::kGraph},
      {"graph edge bytes changed", [](const BrainConfig& c) { flip_byte(graph_dir(c) / "graph_edges.dat", 20); },
       Part::kGraph},
      {"graph nodes cut short",
       [](const BrainConfig& c) {
         const fs::path p = graph_dir(c) / "graph_nodes.dat";
         fs::resize_file(p, fs::file_size(p) - 29);
       },
       Part::kGraph},
  };
  return cases;
}

// Each damage on its own (they take seconds each under the sanitizers, so
// they run side by side): the start-up says so at WARN and refills that
// tier from the whole log (the other tiers still start from their
// snapshots), ending exactly where a start without any snapshot ends.
class MasCheckpointDamage : public ::testing::TestWithParam<size_t> {};

TEST_P(MasCheckpointDamage, ASnapshotThatIsMissingTornStaleOrForeignIsRefusedAndNothingIsLost) {
  const Damage& d = snapshot_damages().at(GetParam());
  SCOPED_TRACE(d.name);
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  const LoggedHistory first = write_history(c, 200);
  (void)start_over(c, first);
  ASSERT_TRUE(fs::exists(mark_path(c)));
  ASSERT_TRUE(fs::exists(maps_snapshot_mark_path(c)));
  ASSERT_TRUE(fs::exists(graph_mark_path(c)));
  const LoggedHistory h = joined(first, write_history(c, 100));
  d.apply(c);

  const Start damaged = start_over(c, h);
  EXPECT_TRUE(refused(damaged, d.part));
  expect_ends_as(damaged, full_replay(c, h));
}

INSTANTIATE_TEST_SUITE_P(EachDamage, MasCheckpointDamage, ::testing::Range<size_t>(0, snapshot_damages().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           for (const char ch : std::string(snapshot_damages().at(info.param).name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) {
                               name += ch;
                             } else if (!name.empty() && name.back() != '_') {
                               name += '_';
                             }
                           }
                           while (!name.empty() && name.back() == '_') name.pop_back();
                           return name;
                         });

// The older layout of the snapshots this project writes, made from the
// current one: the episodic mark names a copy of the vector index of its own
// (episodic.snap.hnsw) while the live episodic.hnsw was written later, and
// the maps snapshot (version 1) holds every embedding's floats.
void to_older_layout(const BrainConfig& c) {
  const fs::path episodic = episodic_dir(c);
  auto mark = read_snapshot_mark(mark_path(c));
  ASSERT_TRUE(mark.ok()) << mark.error();
  bool renamed = false;
  for (SnapshotFile& f : mark->files) {
    if (f.name == "episodic.hnsw") {
      f.name = "episodic.snap.hnsw";
      renamed = true;
    }
  }
  ASSERT_TRUE(renamed);
  fs::copy_file(episodic / "episodic.hnsw", episodic / "episodic.snap.hnsw");
  ASSERT_TRUE(write_snapshot_mark(mark_path(c), *mark));
  // Not a vector index: a start that opened it instead of the snapshot's
  // copy would refill the store from the whole log.
  ASSERT_TRUE(write_file_atomic(episodic / "episodic.hnsw", as_bytes("written after the snapshot")));

  auto semantic_bytes = read_file(semantic_state_path(c));
  ASSERT_TRUE(semantic_bytes.ok());
  auto semantic = decode_semantic_persist(*semantic_bytes);
  ASSERT_TRUE(semantic.ok()) << semantic.error();
  std::map<MemoryId, SharedEmbedding> held;
  for (size_t i = 0; i < semantic->ids.size(); ++i) held[semantic->ids[i]] = semantic->vectors[i];

  size_t named = 0;
  rewrite_maps_snapshot(c, 1, [&](const maps_file::EntryView& e, Bytes& out) {
    if (e.vector != maps_file::EntryVector::kInSemanticState) {
      out.insert(out.end(), e.whole.begin(), e.whole.end());
      return;
    }
    ++named;
    auto it = held.find(e.id);
    ASSERT_NE(it, held.end());
    // The entry less its name (u8 2, u64 count, u32 CRC), then the floats.
    out.insert(out.end(), e.whole.begin(), e.whole.end() - 13);
    CodecWriter w;
    w.u8(1).u64(it->second.size());
    for (const float f : it->second) w.f32(f);
    const Bytes floats = std::move(w).take();
    out.insert(out.end(), floats.begin(), floats.end());
  });
  ASSERT_GT(named, 0u) << "the current snapshot names no vector: nothing to rewrite";
}

// A data folder whose snapshots are of the older layout starts from them and
// loses nothing; the start leaves the current layout, which the next start
// reads.
TEST(MasCheckpoint, SnapshotsOfTheOlderLayoutAreReadAndNothingIsLost) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  const LoggedHistory first = write_history(c, 200);
  (void)start_over(c, first);
  const LoggedHistory h = joined(first, write_history(c, 100));
  to_older_layout(c);
  if (HasFatalFailure()) return;

  const Start older = start_over(c, h);
  EXPECT_TRUE(older.used_snapshot);
  EXPECT_FALSE(older.refused_snapshot);
  EXPECT_TRUE(older.used_maps);
  EXPECT_FALSE(older.refused_maps);
  EXPECT_FALSE(fs::exists(episodic_dir(c) / "episodic.snap.hnsw")) << "the older copy is put in place, not kept";
  const Start again = start_over(c, h);
  EXPECT_TRUE(again.used_snapshot);
  EXPECT_TRUE(again.used_maps);
  expect_same_contents(older.contents, again.contents);

  expect_ends_as(older, full_replay(c, h));
}

// A mark that names its files twice, as one written before a full write's
// renames does, is read whichever description the files as they lie match:
// here the second, as with an episodic mark of the landed layout (which
// named the new files first) over the files it replaced, and a maps mark
// over the new file. Each snapshot is used, without a warning, and the start
// ends as the whole log.
TEST(MasCheckpoint, AMarkNamingItsFilesTwiceIsReadWhicheverDescriptionTheyMatch) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  const LoggedHistory first = write_history(c, 100);
  (void)start_over(c, first);
  const LoggedHistory h = joined(first, write_history(c, 30));
  for (const fs::path& path : {mark_path(c), maps_snapshot_mark_path(c)}) {
    auto mark = read_snapshot_mark(path);
    ASSERT_TRUE(mark.ok()) << mark.error();
    ASSERT_TRUE(mark->deltas.empty());
    std::vector<SnapshotFile> others;
    for (const SnapshotFile& f : mark->files) others.push_back(SnapshotFile{f.name, f.size + 1, f.crc ^ 1u});
    mark->files.insert(mark->files.begin(), others.begin(), others.end());
    ASSERT_TRUE(write_snapshot_mark(path, *mark));
  }
  const Start s = start_over(c, h);
  EXPECT_TRUE(s.used_snapshot);
  EXPECT_TRUE(s.used_maps);
  EXPECT_EQ(warnings_naming(s, "episodic"), 0u);
  EXPECT_EQ(warnings_naming(s, "maps"), 0u);
  expect_ends_as(s, full_replay(c, h));
}

// A start from the maps snapshot takes each vector it names from the
// semantic state as loaded: the map and the semantic store hold one buffer.
TEST(MasCheckpoint, ASnapshotStartSharesOneBufferPerVectorBetweenTheMapAndTheSemanticStore) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  const LoggedHistory h = write_history(c, 200);
  (void)start_over(c, h);
  auto engine = open_written(c);
  ASSERT_TRUE(engine);
  mas_wait_pending_writes(*engine);
  auto embeddings = engine->embeddings.lock();
  auto semantic = engine->semantic.lock();
  const SemanticPersist& state = (*semantic)->state();
  ASSERT_FALSE(state.ids.empty());
  // A memory logged with an embedding of another length keeps it as logged
  // in the map and fitted in the tiers: only equal vectors can share.
  size_t equal = 0, shared = 0;
  for (size_t i = 0; i < state.ids.size(); ++i) {
    auto it = embeddings->find(state.ids[i]);
    if (it == embeddings->end() || !(it->second == state.vectors[i])) continue;
    ++equal;
    shared += it->second.shares_with(state.vectors[i]) ? 1 : 0;
  }
  EXPECT_GT(equal, state.ids.size() / 2);
  EXPECT_EQ(shared, equal);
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
  // The importance of the records appended from now on.
  void importance(float v) { importance_ = v; }

 private:
  void append(const MemoryId& id, WalOp op, MasWalPayloadV2 p, uint16_t flags = 0,
              std::optional<MemoryId> replaces = {}) {
    MemoryRecord rec;
    rec.created_at = rec.updated_at = rec.last_accessed_at = 1'800'000'000'000'000 + ++n_;
    rec.importance = importance_;
    rec.flags = flags;
    rec.previous_version_id = replaces;
    p.op = static_cast<uint32_t>(op);
    ASSERT_TRUE(log_.ok());
    ASSERT_TRUE(wal_append(**log_, wal_header_of(rec, id, op), encode_mas_wal_payload(p)));
  }

  WalResult<std::unique_ptr<WriteAheadLog>> log_;
  int64_t n_ = 0;
  float importance_ = 0.5f;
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

// Stores `count` memories ("<prefix> <i>", each its own embedding, with
// `tags`) and appends their ids.
void store_numbered(MasEngine& engine, const std::string& prefix, int count, std::vector<MemoryId>& ids,
                    const std::vector<std::string>& tags = {}) {
  for (int i = 0; i < count; ++i) {
    MemoryInput in = input(prefix + " " + std::to_string(i), {float(i), 1, float(prefix.size()), 0, 0, 0, 0, 1});
    in.tags = tags;
    auto id = mas_store_allow_duplicates(engine, std::move(in));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
}

// An engine over the folder, and whether its start-up logged each needle.
std::shared_ptr<MasEngine> open_logging(const BrainConfig& c, const std::vector<std::string>& needles,
                                        std::vector<bool>& logged) {
  LogCapture capture(module_logger("brain_core::mas"));
  auto engine = open_written(c);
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

// A rebuild leaves its refilled episodic and semantic tiers to the
// checkpoint that ends it (the refill itself saves neither): the next start
// loads both from their snapshots and finds every memory, the forgotten one
// gone.
TEST(MasCheckpoint, ARebuildsOwnCheckpointIsWhatTheNextStartLoads) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  std::vector<MemoryId> ids;
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    store_numbered(*engine, "memory", 40, ids);
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_forget_default(*engine, ids[5], "test"));
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_rebuild_from_wal(*engine));
    mas_wait_pending_writes(*engine);
    EXPECT_EQ(mas_episodic_count(engine->episodic), ids.size() - 1);
  }
  bool refilled = true;
  auto engine = open_logging(c, "refilled from the whole log", refilled);
  ASSERT_TRUE(engine);
  EXPECT_FALSE(refilled);
  EXPECT_EQ(mas_episodic_count(engine->episodic), ids.size() - 1);
  EXPECT_EQ(mas_semantic_count(engine->semantic), ids.size() - 1);
}

// A checkpoint taken while stores go on: the stores logged before its
// watermark are in its snapshot, the later ones in the log's tail.
TEST(MasCheckpoint, ACheckpointOfALiveEngineAndARestartKeepEveryStore) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  std::vector<MemoryId> ids;
  {
    auto engine = open_written(c);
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

// After a start from snapshots the episodic graph keeps the embeddings map's
// buffers, not its file's copies. Forgetting every memory of the snapshot
// drops the map's and the semantic store's share of those floats while the
// graph keeps them as removed elements: the stores that follow connect
// through them and searches walk past them. The sanitizer build reports any
// read of freed floats; elsewhere freed memory handed out again and
// overwritten would move the answers.
TEST(MasCheckpoint, AfterASnapshotStartForgottenMemoriesFloatsOutliveTheMaps) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  std::vector<MemoryId> before, after;
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    store_numbered(*engine, "before", 60, before);
    ASSERT_TRUE(mas_checkpoint(*engine));
  }
  bool used = false;
  auto engine = open_logging(c, "episodic snapshot at", used);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(used);
  for (const MemoryId& id : before) ASSERT_TRUE(mas_forget_default(*engine, id, "test"));
  std::vector<SharedEmbedding> scribbled;
  for (size_t n : {size_t{8}, size_t{8 * 64}}) {
    for (int i = 0; i < 2000; ++i) scribbled.emplace_back(std::vector<float>(n, 1e6f));
  }
  store_numbered(*engine, "after", 30, after);
  mas_wait_pending_writes(*engine);
  auto episodic = engine->episodic.lock();
  for (int i = 0; i < 30; ++i) {
    const std::vector<float> own = {float(i), 1, float(std::string("after").size()), 0, 0, 0, 0, 1};
    auto hits = episodic_search(*episodic, own, 1);
    ASSERT_TRUE(hits.ok()) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().memory_id, after[static_cast<size_t>(i)]) << i;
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
    auto engine = open_written(c);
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
  // The kept graph holds what the live engine's durable writes made, which a
  // whole-log refill does not make again.
  expect_same_contents(from_snapshot.contents, full.contents, CompareGraph::kNo);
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

// Recalls over the tiers without the graph: the ids each query answers (in
// any order: equal scores fall in either order), records left as they were.
// `seen`, when given, gets each hit's score, tiers and scoring fields, so a
// mismatch says which memories moved.
std::vector<std::set<MemoryId>> recall_without_graph(MasEngine& engine, const std::vector<std::vector<float>>& queries,
                                                     std::string* seen = nullptr) {
  engine.recall_leaves_records = true;
  // A semantic store that opened untrained is trained in the background,
  // and its search ranks by cosine before the swap and by exact L2 after it:
  // recall once the trainer is idle, so two starts compare alike.
  engine.semantic_trainer.wait_idle();
  std::vector<std::set<MemoryId>> out;
  for (const auto& q : queries) {
    RecallQuery query;
    query.embedding = q;
    query.text = "memory";
    query.k = 10;
    query.max_depth = 0;
    // A filter that every memory passes: each tier then measures every
    // memory exactly, so two starts whose tiers hold the same vectors give
    // the same candidates (an approximate index built apart may not).
    query.min_importance = 0.0f;
    auto hits = mas_recall(engine, query);
    EXPECT_TRUE(hits.ok());
    std::set<MemoryId> ids;
    if (hits.ok()) {
      for (const RecallHit& hit : *hits) ids.insert(hit.id);
      for (const RecallHit& hit : *hits) {
        if (seen == nullptr) break;
        *seen += fmt::format(" {}:{:.6f}:importance {}:accesses {}:accessed {}:tiers", hit.id.to_string().substr(0, 8),
                             hit.score, hit.record.importance, hit.record.access_count, hit.record.last_accessed_at);
        for (uint8_t tier : hit.sources) *seen += fmt::format(" {}", tier);
      }
    }
    if (seen != nullptr) *seen += "\n";
    out.push_back(std::move(ids));
  }
  engine.recall_leaves_records = false;
  return out;
}

// A recall that changes records in place (access counts, review fields), as
// a live engine's recalls do.
void recall_touching(MasEngine& engine) {
  RecallQuery query;
  query.embedding = {1, 1, 0, 0, 0, 0, 0, 1};
  query.text = "first";
  query.k = 20;
  ASSERT_TRUE(mas_recall(engine, query));
}

MemoryId update_text(MasEngine& engine, const MemoryId& id, const std::string& text) {
  auto updated = mas_update(engine, id, json(R"({"content": ")" + text + R"(", "importance": 0.9})"));
  EXPECT_TRUE(updated) << (updated ? "" : updated.error());
  return updated ? *updated : MemoryId{};
}

// Changes of every kind on a live engine, with two checkpoints among them
// (the second folds the log since the first into the first's snapshot),
// while recalls change records in place. A start from the snapshots has the
// maps a whole-log replay gives, field by field (access counts as logged,
// not as the recalls left them), its idempotency keys, and a recall without
// the graph answers the same ids.
void expect_live_engine_maps_come_back(const BrainConfig& c, const std::vector<std::string>& tags) {
  LoggedHistory h;
  auto keyed_input = [] {
    MemoryInput in = input("a memory stored with a key", {0, 0, 1, 0, 0, 0, 0, 1});
    in.idempotency_key = "key-1";
    return in;
  };
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    store_numbered(*engine, "first", 40, h.ids, tags);
    auto with_key = mas_store(*engine, keyed_input());
    ASSERT_TRUE(with_key);
    h.ids.push_back(*with_key);
    recall_touching(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
    h.ids.push_back(update_text(*engine, h.ids[3], "first 3 rewritten"));
    ASSERT_TRUE(mas_forget_default(*engine, h.ids[5], "test"));
    store_numbered(*engine, "second", 30, h.ids, tags);
    recall_touching(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
    // The log's tail: an update of the version made between the
    // checkpoints, a forget of a memory stored before both, more stores.
    h.ids.push_back(update_text(*engine, h.ids[41], "first 3 rewritten twice"));
    ASSERT_TRUE(mas_forget_default(*engine, h.ids[7], "test"));
    // Numbered stores share vectors when their prefixes are as long: equal
    // scores could then fall either way at the cut.
    store_numbered(*engine, "third batch", 20, h.ids, tags);
    mas_wait_pending_writes(*engine);
  }
  for (int q = 0; q < 12; ++q) h.queries.push_back({float(q), 1, float(q % 3), 0, 0, 0, 0, 1});

  const Start from_snapshot = start_over(c, h);
  EXPECT_TRUE(from_snapshot.used_maps);
  // The tiers' snapshots serve a start that refills the tiers.
  EXPECT_EQ(from_snapshot.used_snapshot, c.recover_from_wal);
  std::vector<std::set<MemoryId>> snapshot_answers;
  std::string snapshot_seen;
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    snapshot_answers = recall_without_graph(*engine, h.queries, &snapshot_seen);
    // The key stored before the checkpoints is known again.
    auto found = mas_store(*engine, keyed_input());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, h.ids[40]);
    mas_wait_pending_writes(*engine);
  }
  const Start full = full_replay(c, h);
  EXPECT_FALSE(full.used_maps);
  EXPECT_EQ(from_snapshot.contents.records, full.contents.records);
  EXPECT_EQ(from_snapshot.contents.contents, full.contents.contents);
  EXPECT_EQ(from_snapshot.contents.embeddings, full.contents.embeddings);
  EXPECT_EQ(from_snapshot.contents.near_duplicates, full.contents.near_duplicates);
  remove_marks(c);
  auto engine = open_written(c);
  ASSERT_TRUE(engine);
  std::string replay_seen;
  EXPECT_EQ(snapshot_answers, recall_without_graph(*engine, h.queries, &replay_seen))
      << "after the snapshot start:\n" << snapshot_seen << "after the whole-log start:\n" << replay_seen;
}

TEST(MasCheckpoint, TheMapsOfALiveEngineComeBackAsAWholeLogReplayGivesThem) {
  struct Case {
    const char* name;
    std::function<void(BrainConfig&)> change;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"one log file", [](BrainConfig&) {}, {}},
      // 16 KiB tags rotate the log during the second batch: the second fold
      // reads sealed payloads from a segment the first watermark's file has
      // become into the live file.
      {"sealed, rotated at 1 MiB",
       [](BrainConfig& c) {
         c.wal_key = "log words";
         c.wal_encrypt_at_rest = true;
         c.wal_max_bytes = 1 << 20;
       },
       {"pad:" + std::string(16 << 10, 'p')}},
      // The tiers keep their files: only the maps come from the log, and the
      // records before the maps snapshot are not decoded.
      {"recover_from_wal off", [](BrainConfig& c) { c.recover_from_wal = false; }, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    BrainConfig c = checkpoint_config(dir.path());
    k.change(c);
    expect_live_engine_maps_come_back(c, k.tags);
  }
}

// The links a store's durable writes make (to the memories stored just
// before it) are in no log record: a start that keeps the graph keeps them.
TEST(MasCheckpoint, LinksMadeByDurableWritesSurviveARestart) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  std::vector<MemoryId> ids;
  std::vector<GraphEdge> before;
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    auto linked = [](std::string text, std::vector<float> emb) {
      MemoryInput in = input_for(std::move(text), "alice", std::move(emb));
      in.link_recent = true;
      return in;
    };
    for (int i = 0; i < 6; ++i) {
      auto id = mas_store_allow_duplicates(*engine, linked("linked memory " + std::to_string(i),
                                                           {float(i), 1, 0, 0, 0, 0, 0, 1}));
      ASSERT_TRUE(id);
      ids.push_back(*id);
    }
    mas_wait_pending_writes(*engine);
    auto edges = (*engine->graph.lock())->get_edges(ids.back());
    ASSERT_TRUE(edges);
    before = *edges;
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(mas_checkpoint(*engine));
    // After the checkpoint: its links are only in the graph's files.
    auto late = mas_store_allow_duplicates(*engine, linked("linked memory late", {1, 0, 0, 0, 0, 0, 0, 1}));
    ASSERT_TRUE(late);
    ids.push_back(*late);
    mas_wait_pending_writes(*engine);
  }
  bool kept = false;
  auto engine = open_logging(c, "graph kept at", kept);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(kept);
  auto graph = engine->graph.lock();
  auto after = (*graph)->get_edges(ids[5]);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before.size());
  auto late_edges = (*graph)->get_edges(ids.back());
  ASSERT_TRUE(late_edges);
  EXPECT_FALSE(late_edges->empty());
}

// An engine over the folder holding `count` numbered memories (their ids
// appended to `ids`) and a checkpoint of them.
std::shared_ptr<MasEngine> checkpointed_engine(const BrainConfig& c, int count, std::vector<MemoryId>& ids) {
  auto engine = open_written(c);
  if (!engine) return nullptr;
  store_numbered(*engine, "memory", count, ids);
  EXPECT_TRUE(mas_checkpoint(*engine));
  return engine;
}

// A compaction moves the payloads the snapshot's entries name: it forgets
// the snapshot, and the next start refills the store from the whole log. So
// too when it runs between a checkpoint's copy of the store and the
// snapshot's files (the store's lock released meanwhile): that checkpoint
// fails and puts nothing in place.
TEST(MasCheckpoint, ACompactionForgetsTheSnapshot) {
  struct Case {
    const char* name;
    bool during_checkpoint;
  };
  for (const Case& k : {Case{"on its own", false}, Case{"between a checkpoint's copy and its files", true}}) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const BrainConfig c = checkpoint_config(dir.path());
    std::vector<MemoryId> ids;
    {
      auto engine = checkpointed_engine(c, 30, ids);
      ASSERT_TRUE(engine);
      ASSERT_TRUE(mas_forget_default(*engine, ids[0], "test"));
      MasEngine* e = engine.get();
      if (!k.during_checkpoint) {
        ASSERT_TRUE(mas_compact_episodic(e->episodic, e->metrics));
      } else {
        bool compacted = false;
        engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
          if (point != MasTestPoint::kEpisodicSnapshotCopied || compacted) return;
          compacted = true;
          EXPECT_TRUE(mas_compact_episodic(e->episodic, e->metrics));
        };
        const Status done = mas_checkpoint(*engine);
        engine->test_hook = nullptr;
        EXPECT_TRUE(compacted);
        EXPECT_FALSE(done);
      }
      EXPECT_FALSE(fs::exists(mark_path(c)));
      for (const char* name : {"episodic.snap.idx", "episodic.snap.idx.snap-tmp", "episodic.hnsw.snap-tmp"}) {
        EXPECT_FALSE(fs::exists(episodic_dir(c) / name)) << name;
      }
    }
    bool refused = false;
    auto engine = open_logging(c, "episodic snapshot not used", refused);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(refused);
    auto episodic = engine->episodic.lock();
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(episodic->contains(ids[i]), i != 0) << i;
  }
}

// Every compaction of the graph rewrites the files its mark describes: the
// mark goes first, and the next start refills the graph from the whole log.
TEST(MasCheckpoint, EveryGraphCompactionForgetsTheGraphMark) {
  struct Case {
    const char* name;
    std::function<void(MasEngine&)> compact;
  };
  const std::vector<Case> cases = {
      {"the maintenance endpoint's", [](MasEngine& e) { ASSERT_TRUE(mas_compact_graph(e.graph, e.metrics)); }},
      {"the periodic task's", [](MasEngine& e) { compaction_tick(e); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const BrainConfig c = checkpoint_config(dir.path());
    std::vector<MemoryId> ids;
    {
      auto engine = checkpointed_engine(c, 10, ids);
      ASSERT_TRUE(engine);
      ASSERT_TRUE(fs::exists(graph_mark_path(c)));
      k.compact(*engine);
      EXPECT_FALSE(fs::exists(graph_mark_path(c)));
    }
    bool refused = false;
    auto engine = open_logging(c, "graph mark not used", refused);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(refused);
    auto graph = engine->graph.lock();
    for (const MemoryId& id : ids) EXPECT_TRUE((*graph)->node_offset_lookup(id));
  }
}

// ---- Snapshot starts under faults: each ends where a whole-log start of
// the same log ends (the same memory found first by each memory's vector in
// each vector tier, the same maps and tier entries).

// Stores `count` memories ("<prefix> <i>", each a random vector of its own),
// appending their ids to the history and their vectors to its queries.
void store_random(MasEngine& engine, std::mt19937& rng, const std::string& prefix, int count, LoggedHistory& h) {
  std::normal_distribution<float> normal;
  for (int i = 0; i < count; ++i) {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    auto id = mas_store_allow_duplicates(engine, input(prefix + " " + std::to_string(i), v));
    ASSERT_TRUE(id) << id.error();
    h.ids.push_back(*id);
    h.queries.push_back(std::move(v));
  }
}

// A start from the folder's snapshots and a start from the whole log (its
// marks removed) find the same memories first and hold the same maps and
// tier entries (the kept graph aside: a live engine's durable writes made
// it). Returns the snapshot start.
Start expect_snapshot_start_as_whole_log(const BrainConfig& c, const LoggedHistory& h) {
  Start from_snapshot = start_over(c, h);
  EXPECT_TRUE(from_snapshot.used_semantic);
  EXPECT_TRUE(from_snapshot.used_maps);
  const Start full = full_replay(c, h);
  EXPECT_EQ(from_snapshot.first_found, full.first_found);
  expect_same_contents(from_snapshot.contents, full.contents, CompareGraph::kNo);
  return from_snapshot;
}

// A checkpoint with `count` stores logged just after it reads its watermark:
// they reach the tiers before the tiers' changes are taken.
void checkpoint_with_stores_beside(MasEngine& engine, std::mt19937& rng, const std::string& prefix, int count,
                                   LoggedHistory& h) {
  std::atomic<bool> armed{true};
  engine.test_hook = [&](MasTestPoint point, const MemoryId&) {
    if (point != MasTestPoint::kCheckpointWatermarkRead || !armed.exchange(false)) return;
    store_random(engine, rng, prefix, count, h);
    mas_wait_pending_writes(engine);
  };
  const Status checkpointed = mas_checkpoint(engine);
  engine.test_hook = nullptr;
  ASSERT_TRUE(checkpointed) << checkpointed.error();
  ASSERT_FALSE(armed) << "the checkpoint never read its watermark";
}

// An engine with 20 memories stored and checkpointed: its episodic chain
// stands, so the next checkpoint gathers what changed since. Null when a
// step failed (the failure is reported).
std::shared_ptr<MasEngine> open_with_standing_chain(const BrainConfig& c, std::mt19937& rng, LoggedHistory& h) {
  auto engine = open_written(c);
  EXPECT_TRUE(engine);
  if (!engine) return nullptr;
  store_random(*engine, rng, "before", 20, h);
  mas_wait_pending_writes(*engine);
  const Status checkpointed = mas_checkpoint(*engine);
  EXPECT_TRUE(checkpointed) << checkpointed.error();
  return checkpointed ? engine : nullptr;
}

// A checkpoint's copy of the episodic store holds its vector graph alone
// under the store's lock; a durable write still putting its vectors into the
// graph is waited for before that lock is taken, so searches go on meanwhile.
// Here the write of a memory stored as the checkpoint is about to copy the
// store (its earlier changes in) is held mid-indexing; while the checkpoint
// waits for it, the store's lock is free.
// Let go, the checkpoint ends, and a start from its snapshot finds what a
// whole-log start finds.
TEST(MasCheckpoint, TheEpisodicCopyWaitsForVectorsBeingIndexedWithoutTheStoresLock) {
  // A wait only a broken checkpoint exhausts (the test then fails instead of hanging).
  constexpr auto kStuck = std::chrono::seconds(60);
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h;
  {
    std::mt19937 rng(11);
    auto engine = open_with_standing_chain(c, rng, h);
    ASSERT_TRUE(engine);

    std::promise<void> indexing, gather_waiting, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed{true};
    std::atomic<bool> held{false}, said_waiting{false};
    engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
      if (point == MasTestPoint::kEpisodicCopyBegins && armed.exchange(false)) {
        // Stored past the watermark, on a thread of its own; its write is
        // held once its vectors are about to go into the graph.
        std::async(std::launch::async, [&] { store_random(*engine, rng, "beside", 1, h); }).get();
        indexing.get_future().wait();
      } else if (point == MasTestPoint::kEpisodicIndexing && !armed && !held.exchange(true)) {
        indexing.set_value();
        released.wait();
      } else if (point == MasTestPoint::kEpisodicGatherWaiting && !said_waiting.exchange(true)) {
        gather_waiting.set_value();
      }
    };
    auto checkpoint = std::async(std::launch::async, [&] { return mas_checkpoint(*engine); });
    const bool waited = gather_waiting.get_future().wait_for(kStuck) == std::future_status::ready;
    // The store's lock, taken on another thread: a copy that waited under it
    // would keep it until the write is let go.
    auto lock_taken = std::async(std::launch::async, [&] { (void)engine->episodic.lock(); });
    const bool lock_free = waited && lock_taken.wait_for(kStuck) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(waited) << "the checkpoint never waited for the vectors being indexed";
    EXPECT_TRUE(lock_free) << "the store's lock was held while the checkpoint waited";
    const Status checkpointed = checkpoint.get();
    ASSERT_TRUE(checkpointed) << checkpointed.error();
    mas_wait_pending_writes(*engine);
    engine->test_hook = nullptr;
  }
  const Start from_snapshot = expect_snapshot_start_as_whole_log(c, h);
  EXPECT_TRUE(from_snapshot.used_snapshot);
}

// A checkpoint compares the episodic graph with its written state before it
// takes the store's lock, holding only the graph's gate shared. Here, while
// it holds it, a search of the store ends, and a forget begun meanwhile
// waits inside the store's lock until the comparison has passed; its
// removal comes between the comparison and the gather, which then compares
// again under the lock. A start from the snapshot ends where a whole-log
// start ends.
TEST(MasCheckpoint, TheEpisodicGraphIsComparedBesideTheSearchesAndAgainWhenItChangedSince) {
  constexpr auto kStuck = std::chrono::seconds(60);
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h;
  {
    std::mt19937 rng(13);
    auto engine = open_with_standing_chain(c, rng, h);
    ASSERT_TRUE(engine);
    store_random(*engine, rng, "after", 10, h);
    mas_wait_pending_writes(*engine);

    std::atomic<bool> armed{true}, searched{false}, forget_waited{false};
    std::future<Status> forget;
    engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
      if (point != MasTestPoint::kEpisodicGraphScanned || !armed.exchange(false)) return;
      // On threads of their own: this one holds the graph's gate.
      auto search = std::async(std::launch::async, [&] {
        return episodic_search(*engine->episodic.lock(), h.queries[3], 3).ok();
      });
      searched = search.wait_for(kStuck) == std::future_status::ready && search.get();
      forget = std::async(std::launch::async, [&] { return mas_forget_default(*engine, h.ids[4], "test"); });
      // The forget's only hold of the store's lock is its removal, which
      // cannot end before the comparison does.
      while (forget.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             engine->episodic.mutex().try_lock()) {
        engine->episodic.mutex().unlock();
        std::this_thread::yield();
      }
      // One that did not wait would be done in a moment; one that waits
      // cannot be done before this returns, however long it is given.
      forget_waited = forget.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready;
    };
    const Status checkpointed = mas_checkpoint(*engine);
    engine->test_hook = nullptr;
    ASSERT_TRUE(checkpointed) << checkpointed.error();
    ASSERT_FALSE(armed) << "the checkpoint never compared the graph before its lock";
    EXPECT_TRUE(searched) << "a search waited for the comparison";
    EXPECT_TRUE(forget_waited) << "the forget's removal went on beside the comparison";
    ASSERT_TRUE(forget.valid());
    ASSERT_EQ(forget.wait_for(kStuck), std::future_status::ready);
    ASSERT_TRUE(forget.get());
    mas_wait_pending_writes(*engine);
  }
  const Start from_snapshot = expect_snapshot_start_as_whole_log(c, h);
  EXPECT_TRUE(from_snapshot.used_snapshot);
}

uint64_t watermark_offset(const BrainConfig& c) {
  auto mark = read_snapshot_mark(mark_path(c));
  EXPECT_TRUE(mark.ok());
  return mark.ok() ? mark->watermark.offset : 0;
}

// A store's episodic placement fails (its data file, full, cannot grow: the
// file is moved away meanwhile, as a full disk refuses it), then a
// checkpoint runs. The checkpoint writes the memory's episodic copy again
// from the maps before it copies the store; when that fails too it is
// refused with one WARN naming the tier and the memory, the earlier
// snapshot stays, and its log tail brings the memory in at the next start.
// Either way a restart finds every memory by its vector as a whole-log start
// does. (Before, the checkpoint stamped a watermark past the store and the
// memory never reached the episodic tier again.)
TEST(MasCheckpoint, AFailedPlacementIsWrittenAgainOrTheCheckpointIsRefused) {
  for (const bool fails_again : {false, true}) {
    SCOPED_TRACE(fails_again ? "the write fails again at the checkpoint" : "the placement fails once");
    TempDir dir;
    BrainConfig c = checkpoint_config(dir.path());
    c.episodic_mmap_size_bytes = 32 * 4096 + 32;  // 32 slots: the 32nd store grows the file
    const fs::path data = episodic_dir(c) / "episodic.dat";
    const fs::path away = dir.path() / "episodic.dat.away";
    LoggedHistory h;
    std::mt19937 rng(11);
    MemoryId failed;
    {
      auto engine = open_written(c);
      ASSERT_TRUE(engine);
      store_random(*engine, rng, "early", 10, h);
      ASSERT_TRUE(mas_checkpoint(*engine));
      const uint64_t earlier = watermark_offset(c);
      store_random(*engine, rng, "filling", 21, h);
      mas_wait_pending_writes(*engine);
      std::atomic<bool> armed{true};
      engine->test_hook = [&](MasTestPoint point, const MemoryId& id) {
        if (point == MasTestPoint::kPersistJob && armed.exchange(false)) {
          failed = id;
          fs::rename(data, away);
        } else if (point == MasTestPoint::kEpisodicIndexing && id == failed && !fails_again) {
          fs::rename(away, data);
        }
      };
      store_random(*engine, rng, "the one that fails", 1, h);
      mas_wait_pending_writes(*engine);
      engine->test_hook = nullptr;
      ASSERT_EQ(failed, h.ids.back());
      EXPECT_FALSE(engine->episodic.lock()->contains(failed));
      LogCapture capture(module_logger("brain_core::mas"));
      const Status checkpoint = mas_checkpoint(*engine);
      size_t warned = 0;
      for (const CapturedLog& r : capture.records()) {
        warned += r.level == spdlog::level::warn && r.message.find("episodic") != std::string::npos &&
                  r.message.find(failed.to_string()) != std::string::npos;
      }
      if (fails_again) {
        EXPECT_FALSE(checkpoint);
        EXPECT_EQ(warned, 1u);
        EXPECT_EQ(watermark_offset(c), earlier) << "the earlier snapshot stays";
        fs::rename(away, data);
      } else {
        EXPECT_TRUE(checkpoint);
        EXPECT_EQ(warned, 0u);
        EXPECT_TRUE(engine->episodic.lock()->contains(failed));
      }
      store_random(*engine, rng, "after", 5, h);
      mas_wait_pending_writes(*engine);
    }
    const Start from_snapshot = expect_snapshot_start_as_whole_log(c, h);
    EXPECT_TRUE(from_snapshot.used_snapshot);
    EXPECT_TRUE(from_snapshot.contents.episodic.contains(failed));
  }
}

// The checkpoint's copies are taken after its watermark, so the synced
// snapshot holds stores logged after it; a power loss then takes their
// records from the log (the log syncs every second or MiB). Their episodic
// entries had no record: an unfiltered recall returned them with
// placeholder records and no forget could remove them. The start drops
// them, and says so in one line.
TEST(MasCheckpoint, EntriesOfRecordsALostLogTailTookAreDropped) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h;
  std::mt19937 rng(12);
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    store_random(*engine, rng, "kept", 30, h);
    checkpoint_with_stores_beside(*engine, rng, "lost", 10, h);
    auto episodic = engine->episodic.lock();
    for (const MemoryId& id : h.ids) ASSERT_TRUE(episodic->contains(id));
  }
  // The unsynced tail is lost.
  fs::resize_file(c.wal_path, watermark_offset(c));
  const Start from_snapshot = expect_snapshot_start_as_whole_log(c, h);
  EXPECT_TRUE(from_snapshot.used_snapshot);
  for (size_t i = 30; i < h.ids.size(); ++i) {
    EXPECT_FALSE(from_snapshot.contents.records.contains(h.ids[i]));
    EXPECT_FALSE(from_snapshot.contents.episodic.contains(h.ids[i]));
    EXPECT_FALSE(from_snapshot.contents.semantic_entries.contains(h.ids[i]));
  }
  EXPECT_NE(from_snapshot.alignment.find("episodic 10 entries without a record dropped"), std::string::npos)
      << from_snapshot.alignment;
}

// A profile fact rewritten under its own id before a checkpoint: the
// rewrite reaches the vector tiers as its logged update would in a replay,
// so the snapshot holds the new vector and text. (Before, only the maps
// changed: a snapshot start kept the old vector and text in the tiers for
// good, while a whole-log start had the new ones.)
TEST(MasCheckpoint, AProfileFactRewrittenBeforeACheckpointReachesTheTiers) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h;
  std::mt19937 rng(13);
  MemoryId fact;
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    store_random(*engine, rng, "around", 20, h);
    const std::vector<float> paris = {5, -1, 0, 2, 0, 0, 3, 0}, rome = {-4, 0, 2, 0, 1, -3, 0, 0};
    auto created = mas_upsert_profile_fact(*engine, "ann", "city", "Paris", std::nullopt, std::nullopt, paris);
    ASSERT_TRUE(created && created->created);
    fact = created->id;
    mas_wait_pending_writes(*engine);
    auto rewritten = mas_upsert_profile_fact(*engine, "ann", "city", "Rome", std::nullopt, std::nullopt, rome);
    ASSERT_TRUE(rewritten && !rewritten->created);
    ASSERT_EQ(rewritten->id, fact);
    h.ids.push_back(fact);
    h.queries.push_back(paris);
    h.queries.push_back(rome);
    ASSERT_TRUE(mas_checkpoint(*engine));
    store_random(*engine, rng, "after", 5, h);
    mas_wait_pending_writes(*engine);
  }
  const Start from_snapshot = expect_snapshot_start_as_whole_log(c, h);
  EXPECT_TRUE(from_snapshot.used_snapshot);
  const std::string rome = "city: Rome";
  EXPECT_EQ(from_snapshot.contents.semantic_payloads.at(fact), Bytes(rome.begin(), rome.end()));
  // The queries: each memory's vector, then Paris's and Rome's.
  EXPECT_EQ(from_snapshot.first_found[h.queries.size() - 6], (FoundFirst{fact, rome, fact}));
}

// A store of 16 slots evicts (it is too small to grow), and evictions and
// access times are not logged: a checkpoint takes no snapshot of it, and
// the start refills it from the whole log. (Before, a snapshot start
// replayed the tail over the snapshot, evicted other memories than the live
// run had, and left entries naming slots that held other memories' text.)
TEST(MasCheckpoint, AStoreThatEvictsIsNotSnapshotted) {
  TempDir dir;
  BrainConfig c = checkpoint_config(dir.path());
  c.episodic_mmap_size_bytes = 16 * 4096 + 32;
  LoggedHistory h;
  std::mt19937 rng(14);
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->episodic.lock()->evicts_when_full());
    store_random(*engine, rng, "before", 20, h);
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
    EXPECT_FALSE(fs::exists(mark_path(c)));
    // The oldest entry is searched, so the live store evicts others first.
    const MemoryId oldest = engine->episodic.lock()->entries().front().memory_id;
    const size_t at = static_cast<size_t>(std::find(h.ids.begin(), h.ids.end(), oldest) - h.ids.begin());
    ASSERT_LT(at, h.ids.size());
    ASSERT_TRUE(episodic_search(*engine->episodic.lock(), h.queries[at], 1));
    store_random(*engine, rng, "after", 10, h);
    mas_wait_pending_writes(*engine);
  }
  const Start from_snapshot = expect_snapshot_start_as_whole_log(c, h);
  EXPECT_FALSE(from_snapshot.used_snapshot);
  // Each entry holds its own memory's text.
  for (const FoundFirst& found : from_snapshot.first_found) {
    auto text = from_snapshot.contents.contents.find(found.episodic);
    ASSERT_NE(text, from_snapshot.contents.contents.end());
    EXPECT_EQ(found.payload, bytes_to_text(text->second));
  }
}

// A batched forget (a user's deletion) is held between its log appends and
// its semantic deletes while a checkpoint runs: the checkpoint's watermark
// follows the forgets, so it waits for the deletes before it copies the
// semantic store, whose snapshot then holds none of the memories. (Before,
// the batch's change was closed before its semantic deletes, the snapshot
// held the forgotten memories, and only the next start removed them.)
TEST(MasCheckpoint, ACheckpointWaitsForABatchedForgetsSemanticDeletes) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h;
  std::mt19937 rng(15);
  std::vector<MemoryId> gone;
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    store_random(*engine, rng, "stays", 20, h);
    std::normal_distribution<float> normal;
    for (int i = 0; i < 6; ++i) {
      std::vector<float> v(kDim);
      for (float& x : v) x = normal(rng);
      auto id = mas_store_allow_duplicates(*engine, input_for("goes " + std::to_string(i), "leaver", v));
      ASSERT_TRUE(id);
      gone.push_back(*id);
      h.ids.push_back(*id);
      h.queries.push_back(std::move(v));
    }
    mas_wait_pending_writes(*engine);
    std::future<Status> checkpoint;
    std::atomic<bool> armed{true};
    engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
      if (point != MasTestPoint::kBatchedForgetLogged || !armed.exchange(false)) return;
      checkpoint = std::async(std::launch::async, [&] { return mas_checkpoint(*engine); });
      // Until the checkpoint waits for this batch, or (as before) ends without it.
      while (!engine->logged_changes.draining() &&
             checkpoint.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        std::this_thread::yield();
      }
    };
    EXPECT_EQ(mas_forget_user(*engine, "leaver"), gone.size());
    engine->test_hook = nullptr;
    ASSERT_TRUE(checkpoint.valid());
    ASSERT_TRUE(checkpoint.get());
  }
  auto saved = read_file(semantic_state_path(c));
  ASSERT_TRUE(saved.ok());
  auto state = decode_semantic_persist(*saved);
  ASSERT_TRUE(state.ok()) << state.error();
  for (const MemoryId& id : gone) {
    EXPECT_EQ(std::count(state->ids.begin(), state->ids.end(), id), 0) << "the snapshot holds a forgotten memory";
  }
  const Start from_snapshot = expect_snapshot_start_as_whole_log(c, h);
  EXPECT_EQ(from_snapshot.alignment, "") << "the start had to align the tiers";
}

// Where each tier's mark stands: the episodic snapshot's, the semantic
// state's, the maps snapshot's.
struct MarksAt {
  std::optional<WalPosition> episodic, semantic, maps;
  bool operator==(const MarksAt&) const = default;
};

MarksAt marks_at(const BrainConfig& c) {
  MarksAt out;
  if (auto mark = read_snapshot_mark(mark_path(c))) out.episodic = mark->watermark;
  if (auto mark = read_snapshot_mark(maps_snapshot_mark_path(c))) out.maps = mark->watermark;
  if (auto bytes = read_file(semantic_state_path(c))) {
    if (auto state = decode_semantic_persist(*bytes)) out.semantic = state->watermark;
  }
  return out;
}

// The episodic chain's last piece (or its full files) and the semantic
// state stand at one watermark.
void expect_episodic_stands_with_semantic(MasEngine& engine) {
  ASSERT_TRUE(engine.episodic_chain);
  const std::optional<WalPosition> semantic = (*engine.semantic.lock())->watermark();
  ASSERT_TRUE(semantic);
  EXPECT_EQ(engine.episodic_chain->standing(), *semantic);
}

// Stores logged while a checkpoint runs reach its episodic piece (the tier
// is gathered after the watermark), so the next checkpoint may find the
// episodic tier with nothing new while the log has grown. It still marks
// the tier at its own watermark: every mark then stands at one watermark, a
// start replays nothing, and an idle engine's periodic checkpoint writes
// nothing. (Before, the episodic mark stayed behind, each start replayed
// the records after it, and the first periodic checkpoint of an idle
// service saved every tier again: at 100,000 memories a whole semantic
// state of 317 MB, five minutes into an idle start.)
TEST(MasCheckpoint, AnEpisodicTierWithNothingNewIsStillMarkedAtTheCheckpointsWatermark) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h;
  std::mt19937 rng(21);
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    store_random(*engine, rng, "first", 20, h);
    ASSERT_TRUE(mas_checkpoint(*engine));
    engine->delta_policy = DeltaPolicy{100.0, 0};  // pieces, never a full rewrite
    checkpoint_with_stores_beside(*engine, rng, "beside", 10, h);
    ASSERT_TRUE(mas_checkpoint(*engine));
    expect_episodic_stands_with_semantic(*engine);
  }
  {
    LogCapture capture(module_logger("brain_core::mas"));
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    mas_wait_pending_writes(*engine);
    for (const CapturedLog& r : capture.records()) {
      if (r.message.find("log records after it are replayed") == std::string::npos) continue;
      EXPECT_NE(r.message.find("; 0 log records after it"), std::string::npos) << r.message;
    }
    const MarksAt before = marks_at(c);
    ASSERT_TRUE(mas_checkpoint_if_logged(*engine));
    EXPECT_FALSE(logged(capture.records(), "MAS checkpoint at"));
    EXPECT_EQ(marks_at(c), before);
  }
  expect_snapshot_start_as_whole_log(c, h);
}

// A throw inside the checkpoint's episodic writer (its files in place, their
// mark not yet written) or beside it (as the semantic snapshot starts)
// refuses the checkpoint with one WARN naming the part and what was thrown.
// The process goes on; the marks the checkpoint did not write stand where
// the earlier checkpoint left them, the episodic one too (the files put in
// place hold every record up to its watermark), and the next start uses
// them and loses nothing. (Before, either throw ended the process: the
// writer's thread was joined only at the checkpoint's end, and its own
// throws were not caught.)
TEST(MasCheckpoint, AThrowInsideTheEpisodicWriterOrBesideItRefusesTheCheckpoint) {
  struct Case {
    const char* name;
    MasTestPoint point;
    const char* warned;
    // Which marks the refused checkpoint moves on (the others stand).
    std::function<MarksAt(const MarksAt& earlier, const MarksAt& moved)> expected;
  };
  const std::vector<Case> cases = {
      {"inside the episodic writer", MasTestPoint::kEpisodicSnapshotPlaced, "episodic snapshot failed",
       [](const MarksAt& earlier, const MarksAt& moved) { return MarksAt{earlier.episodic, moved.semantic, moved.maps}; }},
      {"beside it", MasTestPoint::kCheckpointTiersSaving, "semantic snapshot failed",
       [](const MarksAt& earlier, const MarksAt& moved) { return MarksAt{moved.episodic, earlier.semantic, earlier.maps}; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const BrainConfig c = checkpoint_config(dir.path());
    LoggedHistory h;
    std::mt19937 rng(16);
    {
      auto engine = open_written(c);
      ASSERT_TRUE(engine);
      store_random(*engine, rng, "early", 20, h);
      ASSERT_TRUE(mas_checkpoint(*engine));
      const MarksAt earlier = marks_at(c);
      ASSERT_TRUE(earlier.episodic && earlier.semantic && earlier.maps);
      store_random(*engine, rng, "late", 10, h);
      mas_wait_pending_writes(*engine);
      WalPosition end;
      {
        auto log = engine->wal.lock();
        ASSERT_TRUE(wal_sync(**log));
        end = *wal_end_position(**log);
      }
      std::atomic<bool> armed{true};
      engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
        if (point == k.point && armed.exchange(false)) throw std::runtime_error("injected fault");
      };
      LogCapture capture(module_logger("brain_core::mas"));
      const Status checkpoint = mas_checkpoint(*engine);
      engine->test_hook = nullptr;
      EXPECT_FALSE(armed) << "the fault was not reached";
      EXPECT_FALSE(checkpoint);
      std::vector<std::string> warnings;
      for (const CapturedLog& r : capture.records()) {
        if (r.level >= spdlog::level::warn) warnings.push_back(r.message);
      }
      ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
      EXPECT_NE(warnings[0].find(k.warned), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("injected fault"), std::string::npos) << warnings[0];
      EXPECT_EQ(marks_at(c), k.expected(earlier, MarksAt{end, end, end}));
      // The engine serves on.
      store_random(*engine, rng, "after", 5, h);
      mas_wait_pending_writes(*engine);
    }
    const Start from_snapshot = expect_snapshot_start_as_whole_log(c, h);
    EXPECT_TRUE(from_snapshot.used_snapshot);
    EXPECT_FALSE(from_snapshot.refused_snapshot);
    for (const MemoryId& id : h.ids) {
      EXPECT_TRUE(from_snapshot.contents.records.contains(id));
      EXPECT_TRUE(from_snapshot.contents.episodic.contains(id));
      EXPECT_TRUE(from_snapshot.contents.semantic_entries.contains(id));
    }
  }
}

// ---- Delta files: pieces beside the full files, and their damage.

fs::path semantic_delta_path(const BrainConfig& c) { return fs::path(c.semantic_path) / kSemanticStateDelta; }

// A tier's delta file, and whether a start used the tier's snapshot.
struct ChainedTier {
  const char* name;
  std::function<fs::path(const BrainConfig&)> delta;
  bool Start::*used;
};
fs::path entries_delta_path(const BrainConfig& c) { return episodic_dir(c) / "episodic.snap.idx.delta"; }
fs::path graph_delta_path(const BrainConfig& c) { return episodic_dir(c) / "episodic.hnsw.delta"; }
const ChainedTier kChainedTiers[] = {
    {"semantic", semantic_delta_path, &Start::used_semantic},
    {"maps", maps_snapshot_delta_path, &Start::used_maps},
    {"episodic vector index", graph_delta_path, &Start::used_snapshot},
    {"episodic entry list", entries_delta_path, &Start::used_snapshot},
};

// A start ends where the whole log's start `full` ends, the graph a live
// engine's durable writes made aside.
void expect_ends_as_live_engine(const Start& s, const Start& full) {
  EXPECT_EQ(s.first_found, full.first_found);
  expect_same_contents(s.contents, full.contents, CompareGraph::kNo);
}

// A start of the folder `folder` ends where the whole log's start of it
// ends, the latter made in a copy (it removes the marks).
void expect_ends_as_whole_log_start_of(const Start& s, const fs::path& folder, const LoggedHistory& h) {
  TempDir copy;
  fs::copy(folder, copy.path(), fs::copy_options::recursive);
  expect_ends_as_live_engine(s, full_replay(checkpoint_config(copy.path()), h));
}

// A folder whose tiers hold a full file and then a piece for each of three
// checkpoints of a live engine (stores and forgets), and a log tail after
// the last one. The checkpoint lines are kept in `said`.
LoggedHistory chained_folder(const BrainConfig& c, std::vector<CapturedLog>* said = nullptr) {
  LoggedHistory h = write_history(c, 150);
  {
    LogCapture capture(module_logger("brain_core::mas"));
    auto engine = open_written(c);
    EXPECT_TRUE(engine);
    if (!engine) return h;
    engine->delta_policy = DeltaPolicy{100.0, 0};
    std::mt19937 rng(11);
    for (int round = 0; round < 3; ++round) {
      store_random(*engine, rng, "round " + std::to_string(round), 20, h);
      EXPECT_TRUE(mas_forget_default(*engine, h.ids[h.ids.size() - 3], "test"));
      EXPECT_TRUE(mas_forget_default(*engine, h.ids[40 + round], "test"));
      mas_wait_pending_writes(*engine);
      EXPECT_TRUE(mas_checkpoint(*engine));
    }
    if (said != nullptr) *said = capture.records();
    // The log's tail: stores no checkpoint took.
    store_random(*engine, rng, "tail", 15, h);
    mas_wait_pending_writes(*engine);
  }
  return h;
}

// The offsets of the pieces in a delta file.
std::vector<uint64_t> piece_offsets(const fs::path& delta) {
  auto bytes = read_file(delta);
  EXPECT_TRUE(bytes.ok());
  std::vector<uint64_t> out;
  for (uint64_t at = 0; bytes.ok() && at + kDeltaPieceOverhead <= bytes->size();
       at += kDeltaPieceOverhead + load_le64(bytes->data() + at + 44)) {
    out.push_back(at);
  }
  return out;
}

// Changes a piece's header and makes its checksum anew: a piece whose
// header reads, saying something else.
void rewrite_piece_header(const fs::path& delta, size_t piece, const std::function<void(uint8_t*)>& change) {
  auto bytes = read_file(delta);
  ASSERT_TRUE(bytes.ok());
  const std::vector<uint64_t> at = piece_offsets(delta);
  ASSERT_LT(piece, at.size());
  uint8_t* header = bytes->data() + at[piece];
  change(header);
  store_le32(header + 60, crc32(ByteView(header, 60)));
  ASSERT_TRUE(write_file_atomic(delta, *bytes));
}

struct DeltaDamage {
  const char* name;
  std::function<void(const fs::path& delta)> apply;
};

const std::vector<DeltaDamage>& delta_damages() {
  static const std::vector<DeltaDamage> cases = {
      {"the last piece torn", [](const fs::path& d) { fs::resize_file(d, fs::file_size(d) - 10); }},
      {"a middle piece of another full file",
       [](const fs::path& d) { rewrite_piece_header(d, 1, [](uint8_t* h) { h[24] ^= 0x01; }); }},
      {"the last piece past the log's end",
       [](const fs::path& d) {
         rewrite_piece_header(d, piece_offsets(d).size() - 1,
                              [](uint8_t* h) { store_le64(h + 36, load_le64(h + 36) + (uint64_t{1} << 30)); });
       }},
      {"the delta file missing", [](const fs::path& d) { fs::remove(d); }},
  };
  return cases;
}

// Each damage of a tier's delta file ends its chain at the piece before the
// damage, with one warning naming the file: the tier stands there and the
// log replays from there, so the start ends where a whole-log start ends.
// The next checkpoint follows the last piece taken, and a start after it
// reads the chain again without a warning.
TEST(MasCheckpoint, ADamagedPieceEndsTheChainBeforeItAndNothingIsLost) {
  // Every case damages its own copy of one chained folder.
  TempDir chained;
  const LoggedHistory history = chained_folder(checkpoint_config(chained.path()));
  for (const ChainedTier& tier : kChainedTiers) {
    for (const DeltaDamage& d : delta_damages()) {
      SCOPED_TRACE(std::string(tier.name) + ": " + d.name);
      TempDir dir;
      fs::copy(chained.path(), dir.path(), fs::copy_options::recursive);
      const BrainConfig c = checkpoint_config(dir.path());
      LoggedHistory h = history;
      const fs::path delta = tier.delta(c);
      const std::string file = delta.filename().string();
      ASSERT_GE(piece_offsets(delta).size(), 3u);
      d.apply(delta);

      const Start damaged = start_over(c, h);
      EXPECT_TRUE(damaged.*tier.used);
      EXPECT_EQ(warnings_naming(damaged, file), 1u);
      expect_ends_as_whole_log_start_of(damaged, dir.path(), h);
      {
        auto engine = open_written(c);
        ASSERT_TRUE(engine);
        engine->delta_policy = DeltaPolicy{100.0, 0};
        std::mt19937 rng(5);
        store_random(*engine, rng, "after the damage", 10, h);
        mas_wait_pending_writes(*engine);
        ASSERT_TRUE(mas_checkpoint(*engine));
      }
      const Start again = start_over(c, h);
      EXPECT_TRUE(again.*tier.used);
      EXPECT_EQ(warnings_naming(again, file), 0u);
      expect_ends_as_live_engine(again, full_replay(c, h));
    }
  }
}

// Without its mark the semantic state's full file is read alone and its
// pieces lie unused: one warning says so, naming the mark and the delta
// file. The tier stands at the full file's watermark and the log replays
// from there, so the start ends where a whole-log start ends; the next
// checkpoint marks the tier again, and the start after it says nothing.
TEST(MasCheckpoint, AMissingSemanticMarkIsSaidWithThePiecesItLeavesUnused) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h = chained_folder(c);
  ASSERT_GE(piece_offsets(semantic_delta_path(c)).size(), 3u);
  fs::remove(fs::path(c.semantic_path) / kSemanticStateMark);

  const Start unmarked = start_over(c, h);
  EXPECT_TRUE(unmarked.used_semantic);
  EXPECT_EQ(warnings_naming(unmarked, kSemanticStateMark), 1u);
  EXPECT_EQ(warnings_naming(unmarked, std::string(kSemanticStateMark) + " not used (snapshot mark missing); " +
                                          kSemanticStateFile + " is read without its pieces"),
            1u);
  EXPECT_EQ(warnings_naming(unmarked, kSemanticStateDelta), 1u);
  expect_ends_as_whole_log_start_of(unmarked, dir.path(), h);
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
  }
  const Start again = start_over(c, h);
  EXPECT_TRUE(again.used_semantic);
  EXPECT_EQ(warnings_naming(again, kSemanticStateMark), 0u);
  expect_ends_as_live_engine(again, full_replay(c, h));
}

// The lines of /proc/self/maps that name `name`.
size_t mappings_naming(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  size_t n = 0;
  while (std::getline(maps, line)) n += line.find(name) != std::string::npos ? 1 : 0;
  return n;
}

// The semantic state's vectors by id, as floats of their own.
std::map<MemoryId, std::vector<float>> semantic_vectors(MasEngine& engine) {
  auto semantic = engine.semantic.lock();
  const SemanticPersist& state = (*semantic)->state();
  std::map<MemoryId, std::vector<float>> out;
  for (size_t i = 0; i < state.ids.size(); ++i) out[state.ids[i]] = std::vector<float>(state.vectors[i]);
  return out;
}

// Stores `count` memories under `policy` and checkpoints them.
void store_and_checkpoint(MasEngine& engine, DeltaPolicy policy, std::mt19937& rng, const std::string& label,
                          int count, LoggedHistory& h) {
  engine.delta_policy = policy;
  store_random(engine, rng, label, count, h);
  mas_wait_pending_writes(engine);
  ASSERT_TRUE(mas_checkpoint(engine));
}

// How many of `loaded` the semantic state still holds with the same floats.
size_t semantic_vectors_kept(MasEngine& engine, const std::map<MemoryId, std::vector<float>>& loaded) {
  const std::map<MemoryId, std::vector<float>> now = semantic_vectors(engine);
  size_t same = 0;
  for (const auto& [id, floats] : loaded) {
    auto it = now.find(id);
    same += it != now.end() && it->second == floats ? 1 : 0;
  }
  return same;
}

// A start reads the semantic state's vectors where they lie in its full file
// and in its pieces' file, both kept mapped. They outlive a full save that
// replaces the full file and removes the pieces' file, and a piece in a new
// pieces' file after it; once the files are let go of (as the workers do
// when the engine answers) nothing maps them and the vectors are the same.
TEST(MasCheckpoint, VectorsAStartReadInPlaceOutliveTheirFilesWrittenAgainAndLetGoOf) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h = chained_folder(c);
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    mas_wait_pending_writes(*engine);
    const std::map<MemoryId, std::vector<float>> loaded = semantic_vectors(*engine);
    ASSERT_GT(loaded.size(), 100u);
    std::vector<std::shared_ptr<ReadOnlyMapping>> files;
    {
      auto semantic = engine->semantic.lock();
      files = (*semantic)->semantic_take_mapped_files();
      ASSERT_EQ(files.size(), 2u) << "the full file and the pieces' file";
      EXPECT_TRUE((*semantic)->semantic_take_mapped_files().empty()) << "they are handed over once";
      const SemanticPersist& state = (*semantic)->state();
      size_t in_full = 0, in_pieces = 0;
      for (const SharedEmbedding& v : state.vectors) {
        in_full += v.kept_by(files[0]) ? 1 : 0;
        in_pieces += v.kept_by(files[1]) ? 1 : 0;
      }
      EXPECT_GT(in_full, 0u);
      EXPECT_GT(in_pieces, 0u);
    }
    EXPECT_GT(mappings_naming(kSemanticStateFile), 0u);

    // A full save, then a piece in a new pieces' file.
    std::mt19937 rng(5);
    ASSERT_NO_FATAL_FAILURE(store_and_checkpoint(*engine, DeltaPolicy{0.0, 0}, rng, "after the start", 10, h));
    ASSERT_NO_FATAL_FAILURE(store_and_checkpoint(*engine, DeltaPolicy{100.0, 0}, rng, "after the full save", 10, h));
    EXPECT_LT(fs::file_size(semantic_delta_path(c)), files[1]->bytes().size());

    EXPECT_EQ(semantic_vectors_kept(*engine, loaded), loaded.size());
    for (const auto& file : files) ASSERT_TRUE(file->let_go_of_file());
    EXPECT_EQ(mappings_naming(kSemanticStateFile), 0u);
    EXPECT_EQ(semantic_vectors_kept(*engine, loaded), loaded.size());
  }

  // The workers' task: the files of the next start are let go of too, after
  // a checkpoint cut the bytes a crash left past the last marked piece.
  ASSERT_TRUE(fs::exists(semantic_delta_path(c)));
  const uint64_t marked = fs::file_size(semantic_delta_path(c));
  {
    std::ofstream tail(semantic_delta_path(c), std::ios::binary | std::ios::app);
    tail << std::string(3 * 4096, 'z');
  }
  auto engine = open_written(c);
  ASSERT_TRUE(engine);
  const std::map<MemoryId, std::vector<float>> loaded = semantic_vectors(*engine);
  EXPECT_GT(mappings_naming(kSemanticStateFile), 0u);
  std::mt19937 rng(6);
  ASSERT_NO_FATAL_FAILURE(store_and_checkpoint(*engine, DeltaPolicy{100.0, 0}, rng, "after the second start", 5, h));
  EXPECT_LT(fs::file_size(semantic_delta_path(c)), marked + 3 * 4096) << "the unmarked bytes were not cut";
  LogCapture capture(module_logger("brain_core::mas::workers"));
  std::stop_source stop;
  WorkerHandle task = spawn_start_file_release(engine, stop.get_token());
  task.join();
  EXPECT_EQ(mappings_naming(kSemanticStateFile), 0u);
  EXPECT_EQ(mappings_naming(kEpisodicSnapshotGraph), 0u);
  EXPECT_EQ(semantic_vectors_kept(*engine, loaded), loaded.size());
  size_t said = 0, said_episodic = 0;
  for (const CapturedLog& r : capture.records()) {
    said += r.message.find("moved into memory of the process's own") != std::string::npos;
    said_episodic += r.message.starts_with("episodic index: ") && r.message.find("now the maps' buffers") != std::string::npos;
  }
  EXPECT_EQ(said, 1u);
  EXPECT_EQ(said_episodic, 1u);
}

// The memory each held embedding finds first in the episodic store (none
// where it finds nothing), by id.
std::map<MemoryId, std::optional<MemoryId>> episodic_first_found(MasEngine& engine) {
  std::vector<std::pair<MemoryId, std::vector<float>>> vectors;
  {
    auto embeddings = engine.embeddings.lock();
    for (const auto& [id, e] : *embeddings) {
      if (e.size() == kDim) vectors.emplace_back(id, std::vector<float>(e));
    }
  }
  std::map<MemoryId, std::optional<MemoryId>> out;
  auto episodic = engine.episodic.lock();
  for (const auto& [id, v] : vectors) {
    auto hits = episodic_search(*episodic, v, 1);
    EXPECT_TRUE(hits.ok());
    out[id] = hits.ok() && !hits->empty() ? std::optional<MemoryId>(hits->front().memory_id) : std::nullopt;
  }
  return out;
}

// A start from the episodic snapshot answers with the vector index reading
// its floats where they lie in the snapshot's files, the maps' buffers kept
// for the workers. Searches find each memory first by its own vector
// meanwhile, across a checkpoint that writes those files whole again and a
// piece after it; the workers' task then has the index take the maps'
// buffers and copy the rest, a run at a time, and lets the files go: the
// index answers the same. A task stopped before its first run changes
// nothing and keeps the files; the buffers are handed over once.
TEST(MasCheckpoint, EpisodicVectorsAStartReadInPlaceTakeTheMapsBuffersOnceTheWorkersRun) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h = chained_folder(c);
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "run to its end");
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    mas_wait_pending_writes(*engine);
    {
      std::lock_guard<std::mutex> hold(engine->start_vectors_mutex);
      ASSERT_TRUE(engine->start_vectors.has_value());
    }
    EXPECT_GT(mappings_naming(kEpisodicSnapshotGraph), 0u);
    const auto started = episodic_first_found(*engine);
    ASSERT_GT(started.size(), 100u);
    for (const auto& [id, found] : started) EXPECT_EQ(found, std::optional<MemoryId>(id));

    std::mt19937 rng(stopped ? 8 : 7);
    ASSERT_NO_FATAL_FAILURE(store_and_checkpoint(*engine, DeltaPolicy{0.0, 0}, rng, "whole again", 10, h));
    ASSERT_NO_FATAL_FAILURE(store_and_checkpoint(*engine, DeltaPolicy{100.0, 0}, rng, "a piece", 10, h));
    const auto before = episodic_first_found(*engine);
    EXPECT_EQ(before.size(), started.size() + 20);
    for (const auto& [id, found] : before) EXPECT_EQ(found, std::optional<MemoryId>(id));

    const size_t elements = engine->episodic.lock()->entry_count();
    const StartVectorsShared shared = mas_share_start_vectors(*engine, [&] { return stopped; });
    if (stopped) {
      EXPECT_FALSE(shared.done);
      EXPECT_EQ(shared.elements, 0u);
      EXPECT_GT(mappings_naming(kEpisodicSnapshotGraph), 0u);
    } else {
      EXPECT_TRUE(shared.done);
      EXPECT_GE(shared.elements, elements);
      EXPECT_GE(shared.shared, started.size());
      EXPECT_EQ(mappings_naming(kEpisodicSnapshotGraph), 0u);
    }
    EXPECT_EQ(episodic_first_found(*engine), before);
    const StartVectorsShared again = mas_share_start_vectors(*engine);
    EXPECT_FALSE(again.done);
    EXPECT_EQ(again.elements, 0u);
  }
}

// Steps that each add a piece onto a long chain: new memories, a new
// version of a memory stored or updated pieces before (so a piece reads
// records from the whole snapshot and from earlier pieces), a forget of
// one, a near-duplicate of the same note each time, and now and then a
// store with an idempotency key (named in `keys`).
template <class Step, class Keyed>
std::vector<Step> many_piece_steps(int count, const Keyed& keyed, std::vector<std::string>& keys) {
  auto heads = std::make_shared<std::vector<MemoryId>>();  // the memories neither forgotten nor replaced
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    if (i % 4 == 1) keys.push_back("key-" + std::to_string(i));
    const std::string key = i % 4 == 1 ? keys.back() : std::string();
    steps.push_back([heads, i, key, keyed](MasEngine& e, std::vector<MemoryId>& ids) {
      const size_t before = ids.size();
      store_numbered(e, i == 0 ? std::string("the base") : "piece " + std::to_string(i), i == 0 ? 30 : 3, ids);
      heads->insert(heads->end(), ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end());
      if (i > 0) {
        MemoryId& replaced = (*heads)[static_cast<size_t>(i * 7) % heads->size()];
        replaced = update_text(e, replaced, "rewritten in piece " + std::to_string(i));
        ids.push_back(replaced);
      }
      if (i % 3 == 2) {
        const size_t at = static_cast<size_t>(i * 5) % heads->size();
        ASSERT_TRUE(mas_forget_default(e, (*heads)[at], "test"));
        heads->erase(heads->begin() + static_cast<std::ptrdiff_t>(at));
      }
      auto note = mas_store_allow_duplicates(e, input("a recurring note about the weather on the hill",
                                                      {0, 1, 0, float(i), 0, 0, 0, 1}));
      ASSERT_TRUE(note);
      ids.push_back(*note);
      if (!key.empty()) {
        auto id = mas_store(e, keyed(key));
        ASSERT_TRUE(id);
        ids.push_back(*id);
      }
    });
  }
  return steps;
}

// The maps a start takes from the whole snapshot and its pieces are the maps
// a whole fold at the same watermark gives, and the maps a replay of the
// whole log gives, field by field: for stores, updates (each superseding the
// version before), forgets, keys, with a checkpoint after each step; also
// over a long chain whose pieces each read the records they need by id,
// across a restart (after which the chain is read whole once).
TEST(MasCheckpoint, TheMapsFromPiecesAreTheMapsOfAWholeFoldAndOfTheWholeLog) {
  using Step = std::function<void(MasEngine&, std::vector<MemoryId>&)>;
  auto keyed = [](const std::string& key) {
    MemoryInput in = input("a memory stored with " + key, {0, 0, 1, 0, 0, 0, 0, 1});
    in.idempotency_key = key;
    return in;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> keys;  // stored with an idempotency key
    size_t restart_after = 0;       // steps before the engine is opened again (0: never)
  };
  std::vector<std::string> long_chain_keys;
  std::vector<Step> long_chain = many_piece_steps<Step>(24, keyed, long_chain_keys);
  const std::vector<Case> cases = {
      {"stores, updates and supersedes",
       {[](MasEngine& e, std::vector<MemoryId>& ids) { store_numbered(e, "first", 20, ids); },
        [](MasEngine& e, std::vector<MemoryId>& ids) {
          ids.push_back(update_text(e, ids[3], "first 3 rewritten"));
          ids.push_back(update_text(e, ids[4], "first 4 rewritten"));
          store_numbered(e, "second", 10, ids);
        },
        // A version of a version, and an update of a memory of this step.
        [](MasEngine& e, std::vector<MemoryId>& ids) {
          store_numbered(e, "third step", 5, ids);
          const MemoryId stored = ids.back();
          ids.push_back(update_text(e, ids[20], "first 3 rewritten twice"));
          ids.push_back(update_text(e, stored, "third step rewritten"));
        }},
       {}},
      {"forgets and keys",
       {[&](MasEngine& e, std::vector<MemoryId>& ids) {
          store_numbered(e, "first", 20, ids);
          auto id = mas_store(e, keyed("key-1"));
          ASSERT_TRUE(id);
          ids.push_back(*id);
        },
        [&](MasEngine& e, std::vector<MemoryId>& ids) {
          ASSERT_TRUE(mas_forget_default(e, ids[2], "test"));
          ASSERT_TRUE(mas_forget_default(e, ids[5], "test"));
          auto id = mas_store(e, keyed("key-2"));
          ASSERT_TRUE(id);
          ids.push_back(*id);
        },
        [](MasEngine& e, std::vector<MemoryId>& ids) {
          store_numbered(e, "after forgets", 5, ids);
          ASSERT_TRUE(mas_forget_default(e, ids.back(), "test"));
          ASSERT_TRUE(mas_forget_default(e, ids[6], "test"));
          ids.push_back(update_text(e, ids[7], "first 7 rewritten"));
        }},
       {"key-1", "key-2"}},
      {"a long chain across a restart", long_chain, long_chain_keys, 12},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const BrainConfig c = checkpoint_config(dir.path());
    LoggedHistory h;
    size_t by_id = 0;
    bool restarted = false;
    for (size_t done = 0; done < k.steps.size();) {
      LogCapture capture(module_logger("brain_core::mas"));
      auto engine = open_written(c);
      ASSERT_TRUE(engine);
      engine->delta_policy = DeltaPolicy{100.0, 0};
      for (; done < k.steps.size(); ++done) {
        if (done == k.restart_after && done != 0 && !restarted) {
          restarted = true;
          break;
        }
        k.steps[done](*engine, h.ids);
        mas_wait_pending_writes(*engine);
        ASSERT_TRUE(mas_checkpoint(*engine));
      }
      for (const CapturedLog& r : capture.records()) by_id += r.message.find("records read by id") != std::string::npos;
    }
    // Every piece folded onto records read by id but the first after a
    // restart (the first checkpoint wrote the whole snapshot).
    EXPECT_EQ(by_id, k.steps.size() - (restarted ? 2 : 1));
    for (int q = 0; q < 8; ++q) h.queries.push_back({float(q), 1, 5, 0, 0, 0, 0, 1});
    ASSERT_GE(piece_offsets(maps_snapshot_delta_path(c)).size(), k.steps.size() - 1);

    const Start from_pieces = start_over(c, h);
    EXPECT_TRUE(from_pieces.used_maps);
    // The same folder with its pieces folded into a whole snapshot at the
    // same watermark (nothing was logged since).
    TempDir copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    const BrainConfig whole_c = checkpoint_config(copy.path());
    {
      auto engine = open_written(whole_c);
      ASSERT_TRUE(engine);
      engine->delta_policy = DeltaPolicy{0.0, 0};
      ASSERT_TRUE(mas_checkpoint(*engine));
      // The keys stored in the whole snapshot and in a piece are known again.
      for (const std::string& key : k.keys) {
        auto again = mas_store(*engine, keyed(key));
        ASSERT_TRUE(again);
        EXPECT_NE(std::find(h.ids.begin(), h.ids.end(), *again), h.ids.end()) << key;
      }
    }
    EXPECT_FALSE(fs::exists(maps_snapshot_delta_path(whole_c)));
    const Start from_whole = start_over(whole_c, h);
    EXPECT_TRUE(from_whole.used_maps);
    const Start full = full_replay(c, h);
    for (const Start* s : {&from_pieces, &from_whole}) {
      EXPECT_EQ(s->contents.records, full.contents.records);
      EXPECT_EQ(s->contents.contents, full.contents.contents);
      EXPECT_EQ(s->contents.embeddings, full.contents.embeddings);
      EXPECT_EQ(s->contents.near_duplicates, full.contents.near_duplicates);
    }
  }
}

// A maps piece reads the records it needs by id, through an index of the
// chain kept since the last checkpoint. When the whole snapshot changed
// under it (here: its records overwritten in place, its length kept), a
// record that does not read back is said once, the chain is read whole and
// checked (and refused), the log is folded whole, and the checkpoint
// succeeds; a start then ends where a whole-log start ends.
TEST(MasCheckpoint, AMapsRecordThatDoesNotReadBackSendsThePieceToTheWholeChain) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    engine->delta_policy = DeltaPolicy{100.0, 0};
    store_numbered(*engine, "first", 20, h.ids);
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
    store_numbered(*engine, "second", 5, h.ids);
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
    {
      // The first records of the whole snapshot, garbled where they lie.
      auto bytes = read_file(maps_snapshot_path(c));
      ASSERT_TRUE(bytes.ok());
      const size_t records_at = 8 + 4 + 16 + 24 + 8;
      ASSERT_GT(bytes->size(), records_at + 20 * 64);
      std::fill(bytes->begin() + records_at, bytes->begin() + records_at + 20 * 64, uint8_t{0xA5});
      auto file = File::open(maps_snapshot_path(c), O_WRONLY);
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->pwrite_all(0, *bytes));
    }
    for (size_t i = 0; i < 20; ++i) h.ids.push_back(update_text(*engine, h.ids[i], "first rewritten"));
    mas_wait_pending_writes(*engine);
    LogCapture capture(module_logger("brain_core::mas"));
    ASSERT_TRUE(mas_checkpoint(*engine));
    const std::vector<CapturedLog> said = capture.records();
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const CapturedLog& r) {
                              return r.level == spdlog::level::warn &&
                                     r.message.find("does not read back") != std::string::npos &&
                                     r.message.find("read whole") != std::string::npos;
                            }),
              1);
    EXPECT_TRUE(logged(said, "the whole log is folded", spdlog::level::warn));
  }
  for (int q = 0; q < 8; ++q) h.queries.push_back({float(q), 1, 5, 0, 0, 0, 0, 1});
  const Start again = start_over(c, h);
  EXPECT_TRUE(again.used_maps);
  // The maps and the tiers; the graph is not the maps snapshot's.
  expect_same_contents(again.contents, full_replay(c, h).contents, CompareGraph::kNo);
}

// Checkpoints add pieces that cost what changed, a full file comes back when
// the policy asks for it, and a start from the chain ends where a whole-log
// start ends.
TEST(MasCheckpoint, CheckpointsWritePiecesThatCostWhatChanged) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  std::vector<CapturedLog> said;
  const LoggedHistory h = chained_folder(c, &said);
  std::vector<std::string> lines;
  for (const CapturedLog& r : said) {
    if (r.message.find("MAS checkpoint at") != std::string::npos) lines.push_back(r.message);
  }
  // The start-up's own checkpoint (after its whole-log refill), then one
  // per round.
  ASSERT_EQ(lines.size(), 4u);
  lines.erase(lines.begin());
  const uint64_t full_size = fs::file_size(semantic_state_path(c));
  const uint64_t episodic_full_size =
      fs::file_size(episodic_dir(c) / "episodic.hnsw") + fs::file_size(episodic_dir(c) / "episodic.snap.idx");
  for (const std::string& line : lines) {
    // Twenty stores and two forgets: far less than the whole state.
    const size_t at = line.find("semantic ");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.find("semantic full"), std::string::npos) << line;
    EXPECT_LT(std::stoull(line.substr(at + 9)), full_size / 3) << line;
    // The new elements and the link lists they changed (in a graph this
    // small, most of its lists), not the files again.
    const size_t episodic_at = line.find("episodic ", line.find("written: "));
    ASSERT_NE(episodic_at, std::string::npos) << line;
    EXPECT_EQ(line.find("episodic full"), std::string::npos) << line;
    EXPECT_LT(std::stoull(line.substr(episodic_at + 9)), episodic_full_size) << line;
  }
  const Start from_chain = start_over(c, h);
  EXPECT_TRUE(from_chain.used_semantic);
  EXPECT_EQ(warnings_naming(from_chain, kSemanticStateDelta), 0u);

  // A policy that finds the pieces large enough writes the full file again
  // and drops them.
  {
    LogCapture capture(module_logger("brain_core::mas"));
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    engine->delta_policy = DeltaPolicy{0.01, 0};
    ASSERT_TRUE(mas_checkpoint(*engine));
    EXPECT_TRUE(logged(capture.records(), "semantic full "));
  }
  EXPECT_FALSE(fs::exists(semantic_delta_path(c)));
  const Start from_full = start_over(c, h);
  EXPECT_TRUE(from_full.used_semantic);
  const Start full = full_replay(c, h);
  expect_ends_as_live_engine(from_chain, full);
  expect_ends_as_live_engine(from_full, full);
}

// A start from the folder's maps snapshot and its pieces takes them and holds
// the records, contents and embeddings a whole-log start holds. The history
// goes without its queries: a start searches both tiers for each query, and
// nothing here compares the answers.
void expect_maps_start_as_whole_log(const BrainConfig& c, LoggedHistory h) {
  h.queries.clear();
  const Start s = start_over(c, h);
  EXPECT_TRUE(s.used_maps);
  EXPECT_FALSE(s.refused_maps);
  const Start full = full_replay(c, h);
  EXPECT_EQ(s.contents.records, full.contents.records);
  EXPECT_EQ(s.contents.contents, full.contents.contents);
  EXPECT_EQ(s.contents.embeddings, full.contents.embeddings);
}

// Stores ten memories of low importance, checkpoints, and prunes them from
// the semantic state (which logs nothing).
void checkpoint_weak_memories_then_prune(MasEngine& engine, LoggedHistory& h) {
  for (int i = 0; i < 10; ++i) {
    MemoryInput in = input("a weak memory " + std::to_string(i), {float(i), 2, 3, 0, 0, 0, 0, 1});
    in.importance = 0.1f;
    auto id = mas_store_allow_duplicates(engine, std::move(in));
    ASSERT_TRUE(id);
    h.ids.push_back(*id);
  }
  mas_wait_pending_writes(engine);
  ASSERT_TRUE(mas_checkpoint(engine));
  EXPECT_GE((*engine.semantic.lock())->semantic_prune_weak(std::numeric_limits<int64_t>::max()), 10u);
}

// The engine over `c`'s written history, its checkpoints adding pieces, once
// ten weak memories were checkpointed and pruned from the semantic state.
std::shared_ptr<MasEngine> open_with_a_prune(const BrainConfig& c, LoggedHistory& h) {
  auto engine = open_written(c);
  if (!engine) return engine;
  engine->delta_policy = DeltaPolicy{100.0, 0};
  checkpoint_weak_memories_then_prune(*engine, h);
  return engine;
}

// A checkpoint refused after the semantic state's save: the maps' delta file's
// name is taken by a folder while it runs, so the maps piece's append fails.
void checkpoint_refused_at_the_maps(MasEngine& engine, const BrainConfig& c, const fs::path& dir) {
  const fs::path blocked = maps_snapshot_delta_path(c);
  const fs::path away = dir / "set-aside";
  ASSERT_TRUE(fs::exists(blocked));
  fs::rename(blocked, away);
  fs::create_directory(blocked);
  {
    LogCapture capture(module_logger("brain_core::mas"));
    EXPECT_FALSE(mas_checkpoint(engine));
    EXPECT_TRUE(logged(capture.records(), "maps snapshot failed", spdlog::level::warn));
  }
  fs::remove(blocked);
  fs::rename(away, blocked);
}

// A prune takes vectors out of the semantic state with no log record, while
// the maps snapshot (whole, or a piece) may name them there: the next piece
// carries their floats, so a start still takes every embedding of the maps.
TEST(MasCheckpoint, AVectorPrunedFromTheSemanticStateIsCopiedIntoTheNextMapsPiece) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h = write_history(c, 100);
  {
    auto engine = open_with_a_prune(c, h);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
  }
  ASSERT_GE(piece_offsets(maps_snapshot_delta_path(c)).size(), 2u);
  expect_maps_start_as_whole_log(c, h);
}

// A checkpoint refused after the semantic state's save (its maps piece
// cannot be written) took with it the vectors that left the state since the
// last checkpoint (a prune, which logs nothing), and the names carried from
// the last one: the next checkpoint writes the maps whole, so they name
// those vectors no more, and a start uses the maps snapshot. (Before, the
// next piece still named them; the start refused the maps snapshot and
// replayed the whole log.)
TEST(MasCheckpoint, AfterACheckpointRefusedPastTheSemanticSaveTheMapsAreWrittenWhole) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h = write_history(c, 100);
  {
    auto engine = open_with_a_prune(c, h);
    ASSERT_TRUE(engine);
    checkpoint_refused_at_the_maps(*engine, c, dir.path());
    std::mt19937 rng(9);
    store_random(*engine, rng, "after the refusal", 5, h);
    LogCapture capture(module_logger("brain_core::mas"));
    ASSERT_TRUE(mas_checkpoint(*engine));
    EXPECT_TRUE(logged(capture.records(), "maps full "));
  }
  expect_maps_start_as_whole_log(c, h);
}

// The same refusal, then the process ends before any later checkpoint (as a
// crash between the semantic save and the maps' mark would leave it): the
// maps on disk name vectors that the semantic state saved after them no
// longer holds (pruned), and whose records lie before where a start reads
// the log. The start reads those records alone and uses the maps snapshot,
// rather than replaying the whole log into the maps; it holds what the
// whole log's replay holds.
TEST(MasCheckpoint, AStartAfterACrashPastAPrunedSemanticSaveReadsOnlyThePrunedRecords) {
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("log words")}) {
    SCOPED_TRACE(key ? "sealed log" : "plain log");
    TempDir dir;
    BrainConfig c = checkpoint_config(dir.path());
    c.wal_key = key;
    c.wal_encrypt_at_rest = key.has_value();
    LoggedHistory h = write_history(c, 100);
    {
      auto engine = open_with_a_prune(c, h);
      ASSERT_TRUE(engine);
      std::mt19937 rng(11);
      store_random(*engine, rng, "past the maps", 5, h);
      mas_wait_pending_writes(*engine);
      checkpoint_refused_at_the_maps(*engine, c, dir.path());
    }
    const Start s = start_over(c, h);
    EXPECT_TRUE(s.used_maps);
    EXPECT_FALSE(s.refused_maps);
    EXPECT_TRUE(logged(s.said, "embeddings the maps snapshot names in semantic_state.bin, which no longer holds them"));
    const Start full = full_replay(c, h);
    EXPECT_EQ(s.contents.records, full.contents.records);
    EXPECT_EQ(s.contents.contents, full.contents.contents);
    EXPECT_EQ(s.contents.embeddings, full.contents.embeddings);
  }
}

// The bytes a checkpoint line gives for `tier` ("<tier> <n> B" or "<tier>
// full <n> B"), and whether it was a full write.
struct TierWritten {
  uint64_t bytes = 0;
  bool full = false;
};
TierWritten tier_written(const std::string& line, const std::string& tier) {
  TierWritten out;
  size_t at = line.find(", " + tier + " ");
  if (at == std::string::npos) return out;
  at += tier.size() + 3;
  if (line.compare(at, 5, "full ") == 0) {
    out.full = true;
    at += 5;
  }
  out.bytes = std::stoull(line.substr(at));
  return out;
}

// Memories stored in bulk, as the service's bulk path stores them, one
// batch for each checkpoint, before it or while it reads its watermark (as a
// loaded service's stores go on beside its checkpoints; such a batch reaches
// the semantic state that checkpoint saves, but the maps of the next one): a
// maps piece names each vector the semantic state holds, as the whole
// snapshot does, so a memory costs a piece about what it costs the whole
// snapshot, not its floats; and a start from the pieces still holds the maps
// of the whole log, also when consolidation pruned such a vector from the
// semantic state before the next checkpoint (its piece then carries the
// floats).
TEST(MasCheckpoint, AMapsPieceNamesTheVectorsOfBulkStoresAsTheWholeSnapshotDoes) {
  // A memory's floats (1 KiB) dwarf the rest of its maps entry.
  constexpr size_t kWide = 256;
  constexpr int kBatch = 300;
  struct Case {
    const char* name;
    bool beside;  // each batch stored while a checkpoint reads its watermark
    bool prune;   // the weak third of the semantic state pruned before each piece
  };
  const Case cases[] = {
      {"each batch stored before its checkpoint", false, false},
      {"each batch stored while a checkpoint reads its watermark", true, false},
      {"stored while a checkpoint reads its watermark, pruned before the next", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    BrainConfig c = checkpoint_config(dir.path());
    c.embedding_dim = kWide;
    LoggedHistory h;
    std::vector<std::string> lines;
    {
      LogCapture capture(module_logger("brain_core::mas"));
      auto engine = open_written(c);
      ASSERT_TRUE(engine);
      std::mt19937 rng(5);
      std::normal_distribution<float> normal;
      int round = 0;
      auto store_batch = [&] {
        std::vector<MemoryInput> inputs;
        for (int i = 0; i < kBatch; ++i) {
          std::vector<float> v(kWide);
          for (float& x : v) x = normal(rng);
          inputs.push_back(input_for(fmt::format("round {} note {} on topic {}", round, i, rng() % 1000),
                                     "u" + std::to_string(i % 10), std::move(v)));
          if (i % 3 == 0) inputs.back().importance = 0.1f;
        }
        ++round;
        for (auto& r : mas_store_many(*engine, std::move(inputs), /*allow_duplicates=*/false)) {
          ASSERT_TRUE(r) << r.error();
          h.ids.push_back(*r);
        }
      };
      if (k.beside) {
        // Logged past the watermark the checkpoint has just read, on a
        // thread of its own, and reaching the tiers before they are saved.
        engine->test_hook = [&](MasTestPoint at, const MemoryId&) {
          if (at == MasTestPoint::kCheckpointWatermarkRead) std::async(std::launch::async, store_batch).get();
        };
      }
      store_batch();
      for (int checkpoint = 0; checkpoint < 3; ++checkpoint) {
        if (checkpoint > 0 && !k.beside) store_batch();
        if (checkpoint > 0 && k.prune) {
          mas_wait_pending_writes(*engine);
          EXPECT_GE((*engine->semantic.lock())->semantic_prune_weak(std::numeric_limits<int64_t>::max()),
                    size_t{kBatch / 3});
        }
        mas_wait_pending_writes(*engine);
        // The first checkpoint writes the whole snapshot, the others pieces.
        engine->delta_policy = checkpoint == 0 ? DeltaPolicy{0.0, 0} : DeltaPolicy{100.0, 0};
        ASSERT_TRUE(mas_checkpoint(*engine));
      }
      engine->test_hook = nullptr;
      mas_wait_pending_writes(*engine);
      for (const CapturedLog& r : capture.records()) {
        if (r.message.find("MAS checkpoint at") != std::string::npos) lines.push_back(r.message);
      }
    }
    ASSERT_GE(lines.size(), 3u);
    lines.erase(lines.begin(), lines.end() - 3);
    const TierWritten full = tier_written(lines[0], "maps");
    ASSERT_TRUE(full.full) << lines[0];
    const double full_per_memory = double(full.bytes) / kBatch;
    EXPECT_LT(full_per_memory, kWide * sizeof(float) / 2.0) << lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
      const TierWritten piece = tier_written(lines[i], "maps");
      EXPECT_FALSE(piece.full) << lines[i];
      if (!k.prune) EXPECT_LT(double(piece.bytes) / kBatch, 1.5 * full_per_memory) << lines[i];
    }
    ASSERT_EQ(piece_offsets(maps_snapshot_delta_path(c)).size(), 2u);

    expect_maps_start_as_whole_log(c, h);
  }
}

// A full save of the store's own after the pieces (a compaction's) holds
// all they held: a start reads it alone, quietly, and loses nothing.
TEST(MasCheckpoint, AWholeSaveAfterThePiecesIsReadAloneWithoutAWarning) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  const LoggedHistory h = chained_folder(c);
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    ASSERT_TRUE((*engine->semantic.lock())->semantic_compact());
  }
  const Start s = start_over(c, h);
  EXPECT_TRUE(s.used_semantic);
  EXPECT_FALSE(s.refused_semantic);
  EXPECT_EQ(warnings_naming(s, kSemanticStateFile), 0u);
  EXPECT_EQ(warnings_naming(s, kSemanticStateMark), 0u);
  expect_ends_as_live_engine(s, full_replay(c, h));
}

// A piece that cannot be written refuses the checkpoint and leaves the
// earlier files as they were; the next checkpoint writes the full file.
TEST(MasCheckpoint, APieceThatCannotBeWrittenIsFollowedByAFullFile) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h = write_history(c, 150);
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    engine->delta_policy = DeltaPolicy{100.0, 0};
    std::mt19937 rng(3);
    store_random(*engine, rng, "first", 10, h);
    ASSERT_TRUE(mas_checkpoint(*engine));
    // The delta file's name taken by a folder: the append fails.
    fs::remove(semantic_delta_path(c));
    fs::create_directory(semantic_delta_path(c));
    store_random(*engine, rng, "second", 10, h);
    EXPECT_FALSE(mas_checkpoint(*engine));
    fs::remove(semantic_delta_path(c));
    store_random(*engine, rng, "third", 10, h);
    LogCapture capture(module_logger("brain_core::mas"));
    ASSERT_TRUE(mas_checkpoint(*engine));
    EXPECT_TRUE(logged(capture.records(), "semantic full "));
  }
  expect_snapshot_start_as_whole_log(c, h);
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
    // A full file at the first checkpoint, pieces beside it at the next.
    if (i == 150) (*engine)->delta_policy = DeltaPolicy{100.0, 0};
    if ((i == 150 || i == 250 || i == 350) && !mas_checkpoint(**engine)) std::_Exit(2);
  }
}

// Every acknowledged store ("<id> <text>") is in the maps (record and
// text), in the episodic store (entry and vector) and in the semantic store
// (entry and content), and the semantic store holds each memory once.
void expect_acks_held(MasEngine& engine, const std::vector<std::string>& acks) {
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  auto episodic = engine.episodic.lock();
  auto semantic = engine.semantic.lock();
  for (const std::string& ack : acks) {
    auto id = MemoryId::parse(ack.substr(0, ack.find(' ')));
    ASSERT_TRUE(id) << ack;
    EXPECT_EQ(records->count(*id), 1u) << ack;
    const std::string text = ack.substr(ack.find(' ') + 1);
    auto held_text = contents->find(*id);
    ASSERT_NE(held_text, contents->end()) << ack;
    EXPECT_EQ(std::string(held_text->second.begin(), held_text->second.end()), text);
    EXPECT_TRUE(episodic->contains(*id)) << ack;
    EXPECT_TRUE(episodic->vector_index().contains(episodic_key(*id))) << ack;
    EXPECT_TRUE((*semantic)->contains(*id)) << ack;
    auto content = (*semantic)->semantic_read_payload(*id);
    ASSERT_TRUE(content.ok()) << ack;
    EXPECT_EQ(*content, std::optional<Bytes>(Bytes(text.begin(), text.end()))) << ack;
  }
  // Every memory once.
  const std::vector<MemoryId>& held = (*semantic)->state().ids;
  EXPECT_EQ(std::set<MemoryId>(held.begin(), held.end()).size(), held.size());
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
  bool used = false, used_maps = false, used_semantic = false, used_words = false;
  std::shared_ptr<MasEngine> engine;
  {
    LogCapture capture(module_logger("brain_core::mas"));
    engine = open_written(checkpoint_config(dir.path()));
    used = logged(capture.records(), "episodic snapshot at");
    used_maps = logged(capture.records(), "start-up: maps snapshot at");
    used_semantic = logged(capture.records(), "semantic snapshot at");
    used_words = logged(capture.records(), "read from brain.words.snap");
  }
  ASSERT_TRUE(engine);
  EXPECT_TRUE(used);
  EXPECT_TRUE(used_maps);
  EXPECT_TRUE(used_semantic);
  expect_acks_held(*engine, acks);
  EXPECT_TRUE(used_words);
  // Found by every word of its text.
  engine->words.read([&](const WordIndex& words) {
    for (const std::string& ack : acks) {
      auto id = MemoryId::parse(ack.substr(0, ack.find(' ')));
      ASSERT_TRUE(id) << ack;
      const std::vector<std::string> stems = recall_word_stems(ack.substr(ack.find(' ') + 1));
      const std::optional<IndexedWords> entry = words.entry(*id, words.stem_numbers(stems));
      ASSERT_TRUE(entry) << ack;
      EXPECT_EQ(entry->held, stems.size()) << ack;
    }
  });
}

// A start over a crash test's folder: it uses the episodic snapshot (no
// warning refuses it), and every acknowledged store ("<id> <text>") is in
// the records and in the episodic store, entry and vector. The engine, its
// pending writes done, for further checks.
std::shared_ptr<MasEngine> expect_snapshot_start_finds(const BrainConfig& c, const std::vector<std::string>& acks) {
  bool used = false, refused = false;
  std::shared_ptr<MasEngine> engine;
  {
    LogCapture capture(module_logger("brain_core::mas"));
    engine = open_written(c);
    used = logged(capture.records(), "episodic snapshot at");
    refused = logged(capture.records(), "episodic snapshot not used");
  }
  EXPECT_TRUE(engine);
  if (!engine) return engine;
  EXPECT_TRUE(used);
  EXPECT_FALSE(refused);
  mas_wait_pending_writes(*engine);
  auto records = engine->records.lock();
  auto episodic = engine->episodic.lock();
  for (const std::string& ack : acks) {
    auto id = MemoryId::parse(ack.substr(0, ack.find(' ')));
    EXPECT_TRUE(id) << ack;
    if (!id) continue;
    EXPECT_EQ(records->count(*id), 1u) << ack;
    EXPECT_TRUE(episodic->contains(*id)) << ack;
    EXPECT_TRUE(episodic->vector_index().contains(episodic_key(*id))) << ack;
  }
  return engine;
}

// Stores, checkpoints, stores more, then stops its next checkpoint once the
// episodic files are in place and before their mark is written.
TEST(MasCheckpointCrash, DISABLED_StopsBetweenTheSnapshotFilesAndTheirMark) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto engine = mas_new(checkpoint_config(dir));
  if (!engine) std::_Exit(2);
  for (int i = 0; i < 100; ++i) {
    const std::string text = "placed " + std::to_string(i);
    auto id = mas_store_allow_duplicates(**engine, input(text, {float(i), 1, float(i % 5), 0, 2, 0, 0, 1}));
    if (!id) std::_Exit(2);
    child_ack(id->to_string() + " " + text);
    if (i == 59 && !mas_checkpoint(**engine)) std::_Exit(2);
  }
  (*engine)->test_hook = [](MasTestPoint point, const MemoryId&) {
    if (point != MasTestPoint::kEpisodicSnapshotPlaced) return;
    child_ack(kFilesPlaced);
    for (;;) ::pause();
  };
  (void)mas_checkpoint(**engine);
  std::_Exit(2);
}

// Killed between a checkpoint's episodic renames and its mark: the mark
// written before the renames names the files they replaced and the new
// ones, at the earlier watermark, so the start uses the snapshot and
// replays the longer tail instead of refilling the store from the whole
// log, and every acknowledged store is found. (Before, the mark still named
// the replaced files, the snapshot was refused and the store refilled.)
TEST(MasCheckpointCrash, AKillBetweenTheSnapshotFilesAndTheirMarkCostsNoRefill) {
  TempDir dir;
  ChildProcess child("MasCheckpointCrash.DISABLED_StopsBetweenTheSnapshotFilesAndTheirMark", dir.path().string());
  ASSERT_TRUE(child.wait_for_acks(101));
  child.kill_and_wait();
  std::vector<std::string> acks = child.acks();
  ASSERT_EQ(acks.back(), kFilesPlaced);
  acks.pop_back();
  auto engine = expect_snapshot_start_finds(checkpoint_config(dir.path()), acks);
  ASSERT_TRUE(engine);
  {
    auto semantic = engine->semantic.lock();
    for (const std::string& ack : acks) {
      EXPECT_TRUE((*semantic)->contains(*MemoryId::parse(ack.substr(0, ack.find(' '))))) << ack;
    }
  }
  // Taken after the semantic lock is let go: the episodic lock ranks below it.
  EXPECT_EQ(engine->episodic.lock()->entry_count(), acks.size());
}

// write_history draws the same vectors at each call, so the memories of its
// later calls tie with earlier ones: starts are compared by what they hold
// and by the share of answers they have in common (expect_ends_as).
TEST(MasEpisodicChain, PiecesStartAsTheWholeLogAndARewriteLeavesTheLiveStoresFiles) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h = write_history(c, 200);
  (void)start_over(c, h);
  // The first snapshot is written whole, with a mark of the first layout.
  ASSERT_EQ(load_le32(file_bytes(mark_path(c)).data() + 4), 1u);
  const uint64_t full_bytes = fs::file_size(episodic_dir(c) / "episodic.hnsw");
  h = joined(h, write_history(c, 60));
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    engine->delta_policy = DeltaPolicy{1000.0, 0};
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
    EXPECT_GT(fs::file_size(graph_delta_path(c)), 0u);
    EXPECT_GT(fs::file_size(entries_delta_path(c)), 0u);
    EXPECT_EQ(fs::file_size(episodic_dir(c) / "episodic.hnsw"), full_bytes) << "the full file is not rewritten";
    auto mark = read_snapshot_mark(mark_path(c));
    ASSERT_TRUE(mark.ok());
    EXPECT_EQ(mark->deltas.size(), 2u);
  }
  h = joined(h, write_history(c, 40));
  const Start with_pieces = start_over(c, h);
  EXPECT_TRUE(with_pieces.used_snapshot);
  EXPECT_FALSE(with_pieces.refused_snapshot);
  EXPECT_EQ(warnings_naming(with_pieces, "episodic"), 0u);
  // The start wrote no whole file the chains cover: the live entry list is
  // the full one the pieces apply to, in step with the full vector index.
  EXPECT_EQ(file_bytes(episodic_dir(c) / "episodic.idx"), file_bytes(episodic_dir(c) / "episodic.snap.idx"));

  // A checkpoint whose pieces make a rewrite due: the full files are then
  // the live store's own, byte for byte, and the chains are gone.
  h = joined(h, write_history(c, 30));
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    engine->delta_policy = DeltaPolicy{0.01, 0};
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
    auto episodic = engine->episodic.lock();
    const fs::path reference = dir.path() / "reference.hnsw";
    ASSERT_TRUE(episodic->vector_index().save(reference));
    EXPECT_TRUE(file_bytes(episodic_dir(c) / "episodic.hnsw") == file_bytes(reference));
    EXPECT_EQ(file_bytes(episodic_dir(c) / "episodic.snap.idx"), encode_episodic_index(episodic->entries()));
    EXPECT_FALSE(fs::exists(graph_delta_path(c)));
    EXPECT_FALSE(fs::exists(entries_delta_path(c)));
    auto mark = read_snapshot_mark(mark_path(c));
    ASSERT_TRUE(mark.ok());
    EXPECT_TRUE(mark->deltas.empty());
  }
  h = joined(h, write_history(c, 20));
  const Start rewritten = start_over(c, h);
  EXPECT_TRUE(rewritten.used_snapshot);
  EXPECT_FALSE(rewritten.refused_snapshot);
  expect_ends_as(rewritten, full_replay(c, h));
}

// A write that fails inside a checkpoint's episodic part: a piece's append
// (the delta file's name taken by a folder) refuses the checkpoint and the
// mark stays where the earlier checkpoint put it; a full rewrite's (its
// mark's temporary taken by a folder while the new vector index is written)
// is said in a warning and leaves the pieces and their mark. Either way the
// next checkpoint succeeds (the rewrite one writes the full files) and a
// start from the snapshot ends as the whole log.
TEST(MasEpisodicChain, AFailedWriteLeavesTheEarlierMarkAndTheNextCheckpointSucceeds) {
  struct Case {
    const char* name;
    bool during_rewrite;
  };
  for (const Case& k : {Case{"a piece's append", false}, Case{"a full rewrite", true}}) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const BrainConfig c = checkpoint_config(dir.path());
    const fs::path blocked =
        k.during_rewrite ? episodic_dir(c) / "episodic.snap.mark.rewrite-tmp" : graph_delta_path(c);
    const fs::path away = dir.path() / "set-aside";
    LoggedHistory h;
    std::mt19937 rng(21);
    {
      auto engine = open_written(c);
      ASSERT_TRUE(engine);
      store_random(*engine, rng, "whole", 40, h);
      ASSERT_TRUE(mas_checkpoint(*engine));
      engine->delta_policy = DeltaPolicy{100.0, 0};
      store_random(*engine, rng, "piece", 10, h);
      ASSERT_TRUE(mas_checkpoint(*engine));
      auto earlier = read_snapshot_mark(mark_path(c));
      ASSERT_TRUE(earlier.ok());
      ASSERT_EQ(earlier->deltas.size(), 2u);

      store_random(*engine, rng, "failing", 10, h);
      std::atomic<bool> armed{k.during_rewrite};
      if (k.during_rewrite) {
        engine->delta_policy = DeltaPolicy{0.01, 0};
        engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
          if (point != MasTestPoint::kEpisodicRewriting || !armed.exchange(false)) return;
          fs::remove(blocked);
          fs::create_directory(blocked);
        };
      } else {
        fs::rename(blocked, away);
        fs::create_directory(blocked);
      }
      {
        LogCapture capture(module_logger("brain_core::mas"));
        const Status failing = mas_checkpoint(*engine);
        engine->test_hook = nullptr;
        EXPECT_FALSE(armed) << "the rewrite was not reached";
        auto mark = read_snapshot_mark(mark_path(c));
        ASSERT_TRUE(mark.ok());
        if (k.during_rewrite) {
          EXPECT_TRUE(failing) << failing.error();
          EXPECT_TRUE(logged(capture.records(), "episodic full rewrite failed", spdlog::level::warn));
          EXPECT_EQ(mark->files, earlier->files);
          ASSERT_EQ(mark->deltas.size(), 2u);
          EXPECT_GT(mark->deltas[0].valid_length + mark->deltas[1].valid_length,
                    earlier->deltas[0].valid_length + earlier->deltas[1].valid_length);
        } else {
          EXPECT_FALSE(failing);
          EXPECT_EQ(*mark, *earlier);
        }
      }
      fs::remove(blocked);
      if (!k.during_rewrite) fs::rename(away, blocked);

      store_random(*engine, rng, "after", 10, h);
      LogCapture capture(module_logger("brain_core::mas"));
      ASSERT_TRUE(mas_checkpoint(*engine));
      EXPECT_EQ(logged(capture.records(), "episodic full "), k.during_rewrite);
      mas_wait_pending_writes(*engine);
    }
    const Start from_snapshot = start_over(c, h);
    EXPECT_TRUE(from_snapshot.used_snapshot);
    EXPECT_EQ(warnings_naming(from_snapshot, "episodic"), 0u);
    TempDir copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    expect_ends_as_live_engine(from_snapshot, full_replay(checkpoint_config(copy.path()), h));
  }
}

// Runs `change(chunk)` after each chunk of a checkpoint's streamed full
// write of the episodic store (on its writer's thread, nothing held), then
// waits for the tier writes it made: they land between those chunks.
void between_stream_chunks(MasEngine& engine, std::function<void(size_t chunk)> change) {
  auto chunks = std::make_shared<size_t>(0);
  engine.test_hook = [&engine, chunks, change = std::move(change)](MasTestPoint point, const MemoryId&) {
    if (point != MasTestPoint::kEpisodicStreamed) return;
    change((*chunks)++);
    mas_wait_pending_writes(engine);
  };
}

// The store's full files streamed in chunks of a few memories each.
constexpr size_t kFewMemoriesAChunk = 1000;

// A checkpoint with no standing chain (after a compaction forgot the
// snapshot) streams the episodic store whole while stores and forgets land
// between its chunks: the full files and their first piece, named by one
// mark at the checkpoint's watermark, are the store as it stood at the
// checkpoint's end, byte for byte (a start builds from them the index the
// live engine saves); nothing is left for the next checkpoint, which only
// marks the tier at its own watermark, and a start ends as the whole log.
TEST(MasEpisodicChain, AStreamedFullWriteTakesWhatChangedBetweenItsChunksAsItsFirstPiece) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  const fs::path live_index = dir.path() / "live.hnsw";
  Bytes live_entries;
  LoggedHistory h;
  std::mt19937 rng(31);
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    store_random(*engine, rng, "before", 60, h);
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
    ASSERT_TRUE(mas_compact_episodic(engine->episodic, engine->metrics));
    ASSERT_FALSE(fs::exists(mark_path(c)));
    engine->episodic_stream_chunk_bytes = kFewMemoriesAChunk;
    size_t last_chunk = 0;
    between_stream_chunks(*engine, [&](size_t chunk) {
      last_chunk = chunk;
      if (chunk == 1) store_random(*engine, rng, "during a", 5, h);
      if (chunk == 3) {
        EXPECT_TRUE(mas_forget_default(*engine, h.ids[2], "test"));
        EXPECT_TRUE(mas_forget_default(*engine, h.ids[60], "test"));
      }
      if (chunk == 5) store_random(*engine, rng, "during b", 5, h);
    });
    LogCapture capture(module_logger("brain_core::mas"));
    ASSERT_TRUE(mas_checkpoint(*engine));
    engine->test_hook = nullptr;
    EXPECT_GT(last_chunk, 5u);
    EXPECT_TRUE(logged(capture.records(), "episodic full ")) << "no full write";
    auto mark = read_snapshot_mark(mark_path(c));
    ASSERT_TRUE(mark.ok()) << mark.error();
    ASSERT_EQ(mark->deltas.size(), 2u) << "no first piece";
    EXPECT_EQ(piece_offsets(graph_delta_path(c)).size(), 1u);
    EXPECT_EQ(piece_offsets(entries_delta_path(c)).size(), 1u);
    {
      auto episodic = engine->episodic.lock();
      ASSERT_TRUE(episodic->vector_index().save(live_index));
      live_entries = encode_episodic_index(episodic->entries());
      EXPECT_EQ(episodic->entry_count(), 60u + 10u - 2u);
    }
    {
      // The piece took every change: nothing is left for the next.
      auto episodic = engine->episodic.lock();
      const EpisodicChanges left = episodic_gather_changes(*episodic);
      EXPECT_TRUE(left.empty()) << "the first piece missed a change";
      episodic_return_changes(*episodic, left);
    }
    // The stores between the chunks were logged after the watermark: the
    // next checkpoint adds a piece that changes nothing, only to mark the
    // tier at its own watermark.
    engine->delta_policy = DeltaPolicy{100.0, 0};
    ASSERT_TRUE(mas_checkpoint(*engine));
    expect_episodic_stands_with_semantic(*engine);
  }
  {
    // The snapshot as a start reads it, before the log's tail replays.
    auto loaded = episodic_snapshot_load(episodic_dir(c), kDim, std::nullopt);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->chain.pieces, 2u);
    EXPECT_TRUE(loaded->cut.empty()) << loaded->cut;
    const fs::path started = dir.path() / "started.hnsw";
    ASSERT_TRUE(loaded->parts->index.save(started));
    EXPECT_TRUE(file_bytes(started) == file_bytes(live_index)) << "the files and their piece are not the index";
    EXPECT_EQ(encode_episodic_index(loaded->parts->entries), live_entries);
  }
  const Start s = start_over(c, h);
  EXPECT_TRUE(s.used_snapshot);
  EXPECT_EQ(warnings_naming(s, "episodic"), 0u);
  TempDir copy;
  fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
  expect_ends_as_live_engine(s, full_replay(checkpoint_config(copy.path()), h));
}

// A checkpoint writes the semantic state whole (every tier is due whole) in
// runs of a few entries while stores and forgets land between its runs: the
// file is the store as the write began (the memories stored before it, at
// the checkpoint's watermark), the stores and forgets made meanwhile are
// logged after it, and a start from the snapshot ends as the whole log.
TEST(MasCheckpoint, ASemanticFullWriteStreamedWhileStoresAndForgetsLandEndsAsTheWholeLog) {
  TempDir dir;
  const BrainConfig c = checkpoint_config(dir.path());
  LoggedHistory h;
  std::mt19937 rng(43);
  std::vector<MemoryId> before;
  {
    auto engine = open_written(c);
    ASSERT_TRUE(engine);
    store_random(*engine, rng, "before", 90, h);
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
    store_random(*engine, rng, "due", 10, h);
    mas_wait_pending_writes(*engine);
    engine->semantic_trainer.wait_idle();
    before = h.ids;
    engine->delta_policy = DeltaPolicy{0.0, 0};
    engine->semantic_stream_chunk_entries = 3;
    size_t runs = 0;
    engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
      if (point != MasTestPoint::kSemanticStreamed) return;
      const size_t run = runs++;
      if (run == 2) store_random(*engine, rng, "during a", 4, h);
      if (run == 25) {
        EXPECT_TRUE(mas_forget_default(*engine, h.ids[5], "test"));
        EXPECT_TRUE(mas_forget_default(*engine, h.ids[95], "test"));
      }
      if (run == 90) store_random(*engine, rng, "during b", 4, h);
      if (run == 120) EXPECT_TRUE(mas_forget_default(*engine, h.ids[40], "test"));
      mas_wait_pending_writes(*engine);
    };
    LogCapture capture(module_logger("brain_core::mas"));
    ASSERT_TRUE(mas_checkpoint(*engine));
    engine->test_hook = nullptr;
    EXPECT_GT(runs, 120u);
    EXPECT_TRUE(logged(capture.records(), "semantic full ")) << "no full write";
    auto bytes = read_file(semantic_state_path(c));
    ASSERT_TRUE(bytes.ok());
    auto state = decode_semantic_persist(*bytes);
    ASSERT_TRUE(state.ok()) << state.error();
    auto mark = read_snapshot_mark(fs::path(c.semantic_path) / kSemanticStateMark);
    ASSERT_TRUE(mark.ok()) << mark.error();
    EXPECT_EQ(state->watermark, mark->watermark);
    std::vector<MemoryId> held = state->ids;
    std::sort(held.begin(), held.end());
    std::sort(before.begin(), before.end());
    EXPECT_EQ(held, before) << "the file is not the store as the write began";
    // The log's tail after the checkpoint.
    store_random(*engine, rng, "tail", 5, h);
    mas_wait_pending_writes(*engine);
  }
  const Start s = start_over(c, h);
  EXPECT_TRUE(s.used_semantic);
  EXPECT_FALSE(s.refused_semantic);
  EXPECT_EQ(warnings_naming(s, "semantic"), 0u);
  expect_ends_as_whole_log_start_of(s, dir.path(), h);
}

// A write that fails inside a streamed full write, once the files are
// written: the new vector index's rename (its temporary taken by a folder
// between the stream's chunks) or the first piece's append (the delta
// file's name taken by a folder). The checkpoint is refused; the mark that
// stands is the one written before the renames, at the earlier watermark,
// naming the earlier files and the new ones, or, once both files are in
// place, the one naming the new files alone, so the folder as the failure
// left it starts from the snapshot and loses nothing. The next checkpoint
// streams again and succeeds, and a start ends as the whole log.
TEST(MasEpisodicChain, AFailedStreamedWriteLeavesAMarkThatHoldsAndTheNextCheckpointSucceeds) {
  struct Case {
    const char* name;
    const char* blocked;
    bool placed;  // both files were renamed into place
  };
  for (const Case& k : {Case{"the new vector index's rename", "episodic.hnsw.snap-tmp", false},
                        Case{"the first piece's append", "episodic.snap.idx.delta", true}}) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const BrainConfig c = checkpoint_config(dir.path());
    const fs::path blocked = episodic_dir(c) / k.blocked;
    LoggedHistory h;
    std::mt19937 rng(23);
    {
      auto engine = open_written(c);
      ASSERT_TRUE(engine);
      store_random(*engine, rng, "whole", 40, h);
      mas_wait_pending_writes(*engine);
      ASSERT_TRUE(mas_checkpoint(*engine));
      auto earlier = read_snapshot_mark(mark_path(c));
      ASSERT_TRUE(earlier.ok());
      ASSERT_TRUE(earlier->deltas.empty());
      // As a start that did not take the snapshot leaves it: no chain.
      engine->episodic_chain.reset();
      engine->episodic_stream_chunk_bytes = kFewMemoriesAChunk;
      between_stream_chunks(*engine, [&](size_t chunk) {
        if (chunk != 2) return;
        store_random(*engine, rng, "during", 3, h);
        fs::remove(blocked);
        fs::create_directory(blocked);
      });
      EXPECT_FALSE(mas_checkpoint(*engine));
      engine->test_hook = nullptr;
      fs::remove(blocked);
      auto mark = read_snapshot_mark(mark_path(c));
      ASSERT_TRUE(mark.ok()) << mark.error();
      // Nothing was logged between the two checkpoints' watermarks.
      EXPECT_EQ(mark->watermark, earlier->watermark);
      EXPECT_TRUE(mark->deltas.empty());
      if (k.placed) {
        EXPECT_EQ(mark->files.size(), 2u);
      } else {
        for (const SnapshotFile& f : earlier->files) {
          EXPECT_NE(std::find(mark->files.begin(), mark->files.end(), f), mark->files.end()) << f.name;
        }
      }
      {
        TempDir now;
        fs::copy(dir.path(), now.path(), fs::copy_options::recursive);
        const Start s = start_over(checkpoint_config(now.path()), h);
        EXPECT_TRUE(s.used_snapshot);
        EXPECT_EQ(warnings_naming(s, "episodic"), 0u);
        expect_ends_as_live_engine(s, full_replay(checkpoint_config(now.path()), h));
      }
      store_random(*engine, rng, "after", 5, h);
      mas_wait_pending_writes(*engine);
      LogCapture capture(module_logger("brain_core::mas"));
      ASSERT_TRUE(mas_checkpoint(*engine));
      EXPECT_TRUE(logged(capture.records(), "episodic full "));
    }
    const Start s = start_over(c, h);
    EXPECT_TRUE(s.used_snapshot);
    EXPECT_EQ(warnings_naming(s, "episodic"), 0u);
    TempDir copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    expect_ends_as_live_engine(s, full_replay(checkpoint_config(copy.path()), h));
  }
}

// A crash test's child's stores: `count` more memories, each acknowledged
// with its id and text ("<word> <round> memory <n>") once stored.
std::function<void(int count)> acked_stores(MasEngine& e, const std::string& word) {
  auto next = std::make_shared<int>(0);
  const std::string round = MemoryId::random_v4().to_string().substr(0, 8);
  return [&e, next, word, round](int count) {
    int& i = *next;
    for (int end = i + count; i < end; ++i) {
      const std::string text = word + " " + round + " memory " + std::to_string(i);
      auto id = mas_store_allow_duplicates(e, input(text, {float(i), 1, float(i % 7), 0, 0, 0, 0, 1}));
      if (!id) std::_Exit(2);
      child_ack(id->to_string() + " " + text);
    }
  };
}

// Stores, has a compaction forget the snapshot, then checkpoints: the
// store is streamed whole while stores land between its chunks. With
// `stop_placed`, the checkpoint stops once the files are in place and the
// first piece appended, before the mark names them (acknowledged as
// "placed"); otherwise it ends, more stores follow, and the writer waits to
// be killed (acknowledged as "marked").
void stream_then_wait_for_the_kill(bool stop_placed) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto engine = mas_new(checkpoint_config(dir));
  if (!engine) std::_Exit(2);
  MasEngine& e = **engine;
  const auto store = acked_stores(e, "streamed");
  store(100);
  if (!mas_checkpoint(e)) std::_Exit(2);
  mas_wait_pending_writes(e);
  if (!mas_compact_episodic(e.episodic, e.metrics)) std::_Exit(2);
  e.episodic_stream_chunk_bytes = kFewMemoriesAChunk;
  int chunks = 0;
  e.test_hook = [&](MasTestPoint point, const MemoryId&) {
    if (point == MasTestPoint::kEpisodicStreamed && ++chunks <= 3) {
      store(5);
      mas_wait_pending_writes(e);
    }
    if (point == MasTestPoint::kEpisodicSnapshotPlaced && stop_placed) {
      child_ack("placed");
      for (;;) ::pause();
    }
  };
  if (!mas_checkpoint(e)) std::_Exit(2);
  e.test_hook = nullptr;
  store(20);
  child_ack("marked");
  for (;;) ::pause();
}

TEST(MasEpisodicChainCrash, DISABLED_StopsBeforeTheStreamedFilesMark) { stream_then_wait_for_the_kill(true); }
TEST(MasEpisodicChainCrash, DISABLED_StreamsThenStores) { stream_then_wait_for_the_kill(false); }

// Killed after a streamed full write with stores between its chunks: once
// its mark names the new files with their first piece, or before it does
// (the mark written before the renames then stands). The start uses the
// snapshot either way and finds every acknowledged store once, in the maps
// and in the episodic store (entry and vector).
TEST(MasEpisodicChainCrash, EveryAcknowledgedStoreSurvivesASigkillAroundAStreamedFullWrite) {
  struct Case {
    const char* child;
    const char* last;
    size_t acks;
    size_t pieces_marked;
  };
  for (const Case& k : {Case{"MasEpisodicChainCrash.DISABLED_StopsBeforeTheStreamedFilesMark", "placed", 116, 0},
                        Case{"MasEpisodicChainCrash.DISABLED_StreamsThenStores", "marked", 136, 2}}) {
    SCOPED_TRACE(k.child);
    TempDir dir;
    ChildProcess child(k.child, dir.path().string());
    ASSERT_TRUE(child.wait_for_acks(k.acks));
    child.kill_and_wait();
    std::vector<std::string> acks = child.acks();
    ASSERT_EQ(acks.back(), k.last);
    acks.pop_back();
    const BrainConfig c = checkpoint_config(dir.path());
    auto mark = read_snapshot_mark(mark_path(c));
    ASSERT_TRUE(mark.ok()) << mark.error();
    EXPECT_EQ(mark->deltas.size(), k.pieces_marked);
    auto engine = expect_snapshot_start_finds(c, acks);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->episodic.lock()->entry_count(), acks.size());
  }
}

// Stores and checkpoints with pieces, then blocks inside a full rewrite of
// the episodic files (acknowledged as "rewriting") until it is killed.
TEST(MasEpisodicChainCrash, DISABLED_Writer) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto engine = mas_new(checkpoint_config(dir));
  if (!engine) std::_Exit(2);
  MasEngine& e = **engine;
  const auto store = acked_stores(e, "rewrite");
  store(150);
  if (!mas_checkpoint(e)) std::_Exit(2);  // whole: no chain yet
  e.delta_policy = DeltaPolicy{1000.0, 0};
  for (int piece = 0; piece < 2; ++piece) {
    store(100);
    if (!mas_checkpoint(e)) std::_Exit(2);
  }
  e.delta_policy = DeltaPolicy{0.01, 0};
  e.test_hook = [](MasTestPoint point, const MemoryId&) {
    if (point != MasTestPoint::kEpisodicRewriting) return;
    child_ack("rewriting");
    for (;;) ::pause();
  };
  store(50);
  (void)mas_checkpoint(e);
  std::_Exit(2);  // the rewrite never came
}

// Killed while a full rewrite of the episodic files is under way: the next
// start uses the snapshot as its chains left it (nothing of the rewrite is
// in place) and finds every acknowledged memory.
TEST(MasEpisodicChainCrash, EveryAcknowledgedStoreSurvivesASigkillDuringAFullRewrite) {
  TempDir dir;
  ChildProcess child("MasEpisodicChainCrash.DISABLED_Writer", dir.path().string());
  ASSERT_TRUE(child.wait_for_acks(401, std::chrono::seconds(600)));
  child.kill_and_wait();
  std::vector<std::string> acks = child.acks();
  ASSERT_EQ(acks.back(), "rewriting");
  acks.pop_back();
  EXPECT_TRUE(expect_snapshot_start_finds(checkpoint_config(dir.path()), acks));
}

// ---- Kills between a full write's renames and its mark.

// The log records a start said it replays after `part`'s snapshot ("maps",
// "episodic"), when it said it used one.
std::optional<size_t> tail_replayed(const std::vector<CapturedLog>& said, const std::string& part) {
  const std::string used = "start-up: " + part + " snapshot at ";
  const std::string tail = " log records after it are replayed";
  for (const CapturedLog& r : said) {
    const size_t end = r.message.find(tail);
    if (r.message.find(used) == std::string::npos || end == std::string::npos) continue;
    const size_t from = r.message.rfind(' ', end - 1) + 1;
    return std::stoull(r.message.substr(from, end - from));
  }
  return std::nullopt;
}

// A start over a crash test's folder, what it said, and the engine.
struct CrashStart {
  std::shared_ptr<MasEngine> engine;
  std::vector<CapturedLog> said;
};
CrashStart start_after_kill(const BrainConfig& c) {
  LogCapture capture(module_logger("brain_core::mas"));
  CrashStart out;
  out.engine = open_written(c);
  out.said = capture.records();
  return out;
}

// Stores logged before a checkpoint that writes a snapshot whole and after
// its watermark, in the kill tests below.
constexpr int kStoresBeforeTheWholeWrite = 40;
constexpr int kStoresPastItsWatermark = 7;
constexpr int kStoresDuringTheStream = 3;

// In a crash test's child: an engine over `dir` whose snapshots were
// written whole after `whole` stores and then as two pieces of `each`
// stores, and its acknowledged stores ("<word> ...") from there on.
struct ChildWithPieces {
  std::shared_ptr<MasEngine> engine;
  std::function<void(int count)> store;
};
ChildWithPieces child_with_two_pieces(const std::string& dir, const std::string& word, int whole, int each) {
  auto engine = mas_new(checkpoint_config(dir));
  if (!engine) std::_Exit(2);
  ChildWithPieces out{*engine, acked_stores(**engine, word)};
  out.store(whole);
  if (!mas_checkpoint(*out.engine)) std::_Exit(2);
  out.engine->delta_policy = DeltaPolicy{1000.0, 0};
  for (int piece = 0; piece < 2; ++piece) {
    out.store(each);
    if (!mas_checkpoint(*out.engine)) std::_Exit(2);
  }
  return out;
}

// In a crash test's child, at its stop: logs more stores (past the
// watermark of the checkpoint under way), acknowledges "renaming" and waits
// to be killed.
[[noreturn]] void stop_for_the_kill(const std::function<void(int count)>& store) {
  store(kStoresPastItsWatermark);
  child_ack("renaming");
  for (;;) ::pause();
}
// Logs the stores before the checkpoint whose stop the test hook waits for,
// and runs it.
[[noreturn]] void checkpoint_until_the_kill(MasEngine& e, const std::function<void(int count)>& store) {
  store(kStoresBeforeTheWholeWrite);
  (void)mas_checkpoint(e);
  std::_Exit(2);  // the stop never came
}

// Runs `test` in a child over `dir` until it has acknowledged `stores`
// stores and then "renaming", and kills it: the acknowledged stores.
std::vector<std::string> stores_acked_before_the_kill(const std::string& test, const fs::path& dir, size_t stores) {
  ChildProcess child(test, dir.string());
  EXPECT_TRUE(child.wait_for_acks(stores + 1, std::chrono::seconds(600)));
  child.kill_and_wait();
  std::vector<std::string> acks = child.acks();
  if (acks.empty() || acks.back() != "renaming") {
    ADD_FAILURE() << test << " did not reach its stop";
    return {};
  }
  acks.pop_back();
  return acks;
}

// Stores, checkpoints a whole maps snapshot and two pieces, then has a
// checkpoint write every tier whole and stops at its `stop`th reach of the
// maps snapshot's rename (1: the mark that holds across it in place, the
// new file not yet; 2: the new file in place, its own mark not yet), once
// more stores are logged past its watermark ("renaming").
void rewrite_maps_then_wait_for_the_kill(int stop) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  const ChildWithPieces child = child_with_two_pieces(dir, "maps", 150, 50);
  MasEngine& e = *child.engine;
  const auto& store = child.store;
  e.delta_policy = DeltaPolicy{0.01, 0};
  int reached = 0;
  e.test_hook = [&](MasTestPoint point, const MemoryId&) {
    if (point != MasTestPoint::kMapsSnapshotRenaming || ++reached != stop) return;
    stop_for_the_kill(store);
  };
  checkpoint_until_the_kill(e, store);
}

TEST(MasCheckpointCrash, DISABLED_StopsBeforeTheMapsRename) { rewrite_maps_then_wait_for_the_kill(1); }
TEST(MasCheckpointCrash, DISABLED_StopsAfterTheMapsRename) { rewrite_maps_then_wait_for_the_kill(2); }

// Killed while a whole maps snapshot is renamed over the one before it and
// its pieces: before the rename or after it, the mark that stands names
// both files, so the start uses the maps snapshot it finds (the one before
// with its pieces, or the new one) and replays only the records after it;
// every acknowledged store is found. (Before, the mark named only the file
// before: a kill after the rename refused the snapshot, "brain.maps.snap is
// N bytes, the mark says M", and the whole log was replayed.)
TEST(MasCheckpointCrash, AKillAcrossTheMapsSnapshotsRenameReplaysOnlyTheTail) {
  struct Case {
    const char* child;
    size_t tail;  // the records after the snapshot the start finds
  };
  for (const Case& k :
       {Case{"MasCheckpointCrash.DISABLED_StopsBeforeTheMapsRename",
             kStoresBeforeTheWholeWrite + kStoresPastItsWatermark},
        Case{"MasCheckpointCrash.DISABLED_StopsAfterTheMapsRename", kStoresPastItsWatermark}}) {
    SCOPED_TRACE(k.child);
    TempDir dir;
    const std::vector<std::string> acks = stores_acked_before_the_kill(
        k.child, dir.path(), 250 + kStoresBeforeTheWholeWrite + kStoresPastItsWatermark);
    const BrainConfig c = checkpoint_config(dir.path());
    auto mark = read_snapshot_mark(maps_snapshot_mark_path(c));
    ASSERT_TRUE(mark.ok()) << mark.error();
    EXPECT_EQ(mark->files.size(), 2u) << "not killed across the rename";
    const CrashStart s = start_after_kill(c);
    ASSERT_TRUE(s.engine);
    EXPECT_EQ(tail_replayed(s.said, "maps"), std::optional<size_t>(k.tail));
    EXPECT_EQ(warnings_naming(s.said, "maps"), 0u);
    expect_acks_held(*s.engine, acks);
  }
}

// Stores and checkpoints the episodic tier whole and in two pieces, then has
// a checkpoint stream it whole over that chain (as after a start that did
// not take the chain), with stores between its chunks, and stops at its
// `stop`th reach of the renames (1: the mark that holds across them in
// place, 2: between the two renames, 3: after both) or, with 4, once the
// new files are marked and the chain's first piece appended, before their
// mark names it; more stores are logged past the checkpoint's watermark
// first ("renaming").
void stream_over_pieces_then_wait_for_the_kill(int stop) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  const ChildWithPieces child = child_with_two_pieces(dir, "episodic", 100, 30);
  MasEngine& e = *child.engine;
  const auto& store = child.store;
  e.episodic_chain.reset();
  e.episodic_stream_chunk_bytes = kFewMemoriesAChunk;
  // Reached on the episodic writer's thread only.
  int chunks = 0, reached = 0;
  e.test_hook = [&](MasTestPoint point, const MemoryId&) {
    if (point == MasTestPoint::kEpisodicStreamed && ++chunks == 1) {
      store(kStoresDuringTheStream);
      mas_wait_pending_writes(e);
    }
    const bool at = point == MasTestPoint::kEpisodicSnapshotRenaming
                        ? ++reached == stop
                        : point == MasTestPoint::kEpisodicSnapshotPlaced && stop == 4;
    if (!at) return;
    stop_for_the_kill(store);
  };
  checkpoint_until_the_kill(e, store);
}

TEST(MasEpisodicChainCrash, DISABLED_StopsBeforeTheRenames) { stream_over_pieces_then_wait_for_the_kill(1); }
TEST(MasEpisodicChainCrash, DISABLED_StopsBetweenTheRenames) { stream_over_pieces_then_wait_for_the_kill(2); }
TEST(MasEpisodicChainCrash, DISABLED_StopsAfterTheRenames) { stream_over_pieces_then_wait_for_the_kill(3); }
TEST(MasEpisodicChainCrash, DISABLED_StopsBeforeTheFirstPiecesMark) { stream_over_pieces_then_wait_for_the_kill(4); }

// Killed while a streamed full write of the episodic tier puts its files in
// place over a chain with pieces: the start uses the episodic snapshot
// wherever the kill fell, and finds every acknowledged store. Before the
// renames it finds the files before with their pieces and replays the
// records after the last piece; between the renames, and after them until
// the new files are marked, it finds files that take no piece and replays
// the records after the full files before; after that, the new files at
// their own watermark. (Before, the mark written ahead of the renames named
// only the new files, and a kill before the second rename refilled the tier
// from the whole log.)
TEST(MasEpisodicChainCrash, AKillAcrossAStreamedWritesRenamesUsesTheSnapshot) {
  constexpr size_t kPieces = 60;  // the stores the two pieces took
  // The stores logged after the checkpoint's watermark, and those and the
  // stores before it.
  constexpr size_t kPast = kStoresDuringTheStream + kStoresPastItsWatermark;
  constexpr size_t kBeforeAndPast = kStoresBeforeTheWholeWrite + kPast;
  struct Case {
    const char* child;
    size_t tail;
  };
  for (const Case& k : {
           Case{"MasEpisodicChainCrash.DISABLED_StopsBeforeTheRenames", kBeforeAndPast},
           Case{"MasEpisodicChainCrash.DISABLED_StopsBetweenTheRenames", kPieces + kBeforeAndPast},
           Case{"MasEpisodicChainCrash.DISABLED_StopsAfterTheRenames", kPieces + kBeforeAndPast},
           Case{"MasEpisodicChainCrash.DISABLED_StopsBeforeTheFirstPiecesMark", kPast},
       }) {
    SCOPED_TRACE(k.child);
    TempDir dir;
    const std::vector<std::string> acks = stores_acked_before_the_kill(k.child, dir.path(), 100 + kPieces + kBeforeAndPast);
    const CrashStart s = start_after_kill(checkpoint_config(dir.path()));
    ASSERT_TRUE(s.engine);
    EXPECT_EQ(tail_replayed(s.said, "episodic"), std::optional<size_t>(k.tail));
    EXPECT_EQ(warnings_naming(s.said, "episodic"), 0u);
    expect_acks_held(*s.engine, acks);
    EXPECT_EQ(s.engine->episodic.lock()->entry_count(), acks.size());
  }
}

}  // namespace
}  // namespace brain_core
