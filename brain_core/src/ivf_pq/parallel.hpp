// How the IVF-PQ training spreads independent work over the oneTBB pool.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>

namespace brain_core {

enum class Parallelism { sequential, parallel };

namespace detail {

// Runs body(begin, end) over [0, n): in one piece, or split across the oneTBB pool in pieces of at
// least `grain`. Only for work whose pieces are independent, so the split never changes a result.
template <class Body>
void for_each_range(size_t n, Parallelism parallelism, size_t grain, Body&& body) {
  if (parallelism == Parallelism::sequential || n <= grain) {
    body(size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

}  // namespace detail
}  // namespace brain_core
