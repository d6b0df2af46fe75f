// How long a test waits for what the code under test is bound to do: a
// reply, an event, a closed connection, a job's end, a process's exit.
#pragma once

#include <chrono>

namespace velmorinth_service::testing {

// Only a bound that keeps a broken service from hanging the run (ctest's own
// limit for a test in the normal build); no test counts on anything
// happening sooner, however slow or busy the machine.
inline constexpr std::chrono::milliseconds kServiceWait = std::chrono::minutes(5);

}  // namespace velmorinth_service::testing
