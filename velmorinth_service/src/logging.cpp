/*
 * Turns a filter text and two format switches into log levels and line formats, and hands out
 * loggers that share one sink. The filter and sink in use sit in one process-wide state behind a
 * mutex. install_logging replaces both, moves the registered loggers over and gives the brain_core
 * module loggers a level lookup; service_logger creates loggers on demand and works before
 * installation with plain defaults.
 */
#include "logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/json_text.hpp"
#include "core/log.hpp"

namespace velmorinth_service {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case is ignored but the word must be exact: "WARN" parses, while "warning" and "critical" give
// nothing.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string l = lower_ascii(text);
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn") return spdlog::level::warn;
  if (l == "error") return spdlog::level::err;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

// True when `prefix` is `target` or a prefix of it ending at a "::" or "." boundary.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  if (target.size() == prefix.size()) return true;
  // With prefix "db", "db::pool" leaves "::pool" and matches, while "dbx" leaves "x" and does not.
  std::string_view rest = target.substr(prefix.size());
  return rest.starts_with("::") || rest.starts_with(".");
}

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "ERROR";
    default: return "OFF";
  }
}

// RFC 3339 UTC with microseconds: 2025-01-01T00:00:00.000000Z.
std::string utc_timestamp(spdlog::log_clock::time_point tp) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(tp.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. For -1
  // microsecond, secs 0 and frac -1 become -1 and 999999, which prints
  // 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

class TextFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = utc_timestamp(msg.time);
    line += ' ';
    std::string level = level_name(msg.level);
    // Right-aligns the level in five columns: INFO gets one more blank, ERROR none. The min keeps
    // the unsigned subtraction from wrapping.
    line.append(5 - std::min<size_t>(5, level.size()), ' ');
    // Written out before the level so that dest.size() is the offset of the level's first byte.
    dest.append(line.data(), line.data() + line.size());
    // The colour sink paints the bytes between these two marks.
    msg.color_range_start = dest.size();
    dest.append(level.data(), level.data() + level.size());
    msg.color_range_end = dest.size();
    std::string rest = " ";
    rest.append(msg.logger_name.data(), msg.logger_name.size());
    rest += ": ";
    rest.append(msg.payload.data(), msg.payload.size());
    rest += '\n';
    dest.append(rest.data(), rest.data() + rest.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<TextFormatter>(); }
};

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line =
        format_json_event(utc_timestamp(msg.time), msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                          std::string_view(msg.payload.data(), msg.payload.size()));
    // The sink writes these bytes as they are, so the line end has to come from the formatter.
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

// The mutex guards both the filter and the sink. The sink is null until install_logging or a first
// service_logger call makes one.
struct LoggingState {
  std::mutex mu;
  LogFilter filter;
  spdlog::sink_ptr sink;
};

LoggingState& state() {
  static LoggingState s;
  return s;
}

spdlog::sink_ptr make_sink(const LogSettings& settings) {
  if (settings.json) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<JsonFormatter>());
    return sink;
  }
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(settings.color ? spdlog::color_mode::always
                                                                                   : spdlog::color_mode::never);
  sink->set_formatter(std::make_unique<TextFormatter>());
  return sink;
}

}  // namespace

// The longest matching prefix wins, whatever the order. With db=warn and db::pool=debug,
// db::pool::x gets debug, db::y gets warn, and a target outside db the default. Equal lengths mean
// the same prefix given twice, and >= lets the later one win.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  spdlog::level::level_enum level = default_level;
  size_t best = 0;
  bool found = false;
  for (const auto& [prefix, lvl] : directives) {
    if (target_matches(target, prefix) && (!found || prefix.size() >= best)) {
      level = lvl;
      best = prefix.size();
      found = true;
    }
  }
  return level;
}

// "warn,db=debug" gives default level warn and one directive. A single bad piece rejects the whole
// text, empty pieces are skipped, and a text of only empty pieces gives nothing. A repeated plain
// level overrides the earlier one.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  bool any = false;
  size_t start = 0;
  // After a trailing comma start equals the size; substr accepts that and gives an empty piece.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view d = trim_ascii(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!d.empty()) {
      size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(d);
        if (!level) return std::nullopt;
        filter.default_level = *level;
      } else {
        std::string_view target = trim_ascii(d.substr(0, eq));
        auto level = parse_level(trim_ascii(d.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.directives.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any) return std::nullopt;
  return filter;
}

LogSettings log_settings_from_env() {
  LogSettings s;
  if (const char* f = std::getenv("SPDLOG_LEVEL")) {
    if (auto parsed = parse_log_filter(f)) s.filter = *parsed;
  }
  if (const char* fmt = std::getenv("VELMORINTH_LOG_FORMAT")) s.json = lower_ascii(fmt) == "json";
  const char* no_color = std::getenv("NO_COLOR");
  s.color = no_color == nullptr || *no_color == '\0';
  return s;
}

// Replacing a logger's sinks is not synchronised with threads writing through it, so call this
// before other threads log.
void install_logging(const LogSettings& settings) {
  LoggingState& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.filter = settings.filter;
  st.sink = make_sink(settings);
  // The library's module loggers are clones of the default logger: give it
  // the service's sink, move every logger made so far over, and let later
  // ones take their level from the filter.
  auto fallback = std::make_shared<spdlog::logger>("", st.sink);
  fallback->set_level(st.filter.default_level);
  spdlog::set_default_logger(fallback);
  // spdlog holds its registry lock during apply_all, so the callback must not look up or register
  // loggers.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks().assign(1, st.sink);
    l->set_level(st.filter.level_for(l->name()));
  });
  // The resolver keeps its own copy of the filter and so needs no lock on the state; each install
  // has to set it anew.
  brain_core::set_module_level_resolver(
      [filter = st.filter](const std::string& target) { return static_cast<int>(filter.level_for(target)); });
}

// The lock makes look-up and creation one step, so two threads asking here for one target share a
// logger. An existing logger comes back with its level unchanged.
std::shared_ptr<spdlog::logger> service_logger(std::string_view target) {
  LoggingState& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  if (!st.sink) st.sink = make_sink(LogSettings{});
  auto logger = std::make_shared<spdlog::logger>(name, st.sink);
  logger->set_level(st.filter.level_for(target));
  try {
    // Loggers registered elsewhere do not take this mutex, so the name can be taken between the
    // look-up and this call, and register_logger then throws.
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // A library module logger of the same name came first: share it.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

// Keys are written by hand, which fixes their order; the values go through append_json_string for
// quoting. The result has no line end, which JsonFormatter adds.
std::string format_json_event(std::string_view timestamp, spdlog::level::level_enum level, std::string_view target,
                              std::string_view message) {
  std::string out = "{\"timestamp\":";
  brain_core::append_json_string(out, timestamp);
  out += ",\"level\":";
  brain_core::append_json_string(out, level_name(level));
  out += ",\"fields\":{\"message\":";
  brain_core::append_json_string(out, message);
  out += "},\"target\":";
  brain_core::append_json_string(out, target);
  out += '}';
  return out;
}

}  // namespace velmorinth_service
