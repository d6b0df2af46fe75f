/*
 * Carries out start-up step by step and turns the outcome into an exit status. Logging is
 * installed before the configuration is loaded, so whatever the load logs already has a logger.
 * The first failure goes to standard error as one report and ends the run with 1; a valid
 * configuration ends it with a notice and 0.
 */
#include "startup.hpp"

#include <cstdio>

#include "config/load.hpp"
#include "logging.hpp"
#include "switches.hpp"

namespace velmorinth_service {

namespace {

int fail_startup(const brain_core::BrainError& error) {
  std::string report = startup_error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace

std::string startup_error_report(const brain_core::BrainError& error) {
  std::string out = "Error: " + error.display() + "\n";
  if (auto cause = error.source()) out += "\nCaused by:\n    " + cause->display + "\n";
  return out;
}

int run() {
  startup_marker("main:enter");
  install_logging(log_settings_from_env());
  startup_marker("main:logging-ready");

  auto config = brain_core::load_config();
  if (!config.ok()) return fail_startup(config.error());
  // A queue of capacity 0 could accept no store at all; refuse it before anything is built.
  if (config->queue_limit.has_value() && *config->queue_limit == 0) {
    // An unset limit passes; an explicit 0 ends like a failed load.
    return fail_startup(brain_core::BrainError::config_error("queue_limit must be > 0"));
  }

  std::fputs(
      "velmorinth: configuration loaded and valid; the HTTP service is not yet available in this build, "
      "so the process stops here\n",
      stderr);
  return 0;
}

}  // namespace velmorinth_service
