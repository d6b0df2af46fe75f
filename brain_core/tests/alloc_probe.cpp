#include "alloc_probe.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool probing = false;
thread_local size_t largest_request = 0;

}  // namespace

namespace brain_core {

AllocationProbe::AllocationProbe() {
  largest_request = 0;
  probing = true;
}
AllocationProbe::~AllocationProbe() { probing = false; }
size_t AllocationProbe::largest() const { return largest_request; }

}  // namespace brain_core

// The replaceable global allocation functions. The array and nothrow forms
// of the standard library forward to these two.
void* operator new(std::size_t n) {
  if (probing && n > largest_request) largest_request = n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
