/*
 * Keeps running totals, means and recent latency samples for stores and recalls, and counts
 * errors, evictions and the write backlog. The recording methods change plain fields and take no
 * lock themselves, so a caller must hold the metrics lock throughout. The free functions at the
 * end do this for errors, refused submissions and snapshots. Readers work on a copied snapshot, so
 * percentiles can be sorted from it without holding up the writers.
 */
#include "mas/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brain_core {

namespace {

void saturating_increment(uint64_t& counter) {
  if (counter != std::numeric_limits<uint64_t>::max()) ++counter;
}

// The running mean over `count` samples (count already includes the new one).
void add_sample(double& mean, uint64_t& count, std::deque<double>& ring, double latency_ms) {
  // The old count must be read before the increment, as it weights the old mean: a mean of 10 over
  // 4 samples and a new 20 give (10 * 4 + 20) / 5 = 12. The mean covers every sample, the ring
  // only the latest.
  const double previous = static_cast<double>(count);
  ++count;
  mean = (mean * previous + latency_ms) / static_cast<double>(count);
  ring.push_back(latency_ms);
  if (ring.size() > kLatencyRingCapacity) ring.pop_front();
}

}  // namespace

void MasMetrics::record_store(double latency_ms, bool evicted) {
  // This also raises total_stores, which is passed by reference as the sample count; raising it
  // again here would skew the mean.
  add_sample(store_avg_ms, total_stores, store_latencies_ms, latency_ms);
  ++layer_access_counts[kTierHotBuffer];
  if (evicted) saturating_increment(hot_buffer_evictions);
}

void MasMetrics::record_retrieval(double latency_ms) {
  add_sample(retrieve_avg_ms, total_retrievals, retrieve_latencies_ms, latency_ms);
  ++layer_access_counts[kTierSemantic];
}

void MasMetrics::record_layer_access(uint8_t tier) {
  if (tier < kTierCount) ++layer_access_counts[tier];
}

void MasMetrics::record_error(std::optional<std::string_view> code, std::optional<std::string_view> app) {
  saturating_increment(errors_total);
  // An error without a code is in the total only, so errors_total can exceed the sum of
  // error_counts.
  if (!code) return;
  std::string key(*code);
  key += '|';
  key += app.value_or(kUnknownAppLabel);
  ++error_counts[key];
}

void MasMetrics::record_queue_full(std::optional<std::string_view> app) {
  // Counts the error in full by itself; calling record_error for the same refusal would count it
  // twice.
  saturating_increment(queue_full_count);
  saturating_increment(errors_total);
  std::string key = "QUEUE_FULL|";
  key += app.value_or(kUnknownAppLabel);
  ++error_counts[key];
}

void MasMetrics::record_compaction() { saturating_increment(compaction_reclaimed); }

MasMetricsSnapshot MasMetrics::snapshot() const {
  MasMetricsSnapshot s;
  s.store_latencies_ms.assign(store_latencies_ms.begin(), store_latencies_ms.end());
  s.retrieve_latencies_ms.assign(retrieve_latencies_ms.begin(), retrieve_latencies_ms.end());
  s.error_counts = error_counts;
  s.total_stores = total_stores;
  s.total_retrievals = total_retrievals;
  s.store_avg_ms = store_avg_ms;
  s.retrieve_avg_ms = retrieve_avg_ms;
  s.layer_access_counts = layer_access_counts;
  s.hot_buffer_evictions = hot_buffer_evictions;
  s.queue_full_count = queue_full_count;
  s.errors_total = errors_total;
  s.compaction_reclaimed = compaction_reclaimed;
  s.pending_writes = pending_writes;
  s.backlog_peak = backlog_peak;
  s.backlog_waits = backlog_waits;
  s.backlog_wait_ms = backlog_wait_ms;
  s.backlog_wait_max_ms = backlog_wait_max_ms;
  return s;
}

void MasMetrics::record_backlog(uint64_t reached, uint64_t now) {
  // Only `reached` can raise the peak: with a peak of 5, reached 7 and now 3 leave 3 pending and a
  // peak of 7.
  pending_writes = now;
  backlog_peak = std::max(backlog_peak, reached);
}

void MasMetrics::record_backlog_wait(double waited_ms) {
  if (backlog_waits != UINT64_MAX) ++backlog_waits;
  backlog_wait_ms += waited_ms;
  backlog_wait_max_ms = std::max(backlog_wait_max_ms, waited_ms);
}

double latency_p95(std::span<const double> durations_ms) {
  if (durations_ms.empty()) return 0.0;
  std::vector<double> sorted(durations_ms.begin(), durations_ms.end());
  // NaN, should one ever be recorded, sorts after every number.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    // A plain a < b is no strict weak ordering once a NaN is present, and std::sort requires one.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  const size_t n = sorted.size();
  // For 200 samples this is 190 - 1 = 189; for 10 it is ceil(9.5) - 1 = 9, the largest value.
  const double rank = std::ceil(0.95 * static_cast<double>(n)) - 1.0;
  const size_t i = std::min(static_cast<size_t>(std::max(rank, 0.0)), n - 1);
  return sorted[i];
}

double elapsed_ms(int64_t start_nanos, int64_t end_nanos) {
  if (end_nanos <= start_nanos) return 0.0;
  // Subtracting as unsigned avoids signed overflow when the readings lie far apart; the check
  // above ensures a positive difference.
  const uint64_t d = static_cast<uint64_t>(end_nanos) - static_cast<uint64_t>(start_nanos);
  // Whole seconds plus the nanosecond fraction, in milliseconds.
  return (static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9) * 1000.0;
}

void mas_record_error(MetricsPart& metrics, std::optional<std::string_view> code,
                      std::optional<std::string_view> app) {
  metrics.lock()->record_error(code, app);
}

void mas_record_queue_full(MetricsPart& metrics, std::optional<std::string_view> app) {
  metrics.lock()->record_queue_full(app);
}

// The temporary lock lasts until the whole expression is evaluated, so the copy is complete before
// release.
MasMetricsSnapshot mas_metrics_snapshot(MetricsPart& metrics) { return metrics.lock()->snapshot(); }

}  // namespace brain_core
