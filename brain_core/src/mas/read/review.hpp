// Spaced-repetition review of a memory: its SM-2 schedule (ease factor,
// interval in days, successful reviews in a row and the time of the next
// review) advanced by one review of a given quality.
//
// Every recall reviews each memory it touches with quality 4; the review
// endpoint reviews one memory with the same quality. Reviews change the
// records map only: nothing reaches the log, the state database or a tier.
#pragma once

#include <cstdint>

#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/record.hpp"

namespace brain_core {

struct MasEngine;

// The quality every recall and the review endpoint use.
inline constexpr uint8_t kRecallReviewQuality = 4;

// One review of `quality` at `now` (wall microseconds). Quality 3 and above is
// a success (above 5 counts as 5): the ease moves by the SM-2 rule (never
// below 1.3), the interval becomes 1, 6, then ease x interval days, and the
// repetitions grow by one. Quality 2 and below restarts the schedule at one
// day with the ease unchanged. The next review falls `interval_days` after
// now, saturating. The caller holds the records lock.
void sm2_review(MemoryRecord& record, uint8_t quality, int64_t now);

// Reviews one memory with quality 4 (whatever its flags) and returns its new
// `next_review_at`. Error: "not found".
Result<int64_t> mas_review_memory(MasEngine& engine, const MemoryId& id);

}  // namespace brain_core
