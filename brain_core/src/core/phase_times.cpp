#include "core/phase_times.hpp"

#include <fmt/format.h>

namespace brain_core {

double millis_since(PhaseTimes::Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(PhaseTimes::Clock::now() - t0).count();
}

void PhaseTimes::done(std::string_view name, std::string detail) {
  const Clock::time_point now = Clock::now();
  phases_.push_back(Phase{std::string(name), std::chrono::duration<double, std::milli>(now - last_).count(),
                          std::move(detail)});
  last_ = now;
}

double PhaseTimes::total_ms() const { return std::chrono::duration<double, std::milli>(last_ - start_).count(); }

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
