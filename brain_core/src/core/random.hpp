// Cryptographically secure random bytes (OpenSSL's generator).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"

namespace brain_core {

// Fills `out` with secure random bytes. Aborts the process if the generator
// fails: continuing with predictable keys or nonces would be worse.
void secure_random_fill(uint8_t* out, size_t n);
Bytes secure_random_bytes(size_t n);
uint64_t secure_random_u64();

}  // namespace brain_core
