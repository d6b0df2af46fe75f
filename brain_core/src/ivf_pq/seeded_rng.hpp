// The deterministic generator behind index training: a ChaCha stream with 12 rounds whose 32-byte key
// is expanded from a 64-bit seed with PCG32 (XSH-RR). Training seeds it from the data size, so two
// trainings on the same vectors draw the same numbers and produce the same centroids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brain_core {

class SeededRng {
 public:
  explicit SeededRng(uint64_t seed);

  // The next output word of the stream.
  uint32_t next_u32();
  // Two consecutive output words, the first as the low half.
  uint64_t next_u64();
  // Uniform integer in [0, n) by widening multiplication with rejection; 0 when n is 0.
  uint64_t below(uint64_t n);
  // Uniform float in [0, t) for a finite t > 0. The caller guarantees t is finite and positive:
  // otherwise no draw can ever fall below t.
  float uniform_below(float t);

  // One ChaCha block (`rounds` rounds) for a 32-byte key, a 64-bit block counter and a zero nonce.
  // Exposed so the block function can be checked against published ChaCha20 vectors.
  static std::array<uint32_t, 16> block(const std::array<uint32_t, 8>& key, uint64_t counter, int rounds);
  // The eight key words that PCG32 expands from a seed.
  static std::array<uint32_t, 8> expand_seed(uint64_t seed);

 private:
  void refill();

  std::array<uint32_t, 8> key_;
  uint64_t counter_ = 0;
  std::array<uint32_t, 16> buffer_{};
  size_t next_ = 16;  // index of the next unused word in buffer_; 16 = empty
};

}  // namespace brain_core
