/*
 * Checks the review schedule twice over: sm2_review alone on hand-made records at a fixed time,
 * then mas_review_memory on a stored memory in a real engine. The table cases feed a list of
 * qualities into one record and compare its end state. The engine case drives a manual clock, so
 * the returned review time can be compared exactly.
 */
#include "mas/read/review.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

struct Sm2Case {
  const char* name;
  MemoryRecord start;
  std::vector<uint8_t> qualities;
  // From here on, the values expected after the last quality, not after each one.
  float ease;
  float interval_days;
  uint32_t repetitions;
  // next_review_at - now after the last review: the interval in microseconds
  // as a 32-bit float computes it (6 days are 518,399,983,616 us).
  int64_t delay;
};

MemoryRecord schedule(float ease, float interval, uint32_t repetitions) {
  MemoryRecord r;
  r.ease = ease;
  r.interval_days = interval;
  r.repetitions = repetitions;
  return r;
}

// The first two passes give fixed intervals of 1 and 6 days; later ones multiply the previous
// interval by the ease: 6 * 2.5 = 15, then 37.5. A quality below 3 resets repetitions and interval
// but leaves the ease alone.
TEST(MasReview, Sm2Table) {
  const std::vector<Sm2Case> cases = {
      {"fresh, once", MemoryRecord{}, {4}, 2.5f, 1.0f, 1, kMicrosPerDay},
      {"fresh, twice", MemoryRecord{}, {4, 4}, 2.5f, 6.0f, 2, 518'399'983'616},
      {"fresh, three times", MemoryRecord{}, {4, 4, 4}, 2.5f, 15.0f, 3, 1'295'999'959'040},
      {"fresh, four times", MemoryRecord{}, {4, 4, 4, 4}, 2.5f, 37.5f, 4, 3'239'999'963'136},
      {"quality 5 raises the ease", schedule(2.5f, 1.0f, 0), {5}, 2.6f, 1.0f, 1, kMicrosPerDay},
      {"quality 3 lowers the ease", schedule(2.5f, 1.0f, 0), {3}, 2.36f, 1.0f, 1, kMicrosPerDay},
      {"ease floor", schedule(1.3f, 1.0f, 0), {3}, 1.3f, 1.0f, 1, kMicrosPerDay},
      {"quality 2 restarts", MemoryRecord{}, {4, 4, 4, 2}, 2.5f, 1.0f, 0, kMicrosPerDay},
      {"quality 0 restarts", schedule(2.0f, 40.0f, 7), {0}, 2.0f, 1.0f, 0, kMicrosPerDay},
      {"quality 9 is 5", schedule(2.5f, 1.0f, 0), {9}, 2.6f, 1.0f, 1, kMicrosPerDay},
      {"short interval raised to 1", schedule(2.5f, 0.2f, 2), {4}, 2.5f, 2.5f, 3, 216'000'004'096},
      {"repetitions saturate", schedule(2.5f, 4.0f, std::numeric_limits<uint32_t>::max()), {4}, 2.5f, 10.0f,
       std::numeric_limits<uint32_t>::max(), 864'000'016'384},
  };
  for (const Sm2Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRecord r = c.start;
    // Each review uses the same kNow, so the delay reflects the last interval only, not a sum.
    for (uint8_t q : c.qualities) sm2_review(r, q, kNow);
    EXPECT_NEAR(r.ease, c.ease, 1e-6);
    EXPECT_FLOAT_EQ(r.interval_days, c.interval_days);
    EXPECT_EQ(r.repetitions, c.repetitions);
    // Compared exactly: computing in double would give 518,400,000,000 us for 6 days and fail
    // here.
    EXPECT_EQ(r.next_review_at - kNow, c.delay);
  }
}

TEST(MasReview, HugeIntervalsSaturateInsteadOfOverflowing) {
  MemoryRecord r = schedule(2.5f, 1e30f, 5);
  sm2_review(r, 4, kNow);
  EXPECT_EQ(r.next_review_at, std::numeric_limits<int64_t>::max());
  // Forty reviews in a row keep the time at its maximum, never wrapping.
  MemoryRecord many;
  // From 6 days at the second review, growth by 2.5 passes the int64 range of microseconds (about
  // 1.07e8 days) at the 21st.
  for (int i = 0; i < 60; ++i) sm2_review(many, 4, kNow);
  EXPECT_EQ(many.next_review_at, std::numeric_limits<int64_t>::max());
  // A damaged ease falls back to the floor instead of spreading.
  MemoryRecord nan = schedule(std::numeric_limits<float>::quiet_NaN(), 1.0f, 3);
  sm2_review(nan, 4, kNow);
  EXPECT_EQ(nan.ease, 1.3f);
  EXPECT_GT(nan.next_review_at, kNow);
}

TEST(MasReview, ReviewMemoryUpdatesOnlyThatRecord) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto engine = mas_new(small_config(dir.path()), clock);
  ASSERT_TRUE(engine);
  auto id = mas_store(**engine, input("a memory to review"));
  ASSERT_TRUE(id);
  // Separates review time from store time, so a schedule counted from the store would fail.
  clock->advance_secs(10);
  auto next = mas_review_memory(**engine, *id);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, clock->now_micros() + kMicrosPerDay);
  EXPECT_EQ((*engine)->records.lock()->at(*id).repetitions, 1u);

  // A deleted record is reviewed all the same; an unknown id is not found.
  add_record_flags(*(*engine)->records.lock(), *id, kFlagDeleted);
  next = mas_review_memory(**engine, *id);
  ASSERT_TRUE(next);
  // Six days, not one: the first review's repetition was kept in the record.
  EXPECT_EQ(*next, clock->now_micros() + 518'399'983'616);
  const MemoryId unknown = MemoryId::random_v4();
  auto missing = mas_review_memory(**engine, unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "not found");
  // A failed review must not leave an empty record behind.
  EXPECT_FALSE((*engine)->records.lock()->contains(unknown));
  mas_wait_pending_writes(**engine);
}

}  // namespace
}  // namespace brain_core
