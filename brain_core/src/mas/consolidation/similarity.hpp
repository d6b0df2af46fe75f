// The pure arithmetic of the consolidation pass: how it reads a memory's
// bytes as a vector when it has no embedding, how it compares and merges
// embeddings, which hot-buffer entries count as recent and important, which
// words two texts share, and how close a review date moves importance.
//
// Nothing here takes a lock or reads a clock; the pass (mas/consolidation/pass.hpp)
// hands in what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "hot_buffer.hpp"
#include "mas/parts.hpp"

namespace brain_core {

// Similarity above this links two memories (type 0); a generalisation pair
// needs at least kGeneralizeSimilarity.
inline constexpr float kLinkSimilarity = 0.85f;
inline constexpr float kGeneralizeSimilarity = 0.92f;
// An entry is promoted to the semantic store and the archive above this.
inline constexpr float kPromoteImportance = 0.7f;
// The recent list keeps entries above this importance, younger than a day.
inline constexpr float kRecentImportance = 0.5f;
inline constexpr int64_t kRecentWindowMicros = 86'400'000'000;
// Review-proximity window: a review due within it raises importance.
inline constexpr int64_t kReviewWindowMicros = 60'000'000;
inline constexpr float kReviewNearDelta = 0.1f;
inline constexpr float kReviewOverdueDelta = -0.05f;

// Importance changes by memory id.
using ImportanceDeltas = std::unordered_map<MemoryId, float>;

// Consecutive little-endian f32 values, 4 bytes each; a trailing remainder of
// fewer than 4 bytes is ignored.
std::vector<float> bytes_as_f32(ByteView bytes);

// The vector the pass uses for a memory without an embedding: `dim` zeros
// when the content is shorter than 4 x dim bytes, else its first 4 x dim bytes
// read as floats, each NaN or infinite value replaced by 0 so that no
// non-number reaches a tier or a similarity.
std::vector<float> hash_fallback_embedding(ByteView content, uint64_t dim);

// The dot product in f32, summed in 16 interleaved lanes that are then added
// in order (for up to 16 values: exactly the sequential sum).
float dot_f32(std::span<const float> a, std::span<const float> b);

// An embedding with its squared norm, computed once for many comparisons.
struct SimilarityVector {
  std::vector<float> values;
  float norm_sq = 0.0f;
};
SimilarityVector similarity_vector(std::vector<float> values);

// The cosine over the common prefix: dot / (sqrt(nb) x sqrt(na)). None (no
// similarity) when the prefix is empty, a norm is 0, or the result is not a
// finite number.
std::optional<float> consolidation_cosine(std::span<const float> a, std::span<const float> b);
std::optional<float> consolidation_cosine(const SimilarityVector& a, const SimilarityVector& b);

// The element-wise mean over the common prefix fitted to `dim`; `dim` zeros
// when the prefix is empty.
std::vector<float> merge_embeddings(std::span<const float> a, std::span<const float> b, uint64_t dim);

// The vector of a generalised fact of two memories: the mean of their
// clients' embeddings (merge_embeddings). A stand-in (`a_stands_in`,
// `b_stands_in`: the hash embedding of a memory stored without one) means
// nothing and takes no part; a fact of stand-ins only gets the hash
// embedding of its own text, as a memory stored without an embedding does,
// so that every reader knows it for one.
std::vector<float> fact_embedding(std::span<const float> a, bool a_stands_in, std::span<const float> b,
                                  bool b_stands_in, std::string_view text, uint64_t dim);

// The entries with importance above 0.5 and created less than a day before
// `now` (entries dated in the future are kept), in their order.
std::vector<HotEntry> recent_important_filter(std::vector<HotEntry> entries, int64_t now);

// The first n words, byte-wise ascending, that both texts contain: each text
// decoded leniently, split on white space, trimmed of non-alphanumeric ends,
// ASCII-lower-cased, words of 3 bytes or fewer dropped.
std::vector<std::string> shared_keywords(ByteView a, ByteView b, size_t n);

// The fully lower-cased text of one content, as `existing_contents_lowercase` holds it.
std::string content_lowercase(ByteView content);
// Every content of the map, lower-cased.
std::unordered_set<std::string> existing_contents_lowercase(const ContentMap& contents);

// For every record: +0.1 when its review is due within `window` of now
// (either side), -0.05 when it is overdue by more than `window`, none when it
// is further away.
ImportanceDeltas review_proximity_deltas(const RecordMap& records, int64_t now, int64_t window);

}  // namespace brain_core
