// Measures heap allocations made by the current thread while a probe is
// alive, so a test can show that a hostile length word costs no large
// allocation. The test binary replaces the global operator new for this
// (alloc_probe.cpp); allocations outside a probe are only passed through.
#pragma once

#include <cstddef>

namespace brain_core {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  // The largest single request since the probe started, in bytes.
  size_t largest() const;
};

}  // namespace brain_core
