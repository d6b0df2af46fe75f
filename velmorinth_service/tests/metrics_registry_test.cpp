// The metrics registry: series by name and labels, counters and gauges.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "process/metrics_registry.hpp"

using namespace velmorinth_service;

// The indexes into the snapshot fix its order: series come by name first, then by labels, which is
// why the GET series at s[2] precedes the POST one at s[3].
TEST(MetricsRegistry, SeriesAreKeyedByNameAndSortedLabels) {
  MetricsRegistry r;
  r.increment_counter("brain_memory_stored");
  // The call before leaves the amount out and adds 1, so this 2 brings the counter to the 3
  // expected at s[0].
  r.increment_counter("brain_memory_stored", {}, 2);
  r.increment_counter("http_requests", {{"route", "/v1/memory"}, {"method", "POST"}});
  // The same labels in another order must land on the same series, giving 2.
  r.increment_counter("http_requests", {{"method", "POST"}, {"route", "/v1/memory"}});
  r.increment_counter("http_requests", {{"method", "GET"}, {"route", "/v1/memory"}});
  r.set_gauge("brain_search_result_count", 4);
  r.set_gauge("brain_search_result_count", 2.5);
  r.increment_counter("saturating", {}, std::numeric_limits<uint64_t>::max());
  // One more on a full counter must leave it at the maximum, not wrap to 0.
  r.increment_counter("saturating");

  auto s = r.snapshot();
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].name, "brain_memory_stored");
  EXPECT_EQ(s[0].counter, 3u);
  EXPECT_EQ(s[1].name, "brain_search_result_count");
  EXPECT_EQ(s[1].kind, MetricKind::kGauge);
  EXPECT_EQ(s[1].gauge, 2.5);
  EXPECT_EQ(s[2].labels, (MetricLabels{{"method", "GET"}, {"route", "/v1/memory"}}));
  EXPECT_EQ(s[2].counter, 1u);
  EXPECT_EQ(s[3].labels, (MetricLabels{{"method", "POST"}, {"route", "/v1/memory"}}));
  EXPECT_EQ(s[3].counter, 2u);
  EXPECT_EQ(s[4].counter, std::numeric_limits<uint64_t>::max());
}

TEST(MetricsRegistry, ConcurrentIncrementsAllCount) {
  MetricsRegistry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) r.increment_counter("c");
    });
  }
  // Joining first makes the snapshot see all 4 × 1000 increments; a lost update would show as less
  // than 4000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.snapshot().at(0).counter, 4000u);
  EXPECT_EQ(process_metrics().get(), process_metrics().get());
}
