/*
 * Edits the packed block in place, keeping its length equal to the code count times the width, so
 * a code's offset follows from its position alone.
 */
#include "ivf_pq/pq_codes.hpp"

#include <algorithm>

namespace brain_core {

void PQCodes::push_back(ByteView code) {
  if (count_ == 0) {
    bytes_.clear();
    width_ = code.size();
  }
  const size_t n = std::min(code.size(), width_);
  bytes_.insert(bytes_.end(), code.begin(), code.begin() + static_cast<std::ptrdiff_t>(n));
  // Zero-fills what a short code left open: 5 bytes at width 8 gain 3 zeros.
  bytes_.resize((count_ + 1) * width_, 0);
  ++count_;
}

void PQCodes::pop_back() {
  if (count_ == 0) return;
  --count_;
  bytes_.resize(count_ * width_);
}

void PQCodes::copy_code(size_t from, size_t to) {
  if (from == to) return;
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(from * width_), width_,
              bytes_.begin() + static_cast<std::ptrdiff_t>(to * width_));
}

void PQCodes::clear() {
  bytes_.clear();
  count_ = 0;
}

}  // namespace brain_core
