// The engine's own counters (`MasMetrics`): store and recall latencies (the
// last 200 of each, plus running means over all), error counts keyed by code
// and app label, per-tier access counts, hot-buffer evictions, refused queue
// submissions, successful compactions, and the durable-write backlog (its
// size, its peak, and the stores that waited for room).
//
// One object behind one mutex (the engine's `metrics` part). The store, the
// durable writes and recall update it as they finish; the HTTP layer records
// refused and failed requests; the metrics, health and status replies read a
// snapshot. Counters marked saturating stay at their maximum instead of
// wrapping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mas/parts.hpp"
#include "mas/record.hpp"

namespace brain_core {

inline constexpr size_t kLatencyRingCapacity = 200;
// The label an error gets when the caller names no app.
inline constexpr std::string_view kUnknownAppLabel = "unknown";

struct MasMetricsSnapshot {
  std::vector<double> store_latencies_ms;  // oldest first
  std::vector<double> retrieve_latencies_ms;
  std::map<std::string, uint64_t> error_counts;
  uint64_t total_stores = 0;
  uint64_t total_retrievals = 0;
  double store_avg_ms = 0.0;
  double retrieve_avg_ms = 0.0;
  std::array<uint64_t, kTierCount> layer_access_counts{};
  uint64_t hot_buffer_evictions = 0;
  uint64_t queue_full_count = 0;
  uint64_t errors_total = 0;
  uint64_t compaction_reclaimed = 0;
  uint64_t pending_writes = 0;
  uint64_t backlog_peak = 0;
  uint64_t backlog_waits = 0;
  double backlog_wait_ms = 0.0;
  double backlog_wait_max_ms = 0.0;
};

struct MasMetrics {
  std::deque<double> store_latencies_ms;
  std::deque<double> retrieve_latencies_ms;
  // Key: an error code, "|", and the app label ("unknown" when none).
  std::map<std::string, uint64_t> error_counts;
  uint64_t total_stores = 0;     // also the sample count of store_avg_ms
  uint64_t total_retrievals = 0;  // also the sample count of retrieve_avg_ms
  double store_avg_ms = 0.0;
  double retrieve_avg_ms = 0.0;
  // Per tier code: [0] +1 per store, [1]..[4] +1 per durable write of that
  // tier, [2] also +1 per recall.
  std::array<uint64_t, kTierCount> layer_access_counts{};
  uint64_t hot_buffer_evictions = 0;  // saturating
  uint64_t queue_full_count = 0;      // saturating
  uint64_t errors_total = 0;          // saturating
  uint64_t compaction_reclaimed = 0;  // saturating
  // The stores' durable writes not yet written, as last seen by a store or
  // the writer, and the most there have been at once.
  uint64_t pending_writes = 0;
  uint64_t backlog_peak = 0;
  // Stores that waited for room in a full backlog, and how long in all and
  // at most.
  uint64_t backlog_waits = 0;  // saturating
  double backlog_wait_ms = 0.0;
  double backlog_wait_max_ms = 0.0;

  // A completed store of `latency_ms`: total and mean, the hot-buffer layer
  // count, the ring, and an eviction when its hot-buffer insert replaced an
  // entry.
  void record_store(double latency_ms, bool evicted);
  // A completed recall: total and mean, the semantic layer count, the ring.
  void record_retrieval(double latency_ms);
  // One access of a tier (codes above 4 are ignored).
  void record_layer_access(uint8_t tier);
  // errors_total + 1; with a code, also the key code|app.
  void record_error(std::optional<std::string_view> code, std::optional<std::string_view> app);
  // queue_full_count + 1, errors_total + 1 and the key QUEUE_FULL|app.
  void record_queue_full(std::optional<std::string_view> app);
  void record_compaction();
  // The backlog's size now (the peak follows it).
  // `reached`: the count a change raised or lowered the backlog to (the
  // peak sees it); `now`: the count read under the metrics lock, so that the
  // last change to record leaves the count as it stands.
  void record_backlog(uint64_t reached, uint64_t now);
  // A store's wait for room in the backlog.
  void record_backlog_wait(double waited_ms);

  MasMetricsSnapshot snapshot() const;
};

// The 95th percentile: the value at position ceil(0.95 n) - 1 of the sorted
// durations (limited to n - 1); 0.0 for none.
double latency_p95(std::span<const double> durations_ms);

// Milliseconds between two monotonic readings in nanoseconds, as a 64-bit
// float with the fraction kept; 0 when the clock went backwards.
double elapsed_ms(int64_t start_nanos, int64_t end_nanos);

// The same updates and the snapshot, each under the metrics lock.
void mas_record_error(MetricsPart& metrics, std::optional<std::string_view> code,
                      std::optional<std::string_view> app);
void mas_record_queue_full(MetricsPart& metrics, std::optional<std::string_view> app);
MasMetricsSnapshot mas_metrics_snapshot(MetricsPart& metrics);

}  // namespace brain_core
