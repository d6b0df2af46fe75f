// SipHash, the keyed 64-bit hash, with its round counts as parameters.
//
// SipHash-1-3 (one compression round, three finalisation rounds) under an
// all-zero key places the idempotency filter's bits and hashes recall query
// texts for the retrieval log; SipHash-2-4 is the published reference form
// and checks the implementation. The hasher takes a byte stream in pieces:
// feeding "ab" then "c" gives the hash of "abc".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.hpp"

namespace brain_core {

class SipHasher {
 public:
  // `c_rounds` compression rounds per 8-byte word, `d_rounds` finalisation rounds.
  SipHasher(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1);

  // SipHash-1-3 with both key halves zero.
  static SipHasher sip13_zero_key() { return SipHasher(1, 3, 0, 0); }

  void update(ByteView data);
  void update(std::string_view data);
  void update_byte(uint8_t b);
  // The hash of everything fed so far; the hasher itself is unchanged.
  uint64_t finish() const;

 private:
  void compress(uint64_t m);

  int c_rounds_;
  int d_rounds_;
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;     // pending bytes, little-endian, fewer than 8
  size_t tail_len_ = 0;
  uint64_t total_len_ = 0;
};

// SipHash-1-3 under the all-zero key over `data`.
uint64_t siphash13_zero_key(std::string_view data);

}  // namespace brain_core
