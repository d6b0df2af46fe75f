// Fitting embeddings to the configured dimension: every vector that reaches a
// memory tier must have exactly `embedding_dim` floats.
//
// The dimension itself comes from the configuration (768 when it cannot be
// loaded); callers pass it in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brain_core {

// A new vector of exactly `target` floats. A source of that length is copied
// unchanged (no normalisation). Any other length is resampled by taking, for
// output position j, source[floor(j x max(len, 1) / target)] (growing repeats
// elements, shrinking skips them; an empty source gives zeros), then divided
// by its Euclidean norm when that norm is above 1e-9. A target too large to
// allocate ends the process like any other allocation failure.
std::vector<float> resize_embedding(std::span<const float> source, uint64_t target) noexcept;

}  // namespace brain_core
