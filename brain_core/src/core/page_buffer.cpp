/*
 * Maps anonymous private memory, faults it in up front and unmaps it when the owner goes away.
 * Ownership moves with the object, and a null pointer marks an empty buffer that has nothing to
 * unmap.
 */
#include "core/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace brain_core {
namespace {

// Huge pages where the system grants them: a 2 MiB page is one fault and
// one TLB entry instead of 512.
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

PageBuffer::PageBuffer(PageBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(data_, size_);
    // Emptying the source leaves its destructor nothing to unmap.
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Result<PageBuffer> PageBuffer::make(size_t bytes) {
  PageBuffer out;
  if (bytes == 0) return out;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t unit = bytes >= kHugePage ? kHugePage : page;
  // Rounds up to whole units, so size() may exceed the request: with 4096-byte pages, 5000 bytes
  // become 8192, and 3 MiB become 4 MiB.
  const size_t length = (bytes + unit - 1) / unit * unit;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return fail("cannot map " + std::to_string(length) + " bytes: " + std::strerror(errno));
  }
  // Must precede the touching loop, whose faults allocate the pages. The result is ignored because
  // ordinary pages work as well.
  if (unit == kHugePage) (void)::madvise(p, length, MADV_HUGEPAGE);
  out.data_ = static_cast<uint8_t*>(p);
  out.size_ = length;
  for (size_t at = 0; at < length; at += page) out.data_[at] = 0;
  return out;
}

}  // namespace brain_core
