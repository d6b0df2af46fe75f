// The recall tests' engine.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/retrieve.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {

// An engine on a clock that stands still unless a test moves it.
struct RecallFixture {
  // Declared before config, whose initializer reads its path; destruction runs in reverse, so the
  // fixture lets go of the engine before the directory.
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  BrainConfig config = small_config(dir.path());
  std::shared_ptr<MasEngine> engine;

  RecallFixture() { open(); }
  // With the configuration changed by `adjust` first.
  explicit RecallFixture(const std::function<void(BrainConfig&)>& adjust) {
    adjust(config);
    open();
  }
  void open() {
    auto made = mas_new(config, clock);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    // On failure the test is marked failed and engine keeps its former value, null on the first
    // open.
    if (made) engine = *made;
  }
  MemoryId store(MemoryInput in) {
    auto id = mas_store_allow_duplicates(*engine, std::move(in));
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? *id : MemoryId{};
  }
  std::vector<RecallHit> recall(RecallQuery q) {
    mas_wait_pending_writes(*engine);
    auto hits = mas_recall(*engine, std::move(q));
    EXPECT_TRUE(hits) << (hits ? "" : hits.error());
    // Waits again, for writes the recall itself may have queued, so that a following record()
    // reads settled state.
    mas_wait_pending_writes(*engine);
    return hits ? std::move(*hits) : std::vector<RecallHit>{};
  }
  // Returns by value: the temporary lock lasts only until the result is made.
  MemoryRecord record(const MemoryId& id) { return engine->records.lock()->at(id); }
  ~RecallFixture() {
    // Null when open() failed.
    if (engine) mas_wait_pending_writes(*engine);
  }
};

}  // namespace brain_core
