/*
 * Reads wall time from system_clock and elapsed time from steady_clock, which never steps back.
 */
#include "core/clock.hpp"

#include <chrono>

namespace brain_core {

int64_t SystemClock::now_micros() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::monotonic_nanos() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Clock> system_clock() {
  // Built on the first call; concurrent first calls still get one instance.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace brain_core
