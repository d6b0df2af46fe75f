// Gives the pages of freed heap memory back to the system.
//
// glibc's malloc keeps what a thread frees inside that thread's arena, and
// returns memory to the system only from the top of an arena. After a burst
// of passing allocations spread over many threads (the start-up load decodes
// the whole log on every core; a checkpoint copies a tier before saving it),
// the freed chunks lie between lasting ones and their pages stay resident:
// at 100,000 memories over a third again of what the engine holds.
//
// The call walks every arena under its lock, so it belongs after such a
// burst, never on a request's path.
#pragma once

namespace brain_core {

// The milliseconds it took.
double release_free_heap_pages();

// Fixes the allocator's two thresholds: a free that leaves more than 1 MiB
// free at the top of an arena gives it back, and a block of 128 KiB or more
// (glibc's starting value) is a mapping of its own. Left alone, glibc raises
// both once a large block is freed (the load frees a few), up to 64 MiB kept
// at the top of every arena, and the call above never reaches the top of an
// arena other than the main one. Process-wide; the service's steady state.
void bound_heap_tops();

// The same top, but blocks up to 32 MiB (glibc's largest threshold) come
// from the arenas while the scope lasts, and bound_heap_tops on every way out
// of it. For a load that makes and frees many passing blocks of a few hundred
// KiB to a few MiB (decode buffers, vectors growing): each would otherwise be
// a mapping of its own, every page of it faulted in zero-filled and unmapped
// at its free, where the arenas reuse what the load frees. The load gives
// back the free pages left between its lasting blocks (release_free_heap_pages)
// before the scope ends. Process-wide.
class HeapBoundsForLoad {
 public:
  HeapBoundsForLoad();
  HeapBoundsForLoad(const HeapBoundsForLoad&) = delete;
  HeapBoundsForLoad& operator=(const HeapBoundsForLoad&) = delete;
  ~HeapBoundsForLoad() { bound_heap_tops(); }
};

// Releases them when the scope ends, on every way out of it.
struct ReleaseFreeHeapPagesOnExit {
  ReleaseFreeHeapPagesOnExit() = default;
  ReleaseFreeHeapPagesOnExit(const ReleaseFreeHeapPagesOnExit&) = delete;
  ReleaseFreeHeapPagesOnExit& operator=(const ReleaseFreeHeapPagesOnExit&) = delete;
  ~ReleaseFreeHeapPagesOnExit() { (void)release_free_heap_pages(); }
};

}  // namespace brain_core
