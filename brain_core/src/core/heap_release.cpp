#include "core/heap_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brain_core {

void release_free_heap_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace brain_core
