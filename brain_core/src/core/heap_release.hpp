// Gives the pages of freed heap memory back to the system.
//
// glibc's malloc keeps what a thread frees inside that thread's arena, and
// returns memory to the system only from the top of an arena. After a burst
// of passing allocations spread over many threads (the start-up load decodes
// the whole log on every core; a checkpoint copies a tier before saving it),
// the freed chunks lie between lasting ones and their pages stay resident:
// at 100,000 memories about as many bytes again as the engine holds.
//
// The call walks every arena under its lock, so it belongs after such a
// burst, never on a request's path.
#pragma once

namespace brain_core {

void release_free_heap_pages();

// Releases them when the scope ends, on every way out of it.
struct ReleaseFreeHeapPagesOnExit {
  ReleaseFreeHeapPagesOnExit() = default;
  ReleaseFreeHeapPagesOnExit(const ReleaseFreeHeapPagesOnExit&) = delete;
  ReleaseFreeHeapPagesOnExit& operator=(const ReleaseFreeHeapPagesOnExit&) = delete;
  ~ReleaseFreeHeapPagesOnExit() { release_free_heap_pages(); }
};

}  // namespace brain_core
