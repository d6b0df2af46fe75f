// The compaction task's bookkeeping of its last successful pass.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ingest/compaction_task.hpp"

using namespace velmorinth_service;

namespace {

// Runs the task with a short period over a scripted list of pass results and
// stops it once every pass has run.
int64_t last_after(std::vector<std::optional<CompactionFlags>> passes) {
  auto clock = std::make_shared<brain_core::ManualClock>(1'700'000'000'000'000);
  auto last = std::make_shared<std::atomic<int64_t>>(0);
  std::mutex mu;
  std::condition_variable cv;
  size_t ran = 0;
  std::stop_source stop;
  auto handle = spawn_compaction_task(
      [&]() -> CompactionFlags {
        std::unique_lock l(mu);
        if (ran == passes.size()) return CompactionFlags{};  // a pass after the script, before the stop lands
        auto p = passes[ran];
        clock->advance_micros(1'000'000);
        ++ran;
        cv.notify_all();
        if (!p) throw std::runtime_error("run failed");
        return *p;
      },
      last, clock, stop.get_token(), std::chrono::milliseconds(1));
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ran == passes.size(); });
    stop.request_stop();
  }
  handle.join();
  return last->load();
}

}  // namespace

TEST(CompactionTask, LastPassTimeFollowsTheFlags) {
  const int64_t start = 1'700'000'000;
  struct Case {
    std::vector<std::optional<CompactionFlags>> passes;
    int64_t last;
  } cases[] = {
      {{CompactionFlags{false, true}}, start + 1},                             // graph only still counts
      {{CompactionFlags{true, false}}, start + 1},
      {{CompactionFlags{false, false}}, 0},                                    // both failed
      {{std::nullopt}, 0},                                                     // the run itself failed
      {{CompactionFlags{true, true}, CompactionFlags{false, false}}, start + 1},  // a failed pass changes nothing
      {{std::nullopt, CompactionFlags{true, true}}, start + 2},
  };
  for (const auto& c : cases) EXPECT_EQ(last_after(c.passes), c.last);
}

TEST(CompactionTask, TheFirstPassWaitsOneFullPeriod) {
  auto last = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<int> runs{0};
  std::stop_source stop;
  auto handle = spawn_compaction_task(
      [&] {
        ++runs;
        return CompactionFlags{true, true};
      },
      last, brain_core::system_clock(), stop.get_token(), std::chrono::hours(1));
  stop.request_stop();
  handle.join();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(last->load(), 0);
}
