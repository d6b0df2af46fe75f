/*
 * Trims and tunes glibc's process-wide heap; with another C library the bodies are empty and the
 * release measures only its own clock reads.
 */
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
constexpr int kOwnMappingBytesInLoad = 32 << 20;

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

// Earlier thresholds are not saved: of two overlapping scopes, the first to end restores the
// steady state for both.
HeapBoundsForLoad::HeapBoundsForLoad() {
#if defined(__GLIBC__)
  ::mallopt(M_TRIM_THRESHOLD, kTopKeptBytes);
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytesInLoad);
#endif
}

}  // namespace brain_core
