#include "mas/state/recall_routes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brain_core {

RecallWay choose_recall_way(size_t filtered, size_t live, size_t k, const RecallRouteLimits& limits) {
  // n^2 <= walk_distances x N, in doubles (no overflow).
  const double n = static_cast<double>(filtered);
  const bool scan_cheaper = n * n <= static_cast<double>(limits.walk_distances) * static_cast<double>(live);
  if (filtered <= limits.exact_limit || scan_cheaper) return RecallWay{RecallRoute::kExact, listed_tier_k(k, limits)};
  // The lists may name more memories than are live (tombstones, earlier
  // versions): a share past 1 counts as the whole store.
  const double share = std::fmin(1.0, n / static_cast<double>(live));
  if (share < limits.wide_share || filtered < limits.wide_from) {
    return RecallWay{RecallRoute::kWalk, listed_tier_k(k, limits)};
  }
  const double widened = std::ceil(limits.wide_margin * static_cast<double>(k) / share);
  const size_t tier_k = widened >= static_cast<double>(std::numeric_limits<size_t>::max())
                            ? std::numeric_limits<size_t>::max()
                            : static_cast<size_t>(widened);
  return RecallWay{RecallRoute::kWide, tier_k};
}

size_t listed_tier_k(size_t k, const RecallRouteLimits& limits) {
  const size_t margin = std::max<size_t>(1, limits.listed_margin);
  return k > std::numeric_limits<size_t>::max() / margin ? std::numeric_limits<size_t>::max() : k * margin;
}

}  // namespace brain_core
