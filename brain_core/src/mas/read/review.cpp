#include "mas/read/review.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mas/engine.hpp"

namespace brain_core {
namespace {

// Microseconds of a delay computed in floating point: the fraction dropped,
// not-a-number as 0, values beyond 64 bits saturated.
int64_t delay_micros(float delay) {
  if (std::isnan(delay)) return 0;
  constexpr float kLimit = 9.2233720368547758e18f;  // 2^63
  if (delay >= kLimit) return std::numeric_limits<int64_t>::max();
  if (delay <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(delay);
}

}  // namespace

void sm2_review(MemoryRecord& r, uint8_t quality, int64_t now) {
  int64_t delay = kMicrosPerDay;
  if (quality >= 3) {
    const float d = static_cast<float>(5 - std::min<uint8_t>(quality, 5));
    // fmax keeps the number when the other side is not one, so a damaged
    // ease recovers to the floor instead of spreading.
    r.ease = std::fmax((r.ease + 0.1f) - (0.02f * d + 0.08f) * d, 1.3f);
    float interval = 1.0f;
    if (r.repetitions == 1) {
      interval = 6.0f;
    } else if (r.repetitions >= 2) {
      interval = std::fmax(r.ease * std::fmax(r.interval_days, 1.0f), 1.0f);
    }
    r.interval_days = interval;
    if (r.repetitions != std::numeric_limits<uint32_t>::max()) ++r.repetitions;
    delay = delay_micros(r.interval_days * 86400.0f * 1000000.0f);
  } else {
    r.interval_days = 1.0f;
    r.repetitions = 0;
  }
  r.next_review_at = sat_add(now, delay);
}

Result<int64_t> mas_review_memory(MasEngine& engine, const MemoryId& id) {
  const int64_t now = engine.clock->now_micros();
  auto records = engine.records.lock();
  auto it = records->find(id);
  if (it == records->end()) return fail("not found");
  sm2_review(it->second, kRecallReviewQuality, now);
  return it->second.next_review_at;
}

}  // namespace brain_core
