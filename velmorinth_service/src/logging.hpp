// Logging of the service: structured events with a level, a target and
// fields, written to standard output.
//
// Set-up (`install_logging`, once at start-up) reads three variables:
//   SPDLOG_LEVEL           the filter: comma-separated directives, each a level
//                          ("debug") or target=level ("velmorinth_service=warn",
//                          a target prefix matching on "::" and "." boundaries);
//                          levels trace, debug, info, warn, error, off. Unset or
//                          unparseable gives "info".
//   VELMORINTH_LOG_FORMAT  "json" (any case) gives one JSON object per line:
//                          {"timestamp":..,"level":"INFO","fields":{"message":..},"target":..};
//                          anything else gives text lines
//                          "2025-01-01T00:00:00.000000Z  INFO target: message".
//   NO_COLOR               a non-empty value turns the colour of text lines off.
// Events are emitted through `service_logger(target)`.
#pragma once

#include <spdlog/common.h>
#include <spdlog/fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorinth_service {

struct LogFilter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives;  // target prefix, level

  // The level of the most specific directive whose target is a prefix of `target`.
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses filter directives; nothing when any directive does not parse.
std::optional<LogFilter> parse_log_filter(std::string_view text);

struct LogSettings {
  LogFilter filter;
  bool json = false;
  bool color = true;
};

// The settings the environment asks for.
LogSettings log_settings_from_env();

// Installs the process-wide sink and formatter. A later call replaces them
// for loggers created afterwards.
void install_logging(const LogSettings& settings);

// The logger of `target`, created on first use with the installed sink and
// the filter's level for that target. Before install_logging, events go to
// text lines at level info.
std::shared_ptr<spdlog::logger> service_logger(std::string_view target);

// One JSON line for an event (exposed for tests).
std::string format_json_event(std::string_view timestamp, spdlog::level::level_enum level, std::string_view target,
                              std::string_view message);

}  // namespace velmorinth_service
