// The times of a sequence of phases (a start-up's steps), for one log line
// whose parts add up to the whole: each `done(name)` closes the phase that
// began where the previous one ended (or at the start). Work that runs side
// by side inside one phase is shown in parentheses after it, never added.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace brain_core {

class PhaseTimes {
 public:
  using Clock = std::chrono::steady_clock;

  // Phases counted from `start`.
  explicit PhaseTimes(Clock::time_point start = Clock::now()) : start_(start), last_(start) {}

  // Closes the phase that ends now; `detail` (may be empty) is shown in
  // parentheses after its time.
  void done(std::string_view name, std::string detail = {});

  // Milliseconds from the start to the end of the last phase.
  double total_ms() const;
  // "name N ms, name N ms (detail), ..."
  std::string summary() const;

 private:
  struct Phase {
    std::string name;
    double ms = 0;
    std::string detail;
  };
  Clock::time_point start_, last_;
  std::vector<Phase> phases_;
};

// Milliseconds from `from` to `to`.
inline double millis_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Milliseconds since `t0`.
inline double millis_since(std::chrono::steady_clock::time_point t0) {
  return millis_between(t0, std::chrono::steady_clock::now());
}

}  // namespace brain_core
