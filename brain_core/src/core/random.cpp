/*
 * Fills buffers from OpenSSL's random generator and aborts the process if it fails, so callers
 * have no error to handle and never receive unfilled bytes.
 */
#include "core/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace brain_core {

void secure_random_fill(uint8_t* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes its length as an int, so larger requests go in pieces of at most INT_MAX
    // bytes.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      std::fputs("fatal: secure random generator failed\n", stderr);
      std::abort();
    }
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

Bytes secure_random_bytes(size_t n) {
  Bytes b(n);
  if (n > 0) secure_random_fill(b.data(), n);
  return b;
}

uint64_t secure_random_u64() {
  uint64_t v;
  secure_random_fill(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

}  // namespace brain_core
