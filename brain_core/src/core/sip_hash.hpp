// SipHash, the keyed 64-bit hash, with its round counts as template
// arguments. Besides the streaming hasher, the state and its two steps are
// open to callers that hash many messages sharing a prefix: the near-duplicate
// signature hashes a hundred messages per shingle that differ only in their
// first word, and shares everything else.
//
// The engine uses SipHash-1-3 (one compression round per 8-byte word, three
// finalisation rounds) with both key halves zero in four forms, all of them
// byte streams fed to one hasher:
//  - the hash of a text: its UTF-8 bytes, then the byte 0xFF (`text_hash`;
//    the retrieval log writes it as lower-case hex without leading zeros);
//  - a MinHash permutation: the permutation number as 8 little-endian bytes,
//    then the shingle as a text (bytes and 0xFF);
//  - a filter bit position: the position number as one byte, then the key as
//    a text;
//  - a band of a signature: its values, each as 8 little-endian bytes.
// SipHash-2-4 is the published reference form; the tests check both against
// the reference vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace brain_core {

// The four state words and the two steps of SipHash with C compression and D
// finalisation rounds. Callers that hash many messages sharing a prefix (the
// MinHash permutations) keep states and run the steps themselves.
template <int C, int D>
struct SipState {
  uint64_t v0, v1, v2, v3;

  static SipState keyed(uint64_t k0, uint64_t k1) {
    return SipState{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                    k1 ^ 0x7465646279746573ULL};
  }

  // Absorbs one 8-byte word (its bytes read least significant first).
  void compress(uint64_t m) {
    v3 ^= m;
    for (int r = 0; r < C; ++r) round();
    v0 ^= m;
  }

  // The hash, given the last block: the total message length in the top byte
  // and the 0 to 7 bytes after the last whole word below it.
  uint64_t finalize(uint64_t last_block) const {
    SipState s = *this;
    s.compress(last_block);
    s.v2 ^= 0xFF;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }

  static constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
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
};

// A byte stream fed in pieces: feeding "ab" then "c" hashes "abc".
template <int C, int D>
class SipHasherRounds {
 public:
  explicit SipHasherRounds(uint64_t k0 = 0, uint64_t k1 = 0) : state_(SipState<C, D>::keyed(k0, k1)) {}

  void update(const uint8_t* data, size_t n) {
    size_t i = 0;
    // Complete a pending word first, then take whole words from the input.
    while (i < n && tail_len_ != 0) update_byte(data[i++]);
    for (; i + 8 <= n; i += 8) {
      uint64_t m = 0;
      for (int j = 7; j >= 0; --j) m = (m << 8) | data[i + static_cast<size_t>(j)];
      state_.compress(m);
      total_len_ += 8;
    }
    while (i < n) update_byte(data[i++]);
  }
  void update(ByteView data) { update(data.data(), data.size()); }
  void update(std::string_view data) { update(reinterpret_cast<const uint8_t*>(data.data()), data.size()); }

  void update_byte(uint8_t b) {
    tail_ |= static_cast<uint64_t>(b) << (8 * tail_len_);
    ++total_len_;
    if (++tail_len_ == 8) {
      state_.compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }

  // Eight bytes, least significant first.
  void update_u64_le(uint64_t v) {
    if (tail_len_ == 0) {
      state_.compress(v);
      total_len_ += 8;
      return;
    }
    for (int k = 0; k < 8; ++k) update_byte(static_cast<uint8_t>(v >> (8 * k)));
  }

  // A text as the engine's hash forms take it: its bytes, then 0xFF.
  void update_text(std::string_view text) {
    update(text);
    update_byte(0xFF);
  }

  // The hash of everything fed so far; the hasher can be fed further.
  uint64_t finish() const { return state_.finalize((total_len_ << 56) | tail_); }

  // The state after the whole words fed so far (meaningful when the length
  // fed is a multiple of 8).
  const SipState<C, D>& state() const { return state_; }

 private:
  SipState<C, D> state_;
  uint64_t tail_ = 0;  // pending bytes, least significant first, fewer than 8
  unsigned tail_len_ = 0;
  uint64_t total_len_ = 0;
};

using SipState13 = SipState<1, 3>;
using SipHasher13 = SipHasherRounds<1, 3>;
using SipHasher24 = SipHasherRounds<2, 4>;

// SipHash-1-3 with the all-zero key over the text's bytes and 0xFF.
inline uint64_t text_hash(std::string_view text) {
  SipHasher13 h;
  h.update_text(text);
  return h.finish();
}

// text_hash in lower-case hex, without prefix or leading zeros ("0" for 0).
std::string text_hash_hex(std::string_view text);

}  // namespace brain_core
