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
// Messages are emitted through `service_logger(target)`; structured events
// (an "event" name and named fields, no message) through `log_event`:
//   text  2025-01-01T00:00:00.000000Z  INFO target: event="memory.delete_user" user_id="bob" count=2
//   JSON  {"timestamp":..,"level":"INFO","fields":{"event":"memory.delete_user","user_id":"bob","count":2},"target":..}
//
// A log line is one line whatever the client sent: text lines write control
// characters of messages and fields as escapes (\n, \u001b, ...), and quoted
// fields escape their quotes, so no value can end a line or fake a field.
#pragma once

#include <spdlog/common.h>
#include <spdlog/fwd.h>

#include <concepts>
#include <initializer_list>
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

// The target of the handlers' events ("memory.store", "memory.delete_user", ...).
inline constexpr std::string_view kApiLogTarget = "velmorinth_service::api";

// One named field of a structured event. Text is quoted in text lines
// (user_id="bob"); `shown` text (ids, names of things) is not; numbers and
// booleans are bare. In JSON lines each field is a member of "fields".
struct LogField {
  enum class Kind : char { kText = 't', kShown = 's', kBare = 'b' };

  LogField(std::string_view field_name, std::string_view text) : name(field_name), kind(Kind::kText), value(text) {}
  LogField(std::string_view field_name, const std::string& text) : LogField(field_name, std::string_view(text)) {}
  LogField(std::string_view field_name, const char* text) : LogField(field_name, std::string_view(text)) {}
  LogField(std::string_view field_name, bool flag) : name(field_name), kind(Kind::kBare), value(flag ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogField(std::string_view field_name, T number) : name(field_name), kind(Kind::kBare), value(std::to_string(number)) {}
  // Shortest form; a value that is not finite is shown as text.
  LogField(std::string_view field_name, double number);
  LogField(std::string_view field_name, float number);
  static LogField shown(std::string_view field_name, std::string_view text) {
    LogField f(field_name, text);
    f.kind = Kind::kShown;
    return f;
  }

  std::string_view name;
  Kind kind;
  std::string value;
};

// Writes one structured event on `target`: the field "event" with `event`,
// then `fields` in order.
void log_event(std::string_view target, spdlog::level::level_enum level, std::string_view event,
               std::initializer_list<LogField> fields);

// One JSON line for a message (exposed for tests).
std::string format_json_event(std::string_view timestamp, spdlog::level::level_enum level, std::string_view target,
                              std::string_view message);

// What follows "target: " in a text line: the message with its control
// characters escaped (exposed for tests).
std::string escape_text_message(std::string_view message);

}  // namespace velmorinth_service
