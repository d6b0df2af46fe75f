// A large buffer for one passing use, such as a copy taken under a lock and
// written out after it: pages mapped from the system and touched when the
// buffer is made (so the copy that fills them later takes no page fault while
// the lock is held), and unmapped when it is destroyed (so they go back to the
// system at once, whatever the allocator would keep).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace brain_core {

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& o) noexcept;
  PageBuffer& operator=(PageBuffer&& o) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // At least `bytes` bytes (none: an empty buffer), every page touched.
  static Result<PageBuffer> make(size_t bytes);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace brain_core
