/*
 * Pairs are put in id order, written to a fixed ring and later tallied by scanning the ring from
 * oldest to newest. Recording and counting both read the log's own clock, so entry times and the
 * cutoff are comparable.
 */
#include "co_activation_log.hpp"

#include <limits>
#include <utility>

namespace brain_core {

size_t CoActivationPairHash::operator()(const CoActivationPair& p) const noexcept {
  // The hash depends on order, so a swapped pair would be counted apart; co_activation_record
  // sorts the ids first.
  MemoryIdHash h;
  return h(p.id_a) * 31 + h(p.id_b);
}

CoActivationLog::CoActivationLog(std::shared_ptr<Clock> clock)
    : ring_(CO_ACTIVATION_CAPACITY), clock_(clock ? std::move(clock) : system_clock()) {}

void CoActivationLog::push(const CoActivationEntry& e) {
  if (size_ < ring_.size()) {
    ring_[(head_ + size_) % ring_.size()] = e;
    ++size_;
  } else {
    // When full, head_ is the oldest slot: overwrite it, then advance, wrapping from 9999 to 0.
    ring_[head_] = e;
    head_ = (head_ + 1) % ring_.size();
  }
}

void co_activation_record(CoActivationLog& log, const MemoryId& a, const MemoryId& b, int64_t time_us) {
  if (a == b) return;
  log.push(a < b ? CoActivationEntry{a, b, time_us} : CoActivationEntry{b, a, time_us});
}

void co_activation_record_pairs(CoActivationLog& log, std::span<const MemoryId> results) {
  for (size_t i = 0; i + 1 < results.size(); ++i) {
    for (size_t j = i + 1; j < results.size(); ++j) {
      if (results[i] == results[j]) continue;
      co_activation_record(log, results[i], results[j], log.clock().now_micros());
    }
  }
}

CoActivationCounts co_activation_pair_counts(const CoActivationLog& log, uint64_t window_secs) {
  // Clamped before the cast, which would otherwise turn a huge window negative.
  const int64_t window = window_secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                             ? std::numeric_limits<int64_t>::max()
                             : secs_to_micros(static_cast<int64_t>(window_secs));
  const int64_t cutoff = sat_sub(log.clock().now_micros(), window);
  CoActivationCounts counts;
  for (size_t i = 0; i < log.size(); ++i) {
    const CoActivationEntry& e = log[i];
    if (e.time_us >= cutoff) ++counts[CoActivationPair{e.id_a, e.id_b}];
  }
  return counts;
}

}  // namespace brain_core
