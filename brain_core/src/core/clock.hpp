// Clocks and time arithmetic.
//
// Every place that stamps "now" takes a `Clock` so tests can drive time by
// hand (`ManualClock`). Times are signed 64-bit microseconds since the Unix
// epoch; the helpers here saturate instead of overflowing and clamp ages at
// zero, so a clock that steps backwards never yields a negative age.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

namespace brain_core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, microseconds since the Unix epoch.
  virtual int64_t now_micros() const = 0;
  // Wall clock, whole seconds since the Unix epoch.
  virtual int64_t now_secs() const { return now_micros() / 1'000'000; }
  // Monotonic clock, nanoseconds from an arbitrary origin.
  virtual int64_t monotonic_nanos() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_micros() const override;
  int64_t monotonic_nanos() const override;
};

// The process-wide system clock.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_micros = 1'700'000'000'000'000, int64_t start_mono = 0)
      : wall_(start_micros), mono_(start_mono) {}
  int64_t now_micros() const override { return wall_.load(); }
  int64_t monotonic_nanos() const override { return mono_.load(); }
  void set_micros(int64_t t) { wall_.store(t); }
  // Moves both clocks forward together.
  void advance_micros(int64_t d) {
    wall_.fetch_add(d);
    mono_.fetch_add(d * 1000);
  }
  void advance_secs(int64_t s) { advance_micros(s * 1'000'000); }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_;
};

constexpr int64_t kMicrosPerSec = 1'000'000;

constexpr int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

constexpr int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

constexpr int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// Seconds to microseconds, saturating.
constexpr int64_t secs_to_micros(int64_t s) { return sat_mul(s, kMicrosPerSec); }

// How long ago `then` was, never negative.
constexpr int64_t age_micros(int64_t now, int64_t then) {
  int64_t d = sat_sub(now, then);
  return d < 0 ? 0 : d;
}

}  // namespace brain_core
