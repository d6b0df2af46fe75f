// What start-up does with the files it finds beside the stores: the
// temporaries of saves a killed process left are removed, and nothing else
// is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/normalize.hpp"
#include "core/log.hpp"
#include "log_capture.hpp"
#include "mas/engine.hpp"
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
      {"episodic/graph", "graph.snap.mark.tmp-99-3", true},
      {"semantic", "semantic_state.bin.tmp-123-45", true},
      {"archive", "audit.tmp", true},
      {"", "brain.maps.snap.tmp", true},
      {"", "brain.maps.snap.mark.tmp-77-1", true},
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

}  // namespace
}  // namespace brain_core
