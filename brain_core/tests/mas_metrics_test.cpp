// Engine metrics: running means and the rings, the p95 rule, error keys,
// saturating counters; and the sizes, readiness probes, log probes and
// compaction fronts over real parts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "config/config.hpp"
#include "episodic/store.hpp"
#include "graph/graph_store.hpp"
#include "hot_buffer.hpp"
#include "mas/metrics.hpp"
#include "mas/probes.hpp"
#include "test_support.hpp"

using namespace brain_core;

// The ring keeps the newest 200 latencies while the mean and the totals cover all calls: 205
// stores push out 1 to 5, so the ring starts at 6 and ends at 205.
TEST(MasMetrics, RunningMeansAndRings) {
  MasMetrics m;
  // The eviction flag is true for i = 50, 100, 150 and 200, which gives the 4 evictions expected
  // below.
  for (int i = 1; i <= 205; ++i) m.record_store(static_cast<double>(i), i % 50 == 0);
  MasMetricsSnapshot s = m.snapshot();
  ASSERT_EQ(s.store_latencies_ms.size(), 200u);
  EXPECT_EQ(s.store_latencies_ms.front(), 6.0);
  EXPECT_EQ(s.store_latencies_ms.back(), 205.0);
  EXPECT_EQ(s.total_stores, 205u);
  EXPECT_NEAR(s.store_avg_ms, 103.0, 1e-9);  // mean of 1..205, not of the ring
  EXPECT_EQ(s.hot_buffer_evictions, 4u);
  // A store also counts as one access to the hot buffer tier, and a retrieval, further down, as
  // one to the semantic tier.
  EXPECT_EQ(s.layer_access_counts[kTierHotBuffer], 205u);

  m.record_retrieval(2.0);
  m.record_retrieval(4.0);
  // A snapshot is a copy taken at one moment, so it has to be taken again to show the two
  // retrievals.
  s = m.snapshot();
  EXPECT_EQ(s.total_retrievals, 2u);
  EXPECT_EQ(s.retrieve_avg_ms, 3.0);
  EXPECT_EQ(s.retrieve_latencies_ms, (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(s.layer_access_counts[kTierSemantic], 2u);

  m.record_layer_access(kTierArchive);
  m.record_layer_access(9);  // no such tier: ignored
  EXPECT_EQ(m.snapshot().layer_access_counts[kTierArchive], 1u);
}

// The expected values fit the one-based rank ceil(0.95 x n) in sorted order: rank 19 of 20 values,
// rank 190 of 200, rank 2 of 2. An empty list gives 0.
TEST(MasMetrics, P95) {
  std::vector<double> one_to_twenty(20);
  std::iota(one_to_twenty.begin(), one_to_twenty.end(), 1.0);
  // Holds 200 down to 1, so the values must be sorted first: index 189 of the unsorted list is 11,
  // not 190.
  std::vector<double> reversed_200(200);
  for (int i = 0; i < 200; ++i) reversed_200[static_cast<size_t>(i)] = 200.0 - i;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> values;
    double p95;
  } cases[] = {
      {{}, 0.0},
      {{7.0}, 7.0},
      {one_to_twenty, 19.0},
      {reversed_200, 190.0},
      {{5.0, 1.0}, 5.0},
  };
  for (const auto& c : cases) EXPECT_EQ(latency_p95(c.values), c.p95) << c.values.size();
  // NaN sorts after every number: with three values the last one (index 2) is taken.
  EXPECT_TRUE(std::isnan(latency_p95(std::vector<double>{nan, 1.0, 2.0})));
  std::vector<double> with_nan = one_to_twenty;
  with_nan.insert(with_nan.begin(), nan);  // 21 values: index 19 is 20, the NaN is not reached
  EXPECT_EQ(latency_p95(with_nan), 20.0);
}

// A key is the error code and the endpoint joined by "|", with "unknown" for a missing endpoint.
// An error without a code raises the total but gets no key, so the total is 6 while the keyed
// counts add up to 5.
TEST(MasMetrics, ErrorKeysAndQueueFull) {
  MasMetrics m;
  m.record_error("STORE_FAILED", std::nullopt);
  m.record_error(std::nullopt, "/v1/memory");
  m.record_error("MEMORY_LIMIT_EXCEEDED", "/memory");
  // A full queue counts twice over: in its own counter, and as an error under the code QUEUE_FULL.
  m.record_queue_full("/v1/memory");
  m.record_queue_full("/v1/memory");
  m.record_queue_full(std::nullopt);
  MasMetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.errors_total, 6u);
  EXPECT_EQ(s.queue_full_count, 3u);
  EXPECT_EQ(s.error_counts, (std::map<std::string, uint64_t>{{"STORE_FAILED|unknown", 1},
                                                             {"MEMORY_LIMIT_EXCEEDED|/memory", 1},
                                                             {"QUEUE_FULL|/v1/memory", 2},
                                                             {"QUEUE_FULL|unknown", 1}}));
}

// Each counter starts at its maximum, where a plain unsigned increment would wrap to 0.
TEST(MasMetrics, SaturatingCounters) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  MasMetrics m;
  m.errors_total = kMax;
  m.queue_full_count = kMax;
  m.hot_buffer_evictions = kMax;
  m.compaction_reclaimed = kMax;
  m.record_error("X", "a");
  m.record_queue_full("a");
  m.record_store(1.0, true);
  m.record_compaction();
  EXPECT_EQ(m.errors_total, kMax);
  EXPECT_EQ(m.queue_full_count, kMax);
  EXPECT_EQ(m.hot_buffer_evictions, kMax);
  EXPECT_EQ(m.compaction_reclaimed, kMax);
  // The count per key is separate from the saturated total, so a new key still starts at 1.
  EXPECT_EQ(m.error_counts.at("X|a"), 1u);
}

// Takes start and end in nanoseconds: 1,500,000,000 ns are 1500 ms.
TEST(MasMetrics, ElapsedMilliseconds) {
  EXPECT_EQ(elapsed_ms(0, 1'500'000'000), 1500.0);
  EXPECT_NEAR(elapsed_ms(100, 100 + 1'234'567), 1.234567, 1e-12);
  EXPECT_EQ(elapsed_ms(5, 5), 0.0);
  EXPECT_EQ(elapsed_ms(10, 5), 0.0);  // a clock that went backwards
  // The extreme start shows that only the difference matters: 2,000,000 ns are 2 ms, although the
  // start itself could not be negated in an int64_t.
  EXPECT_EQ(elapsed_ms(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 2'000'000), 2.0);
}

// The fronts take the guarded part itself, so the caller holds no lock around them. The two calls
// leave two different keys, STORE_FAILED|unknown and QUEUE_FULL|/v1/memory.
TEST(MasMetrics, LockedFronts) {
  MetricsPart metrics;
  mas_record_error(metrics, "STORE_FAILED", std::nullopt);
  mas_record_queue_full(metrics, "/v1/memory");
  MasMetricsSnapshot s = mas_metrics_snapshot(metrics);
  EXPECT_EQ(s.errors_total, 2u);
  EXPECT_EQ(s.error_counts.size(), 2u);
}

namespace {

// Byte 0 tells the ids apart; byte 15 is set so that even n = 0 would not give an all-zero id.
MemoryId metric_id(uint8_t n) {
  MemoryId id;
  id.bytes[0] = n;
  id.bytes[15] = 1;
  return id;
}

// A stand-in log: counts verifications and can fail them.
struct FakeLog {
  int verifications = 0;
  // When set, verification fails with exactly this text.
  std::optional<std::string> failure;
  // Not zero by default, so a size that was read differs from the 0 that a failed read gives.
  Result<uint64_t> length = uint64_t{4096};
};
// The probes find this function and log_file_length by the type of their argument, so names and
// signatures must stay as the probes call them. The count goes up before the failure check, so
// failed verifications count too.
Status log_verify_new_bytes(FakeLog& log) {
  ++log.verifications;
  if (log.failure) return fail(*log.failure);
  return ok_status();
}
Result<uint64_t> log_file_length(FakeLog& log) { return log.length; }

}  // namespace

TEST(MasProbes, LiveCountAgainstEmbeddingCount) {
  RecordsPart records;
  EmbeddingsPart embeddings;
  for (uint8_t i = 1; i <= 3; ++i) {
    // The lock lasts for this statement only, so the records are released before the embeddings
    // are locked.
    records.lock()->emplace(metric_id(i), MemoryRecord{});
    embeddings.lock()->emplace(metric_id(i), std::vector<float>{1.0f});
  }
  {
    // The inner block releases this lock before the live count below needs the records.
    auto held = records.lock();
    held->set_flags(held->at(metric_id(2)), kFlagSuperseded);
  }
  EXPECT_EQ(mas_live_memory_count(records), 2u);

  BrainConfig config;
  auto [count, limit] = mas_memory_count_and_queue_limit(embeddings, config);
  EXPECT_EQ(count, 3u);  // the superseded memory's embedding still counts
  EXPECT_EQ(limit, 50000u);
  // The limit is read from the config on each call, so a change shows at once.
  config.queue_limit = 2000;
  EXPECT_EQ(mas_memory_count_and_queue_limit(embeddings, config).second, 2000u);
}

// Two checks must give two verifications: an earlier success is not remembered.
TEST(MasProbes, LogProbesVerifyThroughTheLog) {
  Guarded<FakeLog, LockRank::kWal> wal;
  EXPECT_TRUE(mas_wal_check(wal).ok());
  EXPECT_TRUE(mas_wal_check(wal).ok());
  EXPECT_EQ(wal.lock()->verifications, 2);
  EXPECT_EQ(mas_wal_size(wal), 4096u);

  wal.lock()->failure = "wal crc mismatch at offset 128";
  Status s = mas_wal_check(wal);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "wal crc mismatch at offset 128");  // no prefix
  // The size probe returns a plain number and cannot pass an error on; a failed length read
  // becomes 0.
  wal.lock()->length = fail("stat failed");
  EXPECT_EQ(mas_wal_size(wal), 0u);
}

// The front runs the given function on the locked store and hands its status back unchanged; only
// a success raises the counter.
TEST(MasProbes, CompactionFrontCountsOnlySuccesses) {
  MetricsPart metrics;
  // The int stands for the store and counts the runs.
  Guarded<int, LockRank::kSemantic> store(0);
  auto succeed = [](int& runs) {
    ++runs;
    return ok_status();
  };
  auto failing = [](int& runs) -> Status {
    ++runs;
    return fail("compaction failed: disk full");
  };
  Status bad = compaction_front(store, metrics, failing);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "compaction failed: disk full");
  EXPECT_EQ(metrics.lock()->compaction_reclaimed, 0u);
  EXPECT_TRUE(compaction_front(store, metrics, succeed).ok());
  EXPECT_TRUE(compaction_front(store, metrics, succeed).ok());
  EXPECT_EQ(metrics.lock()->compaction_reclaimed, 2u);
  // One failed and two successful runs: the failing function did reach the store, although the
  // metric shows only 2.
  EXPECT_EQ(*store.lock(), 3);
}

TEST(MasProbes, EmptyStoresAreReady) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  MetricsPart metrics;

  auto graph_store = graph_open(dir.path() / "graph", clock);
  ASSERT_TRUE(graph_store.ok()) << graph_store.error();
  // The store is moved into its guarded part; from here on it is reached through that part only.
  GraphPart graph(std::move(*graph_store));
  EXPECT_TRUE(mas_graph_ready(graph).ok());
  EXPECT_TRUE(mas_compact_graph(graph, metrics).ok());

  EpisodicOptions options;
  // Must match the length of the inserted vector and the dimension given to the readiness probe.
  options.embedding_dim = 4;
  options.clock = clock;
  const auto folder = dir.path() / "episodic";
  ASSERT_TRUE(ensure_dir(folder).ok());
  auto episodic_store = open_episodic_store(folder / "episodic.dat", folder / "episodic.idx",
                                            folder / "episodic.hnsw", options, 1 << 16);
  ASSERT_TRUE(episodic_store.ok()) << episodic_store.error();
  EpisodicPart episodic(std::move(*episodic_store));
  EXPECT_TRUE(mas_episodic_ready(episodic, 4).ok());
  EXPECT_EQ(mas_episodic_count(episodic), 0u);
  ASSERT_TRUE(episodic_insert(*episodic.lock(), metric_id(1), 0.5f, std::vector<float>{1, 0, 0, 0}, to_bytes("x")).ok());
  EXPECT_EQ(mas_episodic_count(episodic), 1u);
  // Readiness is probed both on the empty store and with one memory in it, since an empty result
  // must not count as a failure.
  EXPECT_TRUE(mas_episodic_ready(episodic, 4).ok());
  // A dimension the store does not hold is reported with the search's own text.
  Status wrong = mas_episodic_ready(episodic, 3);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("dimension"), std::string::npos) << wrong.error();
  EXPECT_TRUE(mas_compact_episodic(episodic, metrics).ok());
  // One from the graph and one from the episodic compaction, which share these metrics; compacting
  // an empty graph counts as a success.
  EXPECT_EQ(metrics.lock()->compaction_reclaimed, 2u);

  auto buffer = hot_buffer_new(3, clock);
  ASSERT_TRUE(buffer.ok());
  HotBufferPart hot(std::move(*buffer));
  EXPECT_EQ(mas_hot_buffer_len(hot), 0u);
}
