#include "core/heap_release.hpp"

#include <chrono>

#include "core/phase_times.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brain_core {

namespace {

constexpr int kTopKeptBytes = 1 << 20;
constexpr int kOwnMappingBytes = 128 << 10;

}  // namespace

double release_free_heap_pages() {
  const auto t0 = std::chrono::steady_clock::now();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  return millis_since(t0);
}

void bound_heap_tops() {
#if defined(__GLIBC__)
  ::mallopt(M_TRIM_THRESHOLD, kTopKeptBytes);
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
#endif
}

}  // namespace brain_core
