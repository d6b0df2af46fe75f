#include "ivf_pq/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace brain_core::detail {

void for_each_range(size_t n, Parallelism parallelism, size_t grain,
                    const std::function<void(size_t, size_t)>& body) {
  if (parallelism == Parallelism::sequential || n <= grain) {
    body(0, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

}  // namespace brain_core::detail
