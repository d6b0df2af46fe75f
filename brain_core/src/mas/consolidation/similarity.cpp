// The consolidation pass's arithmetic (see similarity.hpp).
#include "mas/consolidation/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "core/clock.hpp"
#include "core/text/unicode_text.hpp"
#include "mas/text.hpp"
#include "semantic/embedding_fit.hpp"
#include "semantic/hash_embedding.hpp"

namespace brain_core {

std::vector<float> bytes_as_f32(ByteView bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    // Walks from the highest byte down so that byte 0 ends in the low bits, whatever the host's
    // byte order: 00 00 80 3F becomes 0x3F800000, which is 1.0.
    for (int k = 3; k >= 0; --k) bits = (bits << 8) | bytes[i * 4 + static_cast<size_t>(k)];
    std::memcpy(&out[i], &bits, sizeof bits);
  }
  return out;
}

std::vector<float> hash_fallback_embedding(ByteView content, uint64_t dim) {
  // Divides the content size instead of multiplying dim, which could overflow. With dim 3, content
  // of 10 bytes holds 10 / 4 = 2 whole floats and gives zeros, while 12 bytes are enough. The
  // check also keeps first(dim * 4) within the content.
  if (dim == 0 || content.size() / 4 < dim) return std::vector<float>(dim, 0.0f);
  std::vector<float> v = bytes_as_f32(content.first(dim * 4));
  for (float& x : v) {
    if (!std::isfinite(x)) x = 0.0f;
  }
  return v;
}

float dot_f32(std::span<const float> a, std::span<const float> b) {
  constexpr size_t kLanes = 16;
  const size_t n = std::min(a.size(), b.size());
  float acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t k = 0; k < kLanes; ++k) acc[k] += a[i + k] * b[i + k];
  }
  // The remainder starts at lane 0 again: of 18 values, those at 16 and 17 are added to lanes 0
  // and 1.
  for (size_t k = 0; i + k < n; ++k) acc[k] += a[i + k] * b[i + k];
  float sum = 0.0f;
  for (float lane : acc) sum += lane;
  return sum;
}

SimilarityVector similarity_vector(std::vector<float> values) {
  SimilarityVector v;
  // The norm has to be taken before the move below empties the argument.
  v.norm_sq = dot_f32(values, values);
  v.values = std::move(values);
  return v;
}

namespace {

std::optional<float> cosine_from(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return std::nullopt;
  // Two roots are taken because the product na * nb can leave the f32 range: norms of 1e20 each
  // would multiply to infinity, while their roots multiply to 1e20.
  const float cosine = dot / (std::sqrt(nb) * std::sqrt(na));
  // A NaN or infinite cosine would pass or fail the thresholds by accident
  // (NaN is "not below 0.92"); it means no similarity.
  if (!std::isfinite(cosine)) return std::nullopt;
  return cosine;
}

}  // namespace

std::optional<float> consolidation_cosine(std::span<const float> a, std::span<const float> b) {
  const size_t m = std::min(a.size(), b.size());
  if (m == 0) return std::nullopt;
  a = a.first(m);
  b = b.first(m);
  return cosine_from(dot_f32(a, b), dot_f32(a, a), dot_f32(b, b));
}

std::optional<float> consolidation_cosine(const SimilarityVector& a, const SimilarityVector& b) {
  // The stored norms cover whole vectors, so they fit the dot product only when the lengths agree.
  // Otherwise the span overload recomputes both norms over the common prefix.
  if (a.values.size() != b.values.size()) return consolidation_cosine(a.values, b.values);
  if (a.values.empty()) return std::nullopt;
  return cosine_from(dot_f32(a.values, b.values), a.norm_sq, b.norm_sq);
}

std::vector<float> merge_embeddings(std::span<const float> a, std::span<const float> b, uint64_t dim) {
  const size_t m = std::min(a.size(), b.size());
  if (m == 0) return std::vector<float>(dim, 0.0f);
  std::vector<float> mean(m);
  for (size_t i = 0; i < m; ++i) mean[i] = (a[i] + b[i]) * 0.5f;
  return resize_embedding(mean, dim);
}

std::vector<float> fact_embedding(std::span<const float> a, bool a_stands_in, std::span<const float> b,
                                  bool b_stands_in, std::string_view text, uint64_t dim) {
  if (a_stands_in && b_stands_in) return hash_embedding(text, dim);
  // The mean of one vector is that vector, fitted as a mean is.
  if (a_stands_in) return merge_embeddings(b, b, dim);
  if (b_stands_in) return merge_embeddings(a, a, dim);
  return merge_embeddings(a, b, dim);
}

std::vector<HotEntry> recent_important_filter(std::vector<HotEntry> entries, int64_t now) {
  // Both bounds are strict: importance of exactly 0.5 or an age of exactly one day drops the
  // entry. Because the test is negated, a NaN importance is dropped too.
  std::erase_if(entries, [now](const HotEntry& e) {
    // Signed difference: an entry dated after now is recent.
    return !(e.header.importance > kRecentImportance && sat_sub(now, e.header.created_at) < kRecentWindowMicros);
  });
  return entries;
}

namespace {

std::set<std::string> long_words(ByteView bytes) {
  std::set<std::string> words;
  for (std::string& w : alphanumeric_words(bytes_to_text(bytes))) {
    // The length is in UTF-8 bytes, not letters: "the" (3 bytes) is dropped, "été" (5 bytes)
    // stays.
    if (w.size() > 3) words.insert(std::move(w));
  }
  return words;
}

}  // namespace

std::vector<std::string> shared_keywords(ByteView a, ByteView b, size_t n) {
  const std::set<std::string> wa = long_words(a);
  const std::set<std::string> wb = long_words(b);
  std::vector<std::string> common;
  // set_intersection needs sorted input, which the sets provide; they also remove repeats, so a
  // word is shared once and the cut to n keeps the lowest words.
  std::set_intersection(wa.begin(), wa.end(), wb.begin(), wb.end(), std::back_inserter(common));
  if (common.size() > n) common.resize(n);
  return common;
}

std::string content_lowercase(ByteView content) { return unicode_to_lower(bytes_to_text(content)); }

std::unordered_set<std::string> existing_contents_lowercase(const ContentMap& contents) {
  std::unordered_set<std::string> out;
  out.reserve(contents.size());
  for (const auto& [id, bytes] : contents) out.insert(content_lowercase(bytes));
  return out;
}

ImportanceDeltas review_proximity_deltas(const RecordMap& records, int64_t now, int64_t window) {
  ImportanceDeltas deltas;
  for (const auto& [id, record] : records) {
    // Positive means overdue. With a window of 60 s, a review 30 s ahead gives -30,000,000 and the
    // near delta, one 120 s past gives the overdue delta, and one 120 s ahead gets no entry.
    const int64_t diff = sat_sub(now, record.next_review_at);
    if (diff >= -window && diff <= window) {
      deltas[id] = kReviewNearDelta;
    } else if (diff > window) {
      deltas[id] = kReviewOverdueDelta;
    }
  }
  return deltas;
}

}  // namespace brain_core
