// The product-quantizer codes of an index, all of one length, one after another in one block: code p
// is the width() bytes at p x width(). One block rather than one allocation per code, because an
// 8-byte code in a vector of its own costs about 56 bytes of heap and bookkeeping per stored memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.hpp"

namespace brain_core {

class PQCodes {
 public:
  PQCodes() = default;
  // n codes of `width` zero bytes.
  PQCodes(size_t n, size_t width) : bytes_(n * width, 0), width_(width), count_(n) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The length of every code: fixed by the first code added to an empty set.
  size_t width() const { return width_; }

  ByteView operator[](size_t p) const { return ByteView(bytes_.data() + p * width_, width_); }
  std::span<uint8_t> mutable_code(size_t p) { return std::span<uint8_t>(bytes_.data() + p * width_, width_); }

  // Appends a code. Into an empty set it fixes the width; afterwards every code a consistent index
  // makes has that width. A code of another length (from a damaged index whose quantizer disagrees
  // with its codes, which the shape check refuses) is padded with zero bytes or cut to the width.
  void push_back(ByteView code);
  void pop_back();
  // Code `from` takes the place of code `to` (the swap-remove of a position).
  void copy_code(size_t from, size_t to);
  // Room for n codes of `width` bytes in all.
  void reserve(size_t n, size_t width) { bytes_.reserve(n * width); }
  void shrink_to_fit() { bytes_.shrink_to_fit(); }
  void clear();
  // The heap bytes the block holds.
  size_t capacity_bytes() const { return bytes_.capacity(); }

  // Equal codes in the same order (an emptied set equals a new one, whatever width it had).
  bool operator==(const PQCodes& other) const { return count_ == other.count_ && bytes_ == other.bytes_; }

 private:
  Bytes bytes_;
  size_t width_ = 0;
  size_t count_ = 0;
};

}  // namespace brain_core
