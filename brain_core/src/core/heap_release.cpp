#include "core/heap_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brain_core {

namespace {

constexpr int kTopKeptBytes = 1 << 20;
constexpr int kOwnMappingBytes = 128 << 10;

}  // namespace

void release_free_heap_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void bound_heap_tops() {
#if defined(__GLIBC__)
  ::mallopt(M_TRIM_THRESHOLD, kTopKeptBytes);
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
#endif
}

}  // namespace brain_core
