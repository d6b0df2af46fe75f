// The hash embedding: the vector that stands in for a memory's or a query's
// embedding when the client sends none.
//
// It is built from the text's bytes alone and carries no meaning: two texts
// that share a word need not be near, two that share their first bytes are.
// Recall therefore compares texts by their words, not by these vectors, and
// tells a stand-in from a client's vector by building it again.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brain_core {

// 64-bit FNV-1a over the text's bytes; each byte adds byte/255 to the slot
// the running hash names (h mod dim), a slot saturating at 1.0. Not
// normalised; an empty text gives zeros.
std::vector<float> hash_embedding(std::string_view text, uint64_t dim);
// The same at the configured embedding dimension (configured_embedding_dim).
std::vector<float> hash_embedding(std::string_view text);

// Whether `vector` is the hash embedding of `text` at the vector's own length
// (an empty vector is not).
bool is_hash_embedding_of(std::span<const float> vector, std::string_view text);

}  // namespace brain_core
