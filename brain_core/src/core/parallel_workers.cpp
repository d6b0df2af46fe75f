/*
 * Holds a oneTBB scheduler handle and finalizes it on destruction, with std::nothrow so that
 * failure is returned, not thrown from the destructor.
 */
#include "core/parallel_workers.hpp"

#include <new>

namespace brain_core {

JoinParallelWorkersOnExit::JoinParallelWorkersOnExit() : handle_(tbb::attach{}) {}

JoinParallelWorkersOnExit::~JoinParallelWorkersOnExit() { (void)tbb::finalize(handle_, std::nothrow); }

}  // namespace brain_core
