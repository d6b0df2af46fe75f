/*
 * Computes a keyed 64-bit SipHash over bytes that arrive in pieces of any size. The update methods
 * gather input into little-endian 8-byte words, compress mixes each full word into the four state
 * words, and finish closes the hash on copies of them.
 */
#include "core/siphash.hpp"

namespace brain_core {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::update_byte(uint8_t b) {
  // Each byte goes above those already pending: the third one, with tail_len_ at 2, is shifted by
  // 16 bits.
  tail_ |= static_cast<uint64_t>(b) << (8 * tail_len_);
  ++total_len_;
  if (++tail_len_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
}

void SipHasher::update(ByteView data) {
  size_t i = 0;
  // Fill a pending word byte by byte, then take whole words straight from the input.
  while (i < data.size() && tail_len_ != 0) update_byte(data[i++]);
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | data[i + static_cast<size_t>(j)];
    compress(m);
    total_len_ += 8;
  }
  while (i < data.size()) update_byte(data[i++]);
}

void SipHasher::update(std::string_view data) { update(as_bytes(data)); }

uint64_t SipHasher::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The top byte holds the total length modulo 256; at most 7 pending bytes leave it free. After
  // "abc" the block is 0x0300000000636261.
  const uint64_t b = (total_len_ << 56) | tail_;
  v3 ^= b;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13_zero_key(std::string_view data) {
  SipHasher h = SipHasher::sip13_zero_key();
  h.update(data);
  return h.finish();
}

}  // namespace brain_core
