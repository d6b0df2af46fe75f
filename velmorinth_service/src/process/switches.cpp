/*
 * Turns environment variables into yes/no answers and emits the start-up markers. Each switch
 * function reads its own variable at the moment of the call, and both marker functions return at
 * once unless VELMORINTH_STARTUP_DEBUG is on, so callers need no test of their own.
 */
#include "process/switches.hpp"

#include <spdlog/logger.h>

#include <cstdio>
#include <cstdlib>

#include "core/env_switch.hpp"
#include "process/logging.hpp"

namespace velmorinth_service {

using brain_core::env_switch_on;

bool fast_dev_enabled() { return env_switch_on("VELMORINTH_FAST_DEV"); }
bool maintenance_enabled() { return env_switch_on("VELMORINTH_ENABLE_MAINTENANCE"); }
bool background_tasks_enabled() { return !env_switch_on("VELMORINTH_DISABLE_BACKGROUND_TASKS"); }
bool legacy_routes_disabled() { return env_switch_on("VELMORINTH_DISABLE_LEGACY"); }

bool http_trace_enabled() {
  // The raw text is needed because env_switch_on cannot tell "unset" from "off": "0" gives true
  // here, while "1" and an unset variable give false.
  auto v = brain_core::env_text("VELMORINTH_DISABLE_TRACE");
  return v.has_value() && !brain_core::switch_value_on(v);
}

void startup_marker(std::string_view marker) {
  if (!env_switch_on("VELMORINTH_STARTUP_DEBUG")) return;
  std::string line = "[velmorinth-startup] ";
  line.append(marker);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void startup_debug_event(std::string_view marker) {
  if (!env_switch_on("VELMORINTH_STARTUP_DEBUG")) return;
  service_logger("velmorinth.startup")->info("{}", marker);
}

}  // namespace velmorinth_service
