/*
 * Turns a 64-bit seed into a reproducible stream of 32-bit words and shapes those into bounded
 * draws. The seed is expanded once into a key; each refill then mixes that key with a block
 * counter into 16 words, handed out in order. The bounded draws reject and retry, so how many
 * words one consumes depends on the values, and adding or reordering draws shifts all later ones.
 */
#include "ivf_pq/seeded_rng.hpp"

#include <bit>
#include <cstring>

namespace brain_core {

namespace {

constexpr int kRounds = 12;

inline void quarter_round(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 7);
}

}  // namespace

SeededRng::SeededRng(uint64_t seed) : key_(expand_seed(seed)) {}

std::array<uint32_t, 8> SeededRng::expand_seed(uint64_t seed) {
  // PCG32 with the published multiplier and increment; each output word becomes one little-endian
  // 4-byte key chunk, i.e. one key word as it is.
  constexpr uint64_t kMul = 6364136223846793005ULL;
  constexpr uint64_t kInc = 11634580027462260723ULL;
  std::array<uint32_t, 8> key{};
  uint64_t state = seed;
  for (auto& word : key) {
    // The state advances before it is output, so even seed 0 does not start from a zero state.
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return key;
}

std::array<uint32_t, 16> SeededRng::block(const std::array<uint32_t, 8>& key, uint64_t counter, int rounds) {
  std::array<uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (size_t i = 0; i < 8; ++i) input[4 + i] = key[i];
  input[12] = static_cast<uint32_t>(counter);
  input[13] = static_cast<uint32_t>(counter >> 32);
  input[14] = 0;  // zero nonce
  input[15] = 0;
  std::array<uint32_t, 16> w = input;
  // Each pass is two rounds, columns then diagonals, so 12 rounds take 6 passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(w.data(), 0, 4, 8, 12);
    quarter_round(w.data(), 1, 5, 9, 13);
    quarter_round(w.data(), 2, 6, 10, 14);
    quarter_round(w.data(), 3, 7, 11, 15);
    quarter_round(w.data(), 0, 5, 10, 15);
    quarter_round(w.data(), 1, 6, 11, 12);
    quarter_round(w.data(), 2, 7, 8, 13);
    quarter_round(w.data(), 3, 4, 9, 14);
  }
  for (size_t i = 0; i < 16; ++i) w[i] += input[i];
  return w;
}

void SeededRng::refill() {
  buffer_ = block(key_, counter_++, kRounds);
  next_ = 0;
}

uint32_t SeededRng::next_u32() {
  if (next_ == buffer_.size()) refill();
  return buffer_[next_++];
}

uint64_t SeededRng::next_u64() {
  // Separate statements fix which word is drawn first; within one expression the order would be
  // unspecified.
  const uint64_t lo = next_u32();
  const uint64_t hi = next_u32();
  return lo | (hi << 32);
}

uint64_t SeededRng::below(uint64_t n) {
  if (n == 0) return 0;
  // Accepting n times a power of two low halves gives every result equally many inputs: for n = 5
  // the shift is 61, so 5 x 2^61 of the 2^64 low halves pass, 2^61 per result.
  const uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * n;
    if (static_cast<uint64_t>(product) <= zone) return static_cast<uint64_t>(product >> 64);
  }
}

float SeededRng::uniform_below(float t) {
  for (;;) {
    const uint32_t bits = (next_u32() >> 9) | 0x3f800000u;  // a float in [1, 2)
    float one_to_two;
    std::memcpy(&one_to_two, &bits, sizeof one_to_two);
    const float r = (one_to_two - 1.0f) * t;
    // A product that rounds up to t is redrawn, keeping the bound exclusive.
    if (r < t) return r;
  }
}

}  // namespace brain_core
