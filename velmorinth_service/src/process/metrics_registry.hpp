// The process-wide metrics registry: named counters and gauges, each series
// told apart by its labels, for the metrics endpoint to render.
//
// A counter only grows (unsigned 64-bit, saturating); a gauge holds the last
// value set. A series is created at its first update. Labels are sorted by
// name when a series is looked up, so the order a caller lists them in does
// not matter. One registry per process (`process_metrics`), built on first
// use; its lock is a service leaf: nothing else is taken while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lock_order.hpp"

namespace velmorinth_service {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

enum class MetricKind { kCounter, kGauge };

struct MetricSample {
  std::string name;
  MetricLabels labels;  // sorted by name
  MetricKind kind = MetricKind::kCounter;
  uint64_t counter = 0;
  double gauge = 0.0;
};

class MetricsRegistry {
 public:
  void increment_counter(std::string_view name, MetricLabels labels = {}, uint64_t by = 1);
  void set_gauge(std::string_view name, double value, MetricLabels labels = {});

  // Every series, by name, then labels.
  std::vector<MetricSample> snapshot() const;

 private:
  struct Key {
    std::string name;
    MetricLabels labels;
    auto operator<=>(const Key&) const = default;
  };
  struct Series {
    MetricKind kind = MetricKind::kCounter;
    uint64_t counter = 0;
    double gauge = 0.0;
  };
  using Map = std::map<Key, Series>;

  brain_core::SharedGuarded<Map, brain_core::LockRank::kServiceLeaf> series_;
};

// The process's registry; every call shares the same object.
std::shared_ptr<MetricsRegistry> process_metrics();

}  // namespace velmorinth_service
