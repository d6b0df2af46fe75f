/*
 * Finds the tail vectors nearest a query by scanning them all; the scan takes no lock itself,
 * since it works on a vector list the caller passes in, such as one held through the pointer
 * copied out under the tail's lock.
 */
#include "mas/state/episodic_tail.hpp"

#include <algorithm>
#include <utility>

namespace brain_core {
namespace {

// Squared L2 over eight running sums, so the loop keeps several lanes busy.
float tail_squared_l2(std::span<const float> a, std::span<const float> b) {
  float sums[8] = {};
  const size_t n = a.size();
  size_t i = 0;
  // Reads `b` over the length of `a`, so both must be equally long; of 10 values, 8 go into the
  // sums and the last 2 straight into the total.
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      sums[j] += d * d;
    }
  }
  float total = 0.0f;
  for (; i < n; ++i) total += (a[i] - b[i]) * (a[i] - b[i]);
  for (float s : sums) total += s;
  return total;
}

}  // namespace

std::shared_ptr<const EpisodicTailVectors> episodic_tail_now(EpisodicTailPart& tail) { return *tail.lock(); }

boost::unordered_flat_set<MemoryId, MemoryIdHash> episodic_tail_ids(EpisodicTailPart& tail) {
  boost::unordered_flat_set<MemoryId, MemoryIdHash> ids;
  for (const EpisodicTailVector& v : *episodic_tail_now(tail)) ids.insert(v.id);
  return ids;
}

std::vector<MemoryId> episodic_tail_nearest(const EpisodicTailVectors& tail, std::span<const float> query, size_t k,
                                            const std::function<bool(const MemoryId&)>& admits) {
  std::vector<std::pair<float, MemoryId>> measured;
  if (k == 0) return {};
  for (const EpisodicTailVector& v : tail) {
    // The length test must precede the measuring, which would otherwise read past the shorter
    // vector.
    if (v.vector.size() != query.size() || (admits && !admits(v.id))) continue;
    measured.emplace_back(tail_squared_l2(query, v.vector.span()), v.id);
  }
  const size_t kept = std::min(k, measured.size());
  // Pairs compare by distance, then id, which settles ties; only the first `kept` get ordered.
  std::partial_sort(measured.begin(), measured.begin() + static_cast<std::ptrdiff_t>(kept), measured.end());
  std::vector<MemoryId> out;
  out.reserve(kept);
  for (size_t i = 0; i < kept; ++i) out.push_back(measured[i].second);
  return out;
}

}  // namespace brain_core
