// On/off switches read from the environment, and the start-up markers.
//
// Switches follow the rule of core/env_switch.hpp ("1", or "true" in any
// case). Nothing is cached: every call reads the environment afresh.
//
// Markers name the steps of start-up. They are shown only while
// VELMORINTH_STARTUP_DEBUG is on: `startup_marker` writes
// "[velmorinth-startup] <marker>" straight to standard error, and
// `startup_debug_event` logs the marker at INFO with target "velmorinth.startup".
#pragma once

#include <string_view>

namespace velmorinth_service {

bool fast_dev_enabled();          // VELMORINTH_FAST_DEV
bool maintenance_enabled();       // VELMORINTH_ENABLE_MAINTENANCE
bool background_tasks_enabled();  // false when VELMORINTH_DISABLE_BACKGROUND_TASKS is on
bool legacy_routes_disabled();    // VELMORINTH_DISABLE_LEGACY: the API answers under "/v1" only
// True only when VELMORINTH_DISABLE_TRACE is set to valid UTF-8 other than an
// on-value: unset means no trace layer.
bool http_trace_enabled();

void startup_marker(std::string_view marker);
void startup_debug_event(std::string_view marker);

}  // namespace velmorinth_service
