// What start-up does with the files it finds beside the stores: the
// temporaries of saves a killed process left are removed, and nothing else
// is; a damaged file is refused or replaced with one WARN that names it, and
// nothing is lost.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/normalize.hpp"
#include "core/log.hpp"
#include "log_capture.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas_startup_support.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

BrainConfig files_config(const fs::path& dir) {
  BrainConfig c = small_config(dir);
  c.episodic_mmap_size_bytes = 1 << 20;
  return normalize_config_paths(c);
}

// One file put into the data folder before a start: `folder` is relative to
// the data folder, where the default configuration puts every store.
struct FolderFile {
  const char* folder;
  const char* name;
  bool removed;
};

const std::vector<FolderFile>& folder_files() {
  static const std::vector<FolderFile> files = {
      // The temporaries of the engine's own saves, each beside its file.
      {"episodic", "episodic.idx.tmp-4242-7", true},
      {"episodic", "episodic.idx.link-tmp", true},
      {"episodic", "episodic.hnsw.tmp", true},
      {"episodic", "episodic.snap.idx.snap-tmp", true},
      {"episodic", "episodic.hnsw.snap-tmp", true},
      {"episodic", "episodic.snap.mark.tmp-1-0", true},
      {"episodic", "episodic.hnsw.tmp-31-4", true},
      {"episodic", "episodic.snap.mark.piece-tmp", true},
      {"episodic", "episodic.snap.mark.rewrite-tmp", true},
      {"episodic", "episodic.snap.idx.rewrite-tmp", true},
      {"episodic", "episodic.hnsw.rewrite-tmp", true},
      {"episodic/graph", "graph.snap.mark.tmp-99-3", true},
      {"semantic", "semantic_state.bin.tmp-123-45", true},
      {"semantic", "semantic_state.mark.tmp-123-46", true},
      {"archive", "audit.tmp", true},
      {"", "brain.maps.snap.tmp", true},
      {"", "brain.maps.snap.mark.tmp-77-1", true},
      {"", "brain.words.snap.tmp-77-3", true},
      {"", "brain.words.snap.mark.tmp-77-2", true},
      {"", "idempotency.bloom.tmp-5-2", true},
      {"", "velmorinth.salt.tmp-5-3", true},
      // Names that only look like them.
      {"episodic", "episodic.idx.tmp-", false},
      {"episodic", "episodic.idx.tmp-12", false},
      {"episodic", "episodic.idx.tmp-12-x", false},
      {"episodic", "episodic.idx.tmp-ab-1", false},
      {"episodic", "episodic.idx.tmp-1-2.old", false},
      {"episodic", "episodic.idx.tmp", false},
      {"episodic", "episodic.hnsw.tmp.keep", false},
      {"episodic", "notes.snap-tmp", false},
      {"episodic", "episodic.hnsw.rewrite-tmp.keep", false},
      {"episodic", "episodic.hnsw.delta", false},
      {"episodic", "episodic.snap.idx.delta", false},
      {"episodic", "mine.link-tmp", false},
      {"semantic", "semantic_state.bin.tmp-draft", false},
      {"", "velmorinth.salt.tmp", false},
      {"", "notes.txt.tmp-1-2", false},
      // Files set aside for a reader.
      {"episodic", "episodic.idx.damaged-1700000000000000", false},
      {"episodic", "episodic.hnsw.damaged-1700000000000000", false},
      {"", "brain.wal.cut-0-1700000000000000", false},
      {"semantic", "semantic_state.bin.corrupt-1700000000000000", false},
      {"episodic", "episodic.idx.bak_1700000000", false},
      // A temporary's name in a folder its save does not write to.
      {"semantic", "episodic.hnsw.tmp", false},
      {"", "episodic.hnsw.rewrite-tmp", false},
      {"", "episodic.idx.tmp-1-2", false},
      {"archive", "graph.snap.mark.tmp-99-3", false},
  };
  return files;
}

bool logged_at(const std::vector<CapturedLog>& records, spdlog::level::level_enum level, const std::string& needle) {
  return std::any_of(records.begin(), records.end(), [&](const CapturedLog& r) {
    return r.level == level && r.message.find(needle) != std::string::npos;
  });
}

TEST(MasStartupFiles, TheTemporariesOfInterruptedSavesAreRemovedAndNothingElse) {
  TempDir dir;
  const BrainConfig c = files_config(dir.path());
  const LoggedHistory h = write_history(c, 60);
  EngineContents before;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    mas_wait_pending_writes(*engine);
    before = contents_of(*engine, h);
  }
  // Each file a size of its own, so that the bytes said count each once.
  uint64_t removed_bytes = 0;
  size_t removed = 0;
  for (size_t i = 0; i < folder_files().size(); ++i) {
    const FolderFile& f = folder_files()[i];
    const fs::path folder = dir.path() / f.folder;
    fs::create_directories(folder);
    std::ofstream(folder / f.name, std::ios::binary) << std::string(100 + i, 'x');
    if (f.removed) {
      removed_bytes += 100 + i;
      ++removed;
    }
  }
  // A folder of a temporary's name is not a save's temporary.
  fs::create_directories(dir.path() / "episodic" / "episodic.idx.tmp-8-8");

  LogCapture capture(module_logger("brain_core::mas"));
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    mas_wait_pending_writes(*engine);
    expect_same_contents(contents_of(*engine, h), before);
  }
  for (const FolderFile& f : folder_files()) {
    EXPECT_NE(fs::exists(dir.path() / f.folder / f.name), f.removed) << f.folder << "/" << f.name;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "episodic" / "episodic.idx.tmp-8-8"));
  EXPECT_TRUE(logged_at(capture.records(), spdlog::level::info,
                        fmt::format("removed {} temporary files of interrupted saves ({} bytes)", removed, removed_bytes)));

  // Nothing left to remove: nothing said.
  LogCapture again(module_logger("brain_core::mas"));
  ASSERT_TRUE(open_engine(c));
  EXPECT_FALSE(logged_at(again.records(), spdlog::level::info, "temporary files of interrupted saves"));
}

// Turns the bits of the bytes at `offsets` of a file over, in place.
void invert_file_bytes(const fs::path& path, const std::vector<uint64_t>& offsets) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  for (const uint64_t at : offsets) {
    f.seekg(static_cast<std::streamoff>(at));
    const int b = f.get();
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(~b));
  }
}

// Every `step`th byte from `first` to the file's end.
std::vector<uint64_t> every(const fs::path& path, uint64_t first, uint64_t step) {
  std::vector<uint64_t> out;
  for (uint64_t at = first; at < fs::file_size(path); at += step) out.push_back(at);
  return out;
}

void cut_end(const fs::path& path, uint64_t bytes) { fs::resize_file(path, fs::file_size(path) - bytes); }

// What every module of the library says while it lives.
class EveryModuleLog {
 public:
  EveryModuleLog() {
    for (const char* target : {"brain_core::mas", "brain_core::mas::store", "brain_core::mas::workers",
                               "brain_core::graph", "brain_core::semantic", "brain_core::wal", "brain_core::archive",
                               "brain_core::database", "brain_core::key_derivation", "brain_core::consolidation",
                               "brain_core::security"}) {
      captures_.push_back(std::make_unique<LogCapture>(module_logger(target)));
    }
  }

  std::vector<CapturedLog> warnings() {
    std::vector<CapturedLog> out;
    for (auto& capture : captures_) {
      for (CapturedLog& r : capture->records()) {
        if (r.level >= spdlog::level::warn) out.push_back(std::move(r));
      }
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<LogCapture>> captures_;
};

// A file damaged while the service was stopped, named as the start's
// warnings must name it.
struct FileDamage {
  const char* file;
  const char* how;
  std::function<void(const BrainConfig&)> apply;
  // One, but for the semantic state: its store sets it aside and the start
  // refills the store, each says so (the maps snapshot, which names the
  // vectors the state held, takes them from the log the refill reads).
  size_t warnings = 1;
};

fs::path graph_file(const BrainConfig& c, const char* name) { return c.episodic_path / "graph" / name; }
fs::path log_folder_file(const BrainConfig& c, const char* name) { return fs::path(c.wal_path).parent_path() / name; }

const std::vector<FileDamage>& file_damages() {
  static const std::vector<FileDamage> damages = {
      // Node records are rewritten in place, so no checksum covers them.
      {"graph_nodes.dat", "ids changed",
       [](const BrainConfig& c) {
         invert_file_bytes(graph_file(c, "graph_nodes.dat"), every(graph_file(c, "graph_nodes.dat"), 3, 29 * 41));
       }},
      {"graph_nodes.dat", "edge list heads changed",
       [](const BrainConfig& c) {
         invert_file_bytes(graph_file(c, "graph_nodes.dat"), every(graph_file(c, "graph_nodes.dat"), 22, 29 * 41));
       }},
      // The checkpoint's entry list replaces it unread.
      {"episodic.idx", "cut to half",
       [](const BrainConfig& c) {
         const fs::path p = c.episodic_path / "episodic.idx";
         fs::resize_file(p, fs::file_size(p) / 2);
       }},
      // The files a checkpoint writes or stamps.
      {"episodic.hnsw", "a byte changed", [](const BrainConfig& c) { invert_file_bytes(c.episodic_path / "episodic.hnsw", {200}); }},
      {"episodic.snap.idx", "a byte changed",
       [](const BrainConfig& c) { invert_file_bytes(c.episodic_path / "episodic.snap.idx", {40}); }},
      {"episodic.snap.mark", "torn", [](const BrainConfig& c) { cut_end(c.episodic_path / "episodic.snap.mark", 3); }},
      {"graph_edges.dat", "a byte changed", [](const BrainConfig& c) { invert_file_bytes(graph_file(c, "graph_edges.dat"), {20}); }},
      {"graph.snap.mark", "torn", [](const BrainConfig& c) { cut_end(graph_file(c, "graph.snap.mark"), 3); }},
      {"semantic_state.bin", "a byte changed",
       [](const BrainConfig& c) {
         const fs::path p = fs::path(c.semantic_path) / "semantic_state.bin";
         invert_file_bytes(p, {fs::file_size(p) - 200});
       },
       2},
      {"brain.maps.snap", "a byte changed",
       [](const BrainConfig& c) { invert_file_bytes(log_folder_file(c, "brain.maps.snap"), {300}); }},
      {"brain.maps.snap.mark", "torn", [](const BrainConfig& c) { cut_end(log_folder_file(c, "brain.maps.snap.mark"), 3); }},
      {"brain.words.snap", "a byte changed",
       [](const BrainConfig& c) { invert_file_bytes(log_folder_file(c, "brain.words.snap"), {60}); }},
      {"brain.words.snap.mark", "torn", [](const BrainConfig& c) { cut_end(log_folder_file(c, "brain.words.snap.mark"), 3); }},
  };
  return damages;
}

// The folder as an orderly stop leaves it (a checkpoint at the log's end,
// after a start that took a tail), one file damaged then, and the next
// start: warnings that name the file, and every memory, vector and link
// found again. Each case on its own, so that they run side by side.
class MasStartupFileDamage : public ::testing::TestWithParam<size_t> {};

TEST_P(MasStartupFileDamage, IsNamedInOneWarningAndNothingIsLost) {
  const FileDamage& d = file_damages().at(GetParam());
  TempDir dir;
  const BrainConfig c = files_config(dir.path());
  LoggedHistory h = write_history(c, 200);
  ASSERT_TRUE(open_engine(c));
  const LoggedHistory tail = write_history(c, 60);
  h.ids.insert(h.ids.end(), tail.ids.begin(), tail.ids.end());
  EngineContents before;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    mas_wait_pending_writes(*engine);
    before = contents_of(*engine, h);
    ASSERT_TRUE(mas_checkpoint(*engine));
  }
  d.apply(c);

  EveryModuleLog said;
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  mas_wait_pending_writes(*engine);
  expect_same_contents(contents_of(*engine, h), before);
  const std::vector<CapturedLog> warnings = said.warnings();
  EXPECT_EQ(warnings.size(), d.warnings);
  for (const CapturedLog& w : warnings) EXPECT_NE(w.message.find(d.file), std::string::npos) << w.message;
}

INSTANTIATE_TEST_SUITE_P(EachFile, MasStartupFileDamage, ::testing::Range<size_t>(0, file_damages().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           const FileDamage& d = file_damages().at(info.param);
                           std::string name;
                           for (const char ch : std::string(d.file) + " " + d.how) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Whether a block of 31 MiB made now is a mapping of its own (glibc counts
// the blocks it maps), as the service's steady heap bounds make it; under
// the load's (blocks up to 32 MiB from the arenas) it comes from an arena.
// Only a block that no free chunk can hold tells the two apart: where the
// arenas hold that much free (earlier tests of the same process can leave
// it), the answer is nullopt.
std::optional<bool> large_block_is_a_mapping_of_its_own() {
  constexpr size_t kBlock = size_t{31} << 20;
  ::malloc_trim(0);
  if (::mallinfo2().fordblks >= kBlock) return std::nullopt;
  const size_t before = ::mallinfo2().hblks;
  // Volatile: a block that nothing reads may be left unmade.
  void* volatile block = std::malloc(kBlock);
  const size_t during = ::mallinfo2().hblks;
  std::free(block);
  return during == before + 1;
}

void expect_large_block_is_a_mapping_of_its_own() {
  const std::optional<bool> mapped = large_block_is_a_mapping_of_its_own();
  if (!mapped) {
    std::printf("the arenas hold 31 MiB free: whether a block that large is mapped cannot be told here\n");
    return;
  }
  EXPECT_TRUE(*mapped);
}

// The start-up load takes its passing blocks from the arenas; the steady
// bounds come back with the engine, and after a construction that fails
// once the load's bounds are set.
TEST(MasStartupFiles, TheLoadsHeapBoundsEndWithTheEnginesConstruction) {
  TempDir dir;
  const BrainConfig c = files_config(dir.path() / "store");
  (void)write_history(c, 60);
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    expect_large_block_is_a_mapping_of_its_own();
    mas_wait_pending_writes(*engine);
  }
  // A data folder that is a regular file: its salt cannot be made.
  const fs::path file = dir.path() / "a-file";
  { std::ofstream(file) << "not a folder\n"; }
  ASSERT_FALSE(mas_new(small_config(file)).ok());
  expect_large_block_is_a_mapping_of_its_own();
}
#endif

}  // namespace
}  // namespace brain_core
