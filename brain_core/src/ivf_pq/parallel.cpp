#include "ivf_pq/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace brain_core::detail {

void for_each_range(size_t n, Parallelism parallelism, size_t grain,
                    const std::function<void(size_t, size_t)>& body) {
  if (parallelism == Parallelism::sequential || n <= grain) {
    body(0, n);
    return;
  }
  // Isolated: while it waits for its pieces, the calling thread runs only
  // those pieces. Training runs inside a durable-write job that holds the
  // semantic store's lock; a thread free to steal would pick up the next
  // queued write, block on that same lock and never return.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  });
}

}  // namespace brain_core::detail
