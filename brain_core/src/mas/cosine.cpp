/*
 * Rejects vectors unusable for cosines, testing values before the norm because a NaN or infinity
 * spoils both.
 */
#include "mas/cosine.hpp"

#include <cmath>

namespace brain_core {

std::optional<std::string_view> embedding_fault(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return "embedding values must be finite";
  }
  if (!std::isfinite(squared_norm(v))) return "embedding norm must be finite";
  return std::nullopt;
}

}  // namespace brain_core
