// Checksums and message digests: CRC-32 (IEEE, zlib), SHA-256 and
// HMAC-SHA-256 (OpenSSL), and a constant-time comparison for MACs.
#pragma once

#include <array>
#include <cstdint>

#include "core/bytes.hpp"

namespace brain_core {

using Digest32 = std::array<uint8_t, 32>;

uint32_t crc32(ByteView data);
// Continues a CRC-32 over more data; start with `crc32_init()`.
uint32_t crc32_update(uint32_t crc, ByteView data);
constexpr uint32_t crc32_init() { return 0; }

Digest32 sha256(ByteView data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Digest32 finish();

 private:
  void* ctx_;
};

Digest32 hmac_sha256(ByteView key, ByteView data);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace brain_core
