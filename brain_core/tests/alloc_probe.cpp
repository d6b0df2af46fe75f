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

// The replaceable global allocation functions. The standard library's array
// forms forward to these; the nothrow form is replaced as well, because the
// address sanitizer supplies its own, whose blocks must not reach the
// free() below (std::stable_sort's temporary buffer takes that road).
void* operator new(std::size_t n) {
  if (probing && n > largest_request) largest_request = n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (probing && n > largest_request) largest_request = n;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
