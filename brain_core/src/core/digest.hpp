// Checksums and message digests: CRC-32 (IEEE, zlib), SHA-256 and
// HMAC-SHA-256 (OpenSSL), a prepared HMAC key for keys that sign many
// messages, and a constant-time comparison for MACs.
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
// The same CRC-32 as crc32, for large data (a file of hundreds of
// megabytes): its pieces are checksummed side by side over the oneTBB pool
// and combined.
uint32_t crc32_parallel(ByteView data);
// The CRC-32 of two pieces one after the other, from each piece's own CRC
// and the second's length.
uint32_t crc32_concat(uint32_t first, uint32_t second, size_t second_size);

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
  // The digest of the data so far; more data may follow.
  Digest32 digest() const;

 private:
  void* ctx_;
};

Digest32 hmac_sha256(ByteView key, ByteView data);

// An HMAC-SHA-256 key prepared once. The key schedule (the hashed inner and
// outer pads) is computed at construction; each `mac` call reuses it through
// a per-thread working context, so signing a short message costs little more
// than its SHA-256 blocks. Gives the same MACs as `hmac_sha256` with the same
// key. `mac` may run on any number of threads at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(ByteView key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key& o);
  HmacSha256Key& operator=(const HmacSha256Key& o);
  HmacSha256Key(HmacSha256Key&& o) noexcept;
  HmacSha256Key& operator=(HmacSha256Key&& o) noexcept;

  Digest32 mac(ByteView data) const;

 private:
  void* ctx_ = nullptr;  // keyed EVP_MAC_CTX; only ever duplicated, never run, so sharing it is safe
  uint64_t id_ = 0;      // never reused by another key, so a per-thread context cannot serve the wrong key
};

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace brain_core
