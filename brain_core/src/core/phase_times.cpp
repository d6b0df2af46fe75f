/*
 * Records consecutive phases and formats them for a log line.
 */
#include "core/phase_times.hpp"

#include <fmt/format.h>

namespace brain_core {

void PhaseTimes::done(std::string_view name, std::string detail) {
  // One clock reading both ends this phase and starts the next, so no time falls between them.
  const Clock::time_point now = Clock::now();
  phases_.push_back(Phase{std::string(name), millis_between(last_, now), std::move(detail)});
  last_ = now;
}

// Time since the last done() is left out; before any done() this is 0.
double PhaseTimes::total_ms() const { return millis_between(start_, last_); }

std::string PhaseTimes::summary() const {
  std::string out;
  for (const Phase& p : phases_) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {:.0f} ms", p.name, p.ms);
    if (!p.detail.empty()) out += " (" + p.detail + ")";
  }
  return out;
}

}  // namespace brain_core
