// The ranked mutex: nested locks in rank order pass, a lock taken against the
// order (or twice) aborts with a message naming both locks in builds with the
// check, try_lock and std::scoped_lock stay usable, and each thread has its
// own held stack.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/lock_order.hpp"

using namespace brain_core;

namespace {

#ifdef VELMORINTH_LOCK_ORDER_CHECK
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

static_assert(sizeof(RankedMutex<LockRank::kRecords>) == sizeof(std::mutex));

}  // namespace

TEST(LockOrder, RankNamesFollowTheGlobalOrder) {
  std::string order;
  for (int r = static_cast<int>(LockRank::kWal); r <= static_cast<int>(LockRank::kDatabaseSlot); ++r) {
    if (!order.empty()) order += " < ";
    order += lock_rank_name(static_cast<LockRank>(r));
  }
  EXPECT_EQ(order,
            "wal < graph < hot_buffer < co_activation < records < contents < embeddings < words < recent_ids < dedup < "
            "episodic < episodic_index < episodic_tail < semantic < archive < metrics < retrieval_log < "
            "idempotency_bloom < self_model < persona records < "
            "database slot");
}

TEST(LockOrder, AscendingNestingAndReleaseInAnyOrderPass) {
  Guarded<int, LockRank::kRecords> records(1);
  Guarded<int, LockRank::kEmbeddings> embeddings(2);
  Guarded<int, LockRank::kRecentIds> recent(3);
  {
    auto r = records.lock();
    auto e = embeddings.lock();
    auto q = recent.lock();
    EXPECT_EQ(*r + *e + *q, 6);
    if (kChecked) {
      EXPECT_EQ(detail::lock_order_depth(), 3);
    }
    r.unlock();  // not the innermost: released out of order
    if (kChecked) {
      EXPECT_EQ(detail::lock_order_depth(), 2);
    }
  }
  EXPECT_EQ(detail::lock_order_depth(), 0);
  // Once released, a lower rank can be taken again.
  auto q = recent.lock();
  q.unlock();
  auto r = records.lock();
  EXPECT_EQ(*r, 1);
}

TEST(LockOrder, TryLockAndScopedLockAcrossRanks) {
  RankedMutex<LockRank::kGraph> graph;
  RankedMutex<LockRank::kMetrics> metrics;
  {
    std::lock_guard<RankedMutex<LockRank::kMetrics>> m(metrics);
    // A try_lock never waits, so taking a lower rank this way cannot deadlock.
    ASSERT_TRUE(graph.try_lock());
    graph.unlock();
  }
  // std::scoped_lock may try the higher rank first and back off; that passes.
  std::scoped_lock both(metrics, graph);
  if (kChecked) {
    EXPECT_EQ(detail::lock_order_depth(), 2);
  }
}

TEST(LockOrder, ConditionWaitReleasesAndRetakesTheRank) {
  Guarded<bool, LockRank::kEpisodic> flag(false);
  std::condition_variable_any cv;
  std::thread setter([&] {
    auto f = flag.lock();
    *f = true;
    cv.notify_all();
  });
  {
    auto f = flag.lock();
    cv.wait(f.lock(), [&] { return *f; });
    EXPECT_TRUE(*f);
  }
  setter.join();
  EXPECT_EQ(detail::lock_order_depth(), 0);
}

// A thread waiting in lock() is counted until it holds the lock, so a batch
// reader can let go for it; a quiet holder's own wait is never counted.
TEST(LockOrder, GuardedCountsTheThreadsWaitingInLock) {
  Guarded<int, LockRank::kRecords> records(0);
  EXPECT_FALSE(records.has_waiters());
  auto held = records.lock_quietly();
  std::thread waiter([&] { *records.lock() += 1; });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!records.has_waiters() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(records.has_waiters());
  held.unlock();
  waiter.join();
  EXPECT_FALSE(records.has_waiters());
  EXPECT_EQ(*records.lock(), 1);
  EXPECT_EQ(detail::lock_order_depth(), 0);
}

// A walk in short holds ends its hold at its next look for waiters once a
// thread waits in lock(), and lets that thread in before it goes on: the
// waiter gets the lock between two items, at a look, not after the last.
TEST(LockOrder, AWalkInShortHoldsLetsAWaiterInBetweenItems) {
  constexpr size_t kItems = 100'000;
  Guarded<std::vector<size_t>, LockRank::kRecords> visited;
  std::optional<size_t> seen_by_waiter;  // written under the lock
  std::thread waiter;
  visited.for_each_in_short_holds(kItems, [&](std::vector<size_t>& v, size_t i) {
    v.push_back(i);
    if (i != 5) return;
    waiter = std::thread([&] { seen_by_waiter = visited.lock()->size(); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!visited.has_waiters() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  });
  waiter.join();
  ASSERT_TRUE(seen_by_waiter.has_value());
  EXPECT_LT(*seen_by_waiter, kItems);
  EXPECT_EQ(*seen_by_waiter % kItemsPerLook, 0u);
  const std::vector<size_t>& all = *visited.lock();
  ASSERT_EQ(all.size(), kItems);
  for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(all[i], i);
  EXPECT_EQ(detail::lock_order_depth(), 0);
}

TEST(LockOrder, HeldRanksArePerThread) {
  Guarded<int, LockRank::kMetrics> metrics(0);
  Guarded<int, LockRank::kWal> wal(0);
  auto m = metrics.lock();
  // Another thread holds nothing, so it may take the lowest rank.
  std::thread other([&] {
    auto w = wal.lock();
    *w += 1;
  });
  other.join();
  m.unlock();
  EXPECT_EQ(*wal.lock(), 1);
}

namespace {

void embeddings_then_records() {
  Guarded<int, LockRank::kRecords> records(0);
  Guarded<int, LockRank::kEmbeddings> embeddings(0);
  auto e = embeddings.lock();
  auto r = records.lock();
}

void two_of_one_rank() {
  RankedMutex<LockRank::kPersonaRecords> a, b;
  std::lock_guard<RankedMutex<LockRank::kPersonaRecords>> la(a);
  std::lock_guard<RankedMutex<LockRank::kPersonaRecords>> lb(b);
}

void relock() {
  RankedMutex<LockRank::kDedup> m;
  m.lock();
  m.lock();
}

}  // namespace

TEST(LockOrderDeathTest, OutOfOrderLockAborts) {
  if (!kChecked) GTEST_SKIP() << "lock-order check not compiled in (not a Debug build)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(embeddings_then_records(),
               "lock order violation: taking 'records' \\(rank 5\\) while holding 'embeddings' \\(rank 7\\)");
}

TEST(LockOrderDeathTest, EqualRankNestingAborts) {
  if (!kChecked) GTEST_SKIP() << "lock-order check not compiled in (not a Debug build)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(two_of_one_rank(), "taking 'persona records' .* while holding 'persona records'");
}

TEST(LockOrderDeathTest, RelockingAHeldMutexAborts) {
  if (!kChecked) GTEST_SKIP() << "lock-order check not compiled in (not a Debug build)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(relock(), "locking again 'dedup'");
}
