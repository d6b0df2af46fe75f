// Helpers shared by the episodic store's tests.
#pragma once

#include <cstdint>

#include "core/endian.hpp"
#include "core/memory_id.hpp"

namespace brain_core {

// Distinct ids whose vector-index keys (bytes 8..15) differ too; bytes 0..3
// hold n, so a hit's id gives its number back.
inline MemoryId episodic_test_id(uint32_t n) {
  MemoryId id;
  store_le32(id.bytes.data(), n);
  store_le32(id.bytes.data() + 12, n);
  id.bytes[8] = 0x80;
  return id;
}

}  // namespace brain_core
