// Joins the parallel algorithms' worker threads at a known point before the
// process exits.
//
// oneTBB starts its workers on first use and, left alone, lets them run until
// the process exits, where they are stopped while exit() is already running.
// A worker's thread-local objects (the stemmer, the minhash buffers of the
// parallel fold) are then destroyed, or not, while the leak checker of the
// sanitizer build walks the heap: it reports them as leaked on some runs.
// Joining the workers first runs their thread-exit destructors in order.
//
// One object held for the process's main work: from the first line of main
// (or of a test run) to its end.
#pragma once

#include <oneapi/tbb/global_control.h>

namespace brain_core {

class JoinParallelWorkersOnExit {
 public:
  JoinParallelWorkersOnExit();
  JoinParallelWorkersOnExit(const JoinParallelWorkersOnExit&) = delete;
  JoinParallelWorkersOnExit& operator=(const JoinParallelWorkersOnExit&) = delete;
  // Waits for the workers to end. If parallel work is still running on
  // another thread the pool stays (nothing is waited for) and the process
  // exits as it would have without this object.
  ~JoinParallelWorkersOnExit();

 private:
  tbb::task_scheduler_handle handle_;
};

}  // namespace brain_core
