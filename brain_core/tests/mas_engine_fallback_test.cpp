// The start's fall-back to the default configuration (mas_new_or_default):
// once, in the default folders, and only under their instance lock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "config/config.hpp"
#include "core/instance_lock.hpp"
#include "core/log.hpp"
#include "folder_look.hpp"
#include "log_capture.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

// XDG_DATA_HOME and HOME pointed into a fresh folder for the fixture's life,
// so that the default configuration's folders are the test's own.
class DefaultFoldersInTemp {
 public:
  DefaultFoldersInTemp() {
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  }
  ~DefaultFoldersInTemp() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  DefaultFoldersInTemp(const DefaultFoldersInTemp&) = delete;
  DefaultFoldersInTemp& operator=(const DefaultFoldersInTemp&) = delete;

  const fs::path& root() const { return dir_.path(); }
  fs::path data_folder() const { return dir_.path() / "data" / "velmorinth"; }
  fs::path lock_path() const { return data_folder() / "velmorinth.lock"; }

  // A configuration whose data folder is a regular file: its engine cannot start.
  BrainConfig unopenable_config() const {
    const fs::path configured = dir_.path() / "configured";
    { std::ofstream(configured) << "not a folder\n"; }
    return small_config(configured);
  }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct FallbackStart {
  Result<std::shared_ptr<MasEngine>> engine = fail("not started");
  std::vector<CapturedLog> events;
};

FallbackStart start_with_fallback(const BrainConfig& config, const InstanceLock* held) {
  LogCapture logs(module_logger("brain_core::mas"));
  FallbackStart out;
  out.engine = mas_new_or_default(config, held);
  out.events = logs.records();
  return out;
}

// The configured engine fails, the default folders are free or the caller's
// own: the engine starts there once, with the ERROR and the WARN, and holds
// the default folders' lock for its life unless its caller does.
TEST(MasEngineFallback, StartsOnceInTheDefaultFoldersUnderTheirLock) {
  for (const bool caller_holds_it : {false, true}) {
    SCOPED_TRACE(caller_holds_it ? "the caller's lock is the default folders'" : "nobody holds their lock");
    DefaultFoldersInTemp home;
    InstanceLock caller;
    if (caller_holds_it) {
      fs::create_directories(home.data_folder());
      auto taken = acquire_instance_lock(home.lock_path());
      ASSERT_TRUE(taken.ok()) << taken.error();
      caller = std::move(*taken);
    }
    BrainConfig bad = small_config(home.root() / "bad");
    bad.embedding_dim = 0;
    FallbackStart start = start_with_fallback(bad, caller_holds_it ? &caller : nullptr);
    ASSERT_TRUE(start.engine.ok()) << start.engine.error();
    std::shared_ptr<MasEngine> engine = *start.engine;
    EXPECT_EQ(engine->config.embedding_dim, default_config().embedding_dim);
    EXPECT_TRUE(engine->config.wal_path.starts_with(home.data_folder().string())) << engine->config.wal_path;
    ASSERT_GE(start.events.size(), 2u);
    EXPECT_EQ(start.events[0].level, spdlog::level::err);
    EXPECT_TRUE(start.events[0].message.starts_with("failed to initialize MAS with supplied config: invalid MAS config: "));
    EXPECT_EQ(start.events.back().level, spdlog::level::warn);
    EXPECT_EQ(start.events.back().message, "MAS initialized with default fallback config after startup failure");

    // Another instance cannot take the default folders while the engine
    // runs there, and can once it is gone.
    EXPECT_EQ(engine->folders_lock.held(), !caller_holds_it);
    EXPECT_FALSE(acquire_instance_lock(home.lock_path()).ok());
    mas_wait_pending_writes(*engine);
    start.engine = fail("closed");
    engine.reset();
    caller.release();
    EXPECT_TRUE(acquire_instance_lock(home.lock_path()).ok());
  }
}

// Another instance on the default folders: a child process holding their
// lock, as a service started there does, with its engine open on them and
// a save of its under way.
TEST(MasEngineFallback, DISABLED_AnotherInstanceOnTheDefaultFolders) {
  if (child_dir().empty()) return;
  BrainConfig config = default_config();
  const fs::path folder = config.db_path.parent_path();
  fs::create_directories(folder);
  auto lock = acquire_instance_lock(default_lock_path(std::nullopt, config.db_path));
  if (!lock.ok()) std::_Exit(2);
  config.embedding_dim = kDim;
  config.episodic_mmap_size_bytes = 1 << 16;
  auto engine = mas_new(config);
  if (!engine.ok()) std::_Exit(3);
  if (!mas_store_allow_duplicates(**engine, input("the other instance's memory")).ok()) std::_Exit(4);
  mas_wait_pending_writes(**engine);
  { std::ofstream(folder / "episodic" / "episodic.hnsw.tmp") << "a save in progress"; }
  child_ack("running");
  for (;;) ::pause();
}

// The fall-back is refused, naming both data folders at ERROR, before it
// touches a file of the instance that runs on the default folders: no save
// of its swept away, no data file of its mapped or grown.
TEST(MasEngineFallback, RefusedWhileAnotherInstanceRunsOnTheDefaultFolders) {
  DefaultFoldersInTemp home;
  ChildProcess other("MasEngineFallback.DISABLED_AnotherInstanceOnTheDefaultFolders", home.root().string());
  ASSERT_TRUE(other.wait_for_acks(1)) << "the other instance did not start";
  const FolderLook before = look_at_folder(home.data_folder());
  ASSERT_TRUE(before.contains("episodic/episodic.hnsw.tmp"));

  const BrainConfig unopenable = home.unopenable_config();
  FallbackStart start = start_with_fallback(unopenable, nullptr);
  ASSERT_FALSE(start.engine.ok());
  const std::string refusal = "the default data folder " + home.data_folder().string() +
                              " is not used in place of the configured data folder " +
                              (home.root() / "configured").string() +
                              ": Another Velmorinth instance is running (lockfile: " + home.lock_path().string() + ")";
  EXPECT_TRUE(start.engine.error().starts_with("fatal MAS initialization failure; primary error: "))
      << start.engine.error();
  EXPECT_TRUE(start.engine.error().ends_with("; fallback error: " + refusal)) << start.engine.error();
  ASSERT_EQ(start.events.size(), 2u);
  EXPECT_EQ(start.events[0].level, spdlog::level::err);
  EXPECT_TRUE(start.events[0].message.starts_with("failed to initialize MAS with supplied config: "));
  EXPECT_EQ(start.events[1].level, spdlog::level::err);
  EXPECT_EQ(start.events[1].message, refusal);

  EXPECT_EQ(changed_files(before, look_at_folder(home.data_folder())), std::vector<std::string>{});
  EXPECT_EQ(other.acks().size(), 1u);
}

}  // namespace
}  // namespace brain_core
