// Tests of the co-activation ring: recording order and pairs, the bound, and
// counting within a window.
#include <gtest/gtest.h>

#include <limits>

#include "co_activation_log.hpp"

using namespace brain_core;

namespace {

// Drives the co-activation ring through its recording and counting functions, then reads entries
// back by index or as counts per pair. Most tests build their log on a hand-set clock, so entry
// times and window edges are exact numbers. Ids come from log_id, whose first byte rises with n
// while its last byte falls, so a comparison starting at the wrong end would swap a pair.
MemoryId log_id(uint8_t n) {
  MemoryId id;
  id.bytes[0] = n;
  id.bytes[15] = static_cast<uint8_t>(255 - n);
  return id;
}

// The clock must stay declared before the log, since members are initialised in declaration order
// and the log is built from the clock.
struct LogFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000'000);
  CoActivationLog log{clock};
};

}  // namespace

TEST(CoActivationLog, RecordsEachDistinctPairSmallerIdFirst) {
  // Pairs are taken by position and then sorted within themselves: {3, 1, 2} meets 3-1, 3-2, 1-2
  // and stores (1,3), (2,3), (1,2). In {5, 5, 7} the pair 5-5 is dropped, while each 5 still pairs
  // with 7.
  struct Case {
    std::vector<uint8_t> results;
    std::vector<std::pair<uint8_t, uint8_t>> entries;
  } cases[] = {
      {{1}, {}},
      {{5, 5, 7}, {{5, 7}, {5, 7}}},
      {{9, 2}, {{2, 9}}},
      {{3, 1, 2}, {{1, 3}, {2, 3}, {1, 2}}},
  };
  for (const auto& c : cases) {
    LogFixture f;
    std::vector<MemoryId> ids;
    for (uint8_t n : c.results) ids.push_back(log_id(n));
    co_activation_record_pairs(f.log, ids);
    ASSERT_EQ(f.log.size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(f.log[i].id_a, log_id(c.entries[i].first));
      EXPECT_EQ(f.log[i].id_b, log_id(c.entries[i].second));
    }
  }
  LogFixture f;
  std::vector<MemoryId> ten;
  for (uint8_t n = 0; n < 10; ++n) ten.push_back(log_id(n));
  co_activation_record_pairs(f.log, ten);
  // Ten distinct ids give 10 * 9 / 2 = 45 pairs.
  EXPECT_EQ(f.log.size(), 45u);
}

TEST(CoActivationLog, KeepsTheNewestEntriesUpToItsCapacity) {
  LogFixture f;
  EXPECT_EQ(f.log.capacity(), CO_ACTIVATION_CAPACITY);
  co_activation_record(f.log, log_id(1), log_id(2), 1);
  // Adds 10000 entries after the one at time 1, one more than the ring holds, so index 0 moves on
  // to time 2.
  for (int64_t t = 2; t <= 10001; ++t) co_activation_record(f.log, log_id(3), log_id(4), t);
  ASSERT_EQ(f.log.size(), 10000u);
  EXPECT_EQ(f.log[0].time_us, 2) << "the very first entry is gone";
  EXPECT_EQ(f.log[9999].time_us, 10001);
  co_activation_record(f.log, log_id(5), log_id(5), 10002);
  EXPECT_EQ(f.log[9999].time_us, 10001) << "a pair of one id is not recorded";
}

TEST(CoActivationLog, CountsPairsInsideTheWindow) {
  LogFixture f;
  const int64_t now = f.clock->now_micros();
  const int64_t day = 86'400'000'000;
  co_activation_record(f.log, log_id(1), log_id(2), now - day - 1);  // just outside
  co_activation_record(f.log, log_id(2), log_id(1), now - day);      // on the edge
  co_activation_record(f.log, log_id(1), log_id(2), now - 5);
  co_activation_record(f.log, log_id(3), log_id(4), now);
  // The window is in seconds while entries are in microseconds: 86400 s equals `day`. The entry
  // exactly on the edge counts, and (2,1) falls under (1,2), which makes 2.
  auto counts = co_activation_pair_counts(f.log, 86400);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ((counts[CoActivationPair{log_id(1), log_id(2)}]), 2u);
  EXPECT_EQ((counts[CoActivationPair{log_id(3), log_id(4)}]), 1u);

  auto all = co_activation_pair_counts(f.log, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((all[CoActivationPair{log_id(1), log_id(2)}]), 3u) << "an overflowing window counts everything";
  // 2^60 seconds no longer fits 64 bits once turned into microseconds.
  auto huge = co_activation_pair_counts(f.log, uint64_t{1} << 60);
  EXPECT_EQ((huge[CoActivationPair{log_id(1), log_id(2)}]), 3u);
}

TEST(CoActivationLog, EveryPairGetsItsOwnClockReading) {
  LogFixture f;
  // Each reading is one higher than the last, so a single reading shared by the whole batch would
  // show as 100 three times.
  struct Ticking : Clock {
    mutable int64_t t = 100;
    int64_t now_micros() const override { return t++; }
    int64_t monotonic_nanos() const override { return 0; }
  };
  CoActivationLog log(std::make_shared<Ticking>());
  std::vector<MemoryId> ids = {log_id(1), log_id(2), log_id(3)};
  co_activation_record_pairs(log, ids);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].time_us, 100);
  EXPECT_EQ(log[1].time_us, 101);
  EXPECT_EQ(log[2].time_us, 102);
}
