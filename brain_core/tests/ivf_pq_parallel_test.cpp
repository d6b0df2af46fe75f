#include "ivf_pq/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace brain_core {
namespace {

thread_local bool g_inside_split_work = false;

// Training runs inside pool jobs that hold a lock; if the thread waiting for
// its pieces could pick up another queued job, that job would block on the
// same lock. The waiting thread must run nothing but its own pieces.
TEST(IvfPqParallel, WaitingThreadRunsOnlyItsOwnPieces) {
  std::atomic<int> started_inside{0};
  tbb::task_arena arena(4);
  arena.execute([&] {
    tbb::task_group jobs;
    for (int j = 0; j < 64; ++j) {
      jobs.run([&] {
        if (g_inside_split_work) started_inside.fetch_add(1);
        g_inside_split_work = true;
        detail::for_each_range(32, Parallelism::parallel, 1, [](size_t, size_t) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
          while (std::chrono::steady_clock::now() < until) {
          }
        });
        g_inside_split_work = false;
      });
    }
    jobs.wait();
  });
  EXPECT_EQ(started_inside.load(), 0);
}

}  // namespace
}  // namespace brain_core
