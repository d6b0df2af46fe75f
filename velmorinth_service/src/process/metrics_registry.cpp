/*
 * Keeps counters and gauges in one map keyed by name and sorted labels. Both updates build their
 * key before entering the guarded write and create or change the series inside it. A snapshot
 * copies the series out under a guarded read, so its caller holds no reference into the map.
 */
#include "process/metrics_registry.hpp"

#include <algorithm>
#include <limits>

namespace velmorinth_service {

namespace {

MetricLabels sorted(MetricLabels labels) {
  std::sort(labels.begin(), labels.end());
  return labels;
}

}  // namespace

void MetricsRegistry::increment_counter(std::string_view name, MetricLabels labels, uint64_t by) {
  Key key{std::string(name), sorted(std::move(labels))};
  series_.write([&](Map& m) {
    Series& s = m[std::move(key)];
    s.kind = MetricKind::kCounter;
    // Tests the remaining room first, because the sum itself would wrap: with by = 5 and the
    // counter at max - 3, max - 3 > max - 5 holds and the counter becomes max.
    s.counter = s.counter > std::numeric_limits<uint64_t>::max() - by ? std::numeric_limits<uint64_t>::max()
                                                                      : s.counter + by;
  });
}

void MetricsRegistry::set_gauge(std::string_view name, double value, MetricLabels labels) {
  Key key{std::string(name), sorted(std::move(labels))};
  series_.write([&](Map& m) {
    Series& s = m[std::move(key)];
    s.kind = MetricKind::kGauge;
    s.gauge = value;
  });
}

std::vector<MetricSample> MetricsRegistry::snapshot() const {
  return series_.read([](const Map& m) {
    std::vector<MetricSample> out;
    out.reserve(m.size());
    for (const auto& [key, s] : m) out.push_back(MetricSample{key.name, key.labels, s.kind, s.counter, s.gauge});
    return out;
  });
}

std::shared_ptr<MetricsRegistry> process_metrics() {
  static const std::shared_ptr<MetricsRegistry> registry = std::make_shared<MetricsRegistry>();
  return registry;
}

}  // namespace velmorinth_service
