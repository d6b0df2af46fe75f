// The ordered start-up sequence of the service, as far as it is built:
// markers, logging, then loading and checking the configuration.
#pragma once

#include <string>

#include "error.hpp"

namespace velmorinth_service {

// Runs start-up and returns the process exit status.
int run();

// The report of a failed start-up: "Error: " and the display text, then each
// cause under "Caused by:". Ends with a line feed.
std::string startup_error_report(const brain_core::BrainError& error);

}  // namespace velmorinth_service
