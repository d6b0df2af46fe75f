// How the IVF-PQ training spreads independent work over the oneTBB pool.
#pragma once

#include <cstddef>
#include <functional>

namespace brain_core {

enum class Parallelism { sequential, parallel };

namespace detail {

// Runs body(begin, end) over [0, n): in one piece, or split across the oneTBB pool in pieces of at
// least `grain`. Only for work whose pieces are independent, so the split never changes a result.
void for_each_range(size_t n, Parallelism parallelism, size_t grain,
                    const std::function<void(size_t, size_t)>& body);

}  // namespace detail
}  // namespace brain_core
