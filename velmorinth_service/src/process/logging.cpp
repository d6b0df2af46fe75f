/*
 * Carries log lines from the calling threads to standard output as text or JSON, with levels
 * chosen by target. install_logging builds one sink, a formatter and stdout behind a
 * BackgroundSink, and shares it among the default, registered and event loggers. log_event packs
 * its fields into a payload, which the formatter unpacks when the line is written; plain messages
 * go through as they are. Filter, sink and event loggers live in one state behind a mutex. Loggers
 * made before install_logging use default settings until it moves them over.
 */
#include "process/logging.hpp"

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/text/json_text.hpp"
#include "core/text/unicode_text.hpp"

namespace velmorinth_service {

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Letter case does not matter. Another word, "warning" for example, gives none, and
// parse_log_filter then refuses its whole text.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string l = brain_core::ascii_to_lower(text);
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
  std::string_view rest = target.substr(prefix.size());
  // The boundary keeps the prefix "api" from matching "apiary", while "api::auth" and "api.auth"
  // do match.
  return rest.starts_with("::") || rest.starts_with(".");
}

// No name is longer than five characters, the width the text formatter pads to.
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
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1
  // microsecond, secs is 0 and frac -1; this makes them -1 and 999999, printed as 23:59:59.999999
  // on 1969-12-31.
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

// Structured events travel to the formatters as the payload of a logger
// whose name is this mark followed by the target; only `log_event` makes such
// loggers, so no message is ever read as an event. The payload is a run of
// fields, each: kind character, name length, ':', name, value length, ':',
// value (lengths in decimal).
constexpr char kEventMark = '\x1e';

// Name and value are views into the message's payload and hold only as long as that message does.
struct DecodedField {
  LogField::Kind kind;
  std::string_view name;
  std::string_view value;
};

// After the kind character, name "path" with value "/a b" is written as "4:path4:/a b". Lengths
// rather than separators let both hold any bytes, colons included.
void encode_field(std::string& out, LogField::Kind kind, std::string_view name, std::string_view value) {
  out += static_cast<char>(kind);
  out += std::to_string(name.size());
  out += ':';
  out += name;
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

// Reads one "<length>:<bytes>" piece.
std::optional<std::string_view> decode_piece(std::string_view& in) {
  const size_t colon = in.find(':');
  // Nineteen digits stay below 2^64, so the sum cannot overflow a 64-bit size_t.
  if (colon == std::string_view::npos || colon == 0 || colon > 19) return std::nullopt;
  size_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  // The colon lies inside the input, so the subtraction cannot wrap, while adding a huge n to
  // colon could.
  if (n > in.size() - colon - 1) return std::nullopt;
  std::string_view piece = in.substr(colon + 1, n);
  // Moves the caller's view past the piece, so the next call starts at what follows. On failure
  // the view is left where it was.
  in.remove_prefix(colon + 1 + n);
  return piece;
}

// All or nothing: one unknown kind or broken piece gives none, and the formatters then print the
// payload as a plain message.
std::optional<std::vector<DecodedField>> decode_fields(std::string_view in) {
  std::vector<DecodedField> fields;
  while (!in.empty()) {
    const auto kind = static_cast<LogField::Kind>(in.front());
    if (kind != LogField::Kind::kText && kind != LogField::Kind::kShown && kind != LogField::Kind::kBare) {
      return std::nullopt;
    }
    in.remove_prefix(1);
    auto name = decode_piece(in);
    if (!name) return std::nullopt;
    auto value = decode_piece(in);
    if (!value) return std::nullopt;
    fields.push_back({kind, *name, *value});
  }
  return fields;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test against 0x20.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
}

std::string text_event(const std::vector<DecodedField>& fields) {
  std::string out;
  for (const DecodedField& f : fields) {
    if (!out.empty()) out += ' ';
    append_escaped(out, f.name);
    out += '=';
    // Text is quoted and the other kinds are not, as in: event="started" port=9999.
    if (f.kind == LogField::Kind::kText) {
      brain_core::append_json_text(out, f.value);
    } else {
      append_escaped(out, f.value);
    }
  }
  return out;
}

std::string json_event_fields(const std::vector<DecodedField>& fields) {
  std::string out = "{";
  for (const DecodedField& f : fields) {
    if (out.size() > 1) out += ',';
    brain_core::append_json_text(out, f.name);
    out += ':';
    // A bare value goes into the JSON unquoted, so it must be a valid JSON literal already;
    // set_number changes the kind of NaN and infinities for this reason.
    if (f.kind == LogField::Kind::kBare) {
      out += f.value;
    } else {
      brain_core::append_json_text(out, f.value);
    }
  }
  out += '}';
  return out;
}

std::string_view logger_name_of(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.logger_name.data(), msg.logger_name.size());
}

std::string_view payload_of(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.payload.data(), msg.payload.size());
}

// The fields of an event line; none for a message.
std::optional<std::vector<DecodedField>> event_fields(const spdlog::details::log_msg& msg) {
  const std::string_view name = logger_name_of(msg);
  // The mark on the logger's name, not the payload's content, decides whether a line is an event.
  if (name.empty() || name.front() != kEventMark) return std::nullopt;
  return decode_fields(payload_of(msg));
}

std::string_view target_of(const spdlog::details::log_msg& msg) {
  std::string_view name = logger_name_of(msg);
  if (!name.empty() && name.front() == kEventMark) name.remove_prefix(1);
  return name;
}

// Writes lines such as "2025-01-01T00:00:00.000000Z  INFO api: ready", with the level
// right-aligned to five characters.
class TextFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = utc_timestamp(msg.time);
    line += ' ';
    std::string level = level_name(msg.level);
    // The padding is added before the colour range starts, so only the level name itself is
    // painted.
    line.append(5 - std::min<size_t>(5, level.size()), ' ');
    dest.append(line.data(), line.data() + line.size());
    // The colour sink paints the bytes between these two marks.
    msg.color_range_start = dest.size();
    dest.append(level.data(), level.data() + level.size());
    msg.color_range_end = dest.size();
    std::string rest = " ";
    rest += target_of(msg);
    rest += ": ";
    if (auto fields = event_fields(msg)) {
      rest += text_event(*fields);
    } else {
      append_escaped(rest, payload_of(msg));
    }
    rest += '\n';
    dest.append(rest.data(), rest.data() + rest.size());
  }
  // The formatter keeps no state, so a new one serves as the copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<TextFormatter>(); }
};

// fields_json is inserted as it stands and must be a complete JSON object.
std::string json_line(std::string_view timestamp, spdlog::level::level_enum level, std::string_view target,
                      std::string_view fields_json) {
  std::string out = "{\"timestamp\":";
  brain_core::append_json_string(out, timestamp);
  out += ",\"level\":";
  brain_core::append_json_string(out, level_name(level));
  out += ",\"fields\":";
  out += fields_json;
  out += ",\"target\":";
  brain_core::append_json_text(out, target);
  out += '}';
  return out;
}

// An event's fields become the keys of "fields"; a plain message becomes its single key "message".
class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    if (auto fields = event_fields(msg)) {
      line = json_line(utc_timestamp(msg.time), msg.level, target_of(msg), json_event_fields(*fields));
    } else {
      line = format_json_event(utc_timestamp(msg.time), msg.level, target_of(msg), payload_of(msg));
    }
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

struct LoggingState {
  // Guards the members below; the functions that use them take it first.
  std::mutex mu;
  LogFilter filter;
  // Null until install_logging runs or the first logger is asked for.
  spdlog::sink_ptr sink;
  // The event loggers by target (not in spdlog's registry: their names carry the event mark).
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> event_loggers;
};

LoggingState& state() {
  static LoggingState s;
  return s;
}

// Standard output written by a thread of its own, so a request's log line
// costs its thread a copy rather than a write under the console's lock. Lines
// keep the order they were queued in; a full queue makes the logging thread
// wait (no line is dropped); `flush` returns once every line queued before it
// is written. The sink's end writes what is queued before it returns, and a
// line logged after that is written at once.
class BackgroundSink final : public spdlog::sinks::sink {
 public:
  // The thread starts in the body, when all members are constructed, since run uses the mutex, the
  // queue and the conditions at once.
  explicit BackgroundSink(spdlog::sink_ptr out) : out_(std::move(out)) {
    writer_ = std::thread([this] { run(); });
  }
  ~BackgroundSink() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the lock, so the writer cannot miss it between testing its condition and going
      // to sleep.
      closing_ = true;
    }
    ready_.notify_one();
    // Threads waiting for room wake too, see closing_ and write their lines themselves.
    room_.notify_all();
    writer_.join();
  }

  // Queues a copy, because the message refers to memory of the caller that may be gone when the
  // writer gets to it.
  void log(const spdlog::details::log_msg& msg) override {
    // Copied before the lock: its allocations keep no other thread waiting.
    spdlog::details::log_msg_buffer line(msg);
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return queued_.size() < kMaxQueued || closing_; });
    if (closing_) {
      lock.unlock();
      out_->log(line);
      return;
    }
    queued_.push_back(std::move(line));
    ++queued_count_;
    // The writer sleeps only on an empty queue and takes all of it at once, so only the first line
    // into an empty queue has to wake it.
    if (queued_.size() == 1) ready_.notify_one();
  }
  void flush() override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Fixes the goal at the lines queued so far: with 10 queued and 7 written it waits for 10,
      // and lines that arrive meanwhile do not prolong it.
      const uint64_t target = queued_count_;
      // The writer ends only with the queue empty, so this holds by then.
      written_.wait(lock, [&] { return written_count_ >= target; });
    }
    out_->flush();
  }
  // Formatting happens in the inner sink at write time, so lines still queued come out in the new
  // form too.
  void set_pattern(const std::string& pattern) override { out_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override { out_->set_formatter(std::move(formatter)); }

 private:
  // Bounds the memory used. The writer may hold a batch of this size while the queue fills again,
  // so up to twice as many lines can exist at once.
  static constexpr size_t kMaxQueued = 16384;

  void run() {
    std::deque<spdlog::details::log_msg_buffer> batch;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !queued_.empty() || closing_; });
      if (queued_.empty()) break;  // closing, and everything written
      // Swapping with the empty batch takes the whole queue in one short step, and the slow writes
      // then run without the lock.
      batch.swap(queued_);
      lock.unlock();
      room_.notify_all();
      for (const auto& m : batch) {
        try {
          out_->log(m);
        } catch (...) {
          // A failed write of standard output loses that line only.
        }
      }
      const size_t n = batch.size();
      // Cleared before locking again, so freeing the lines holds up no logging thread.
      batch.clear();
      lock.lock();
      // Counts the whole batch, lines whose write failed included; otherwise a flush waiting for
      // them would never return.
      written_count_ += n;
      written_.notify_all();
    }
  }

  spdlog::sink_ptr out_;
  std::mutex mu_;
  std::condition_variable ready_;    // the writer waits for lines
  std::condition_variable room_;     // loggers wait for room
  std::condition_variable written_;  // flushes wait for their lines
  std::deque<spdlog::details::log_msg_buffer> queued_;
  // Both counts only grow; their difference is the number of lines queued or being written.
  uint64_t queued_count_ = 0;
  uint64_t written_count_ = 0;
  bool closing_ = false;
  std::thread writer_;
};

spdlog::sink_ptr make_sink(const LogSettings& settings) {
  spdlog::sink_ptr out;
  if (settings.json) {
    out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(std::make_unique<JsonFormatter>());
  } else {
    // Colour follows the setting alone; whether standard output is a terminal is not asked.
    out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(settings.color ? spdlog::color_mode::always
                                                                                : spdlog::color_mode::never);
    out->set_formatter(std::make_unique<TextFormatter>());
  }
  return std::make_shared<BackgroundSink>(std::move(out));
}

}  // namespace

// The longest matching prefix wins, and the later of two equal ones. With
// "info,api=warn,api::auth=debug", target "api::auth::x" gets debug, "api::users" warn and "db"
// info.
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

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  bool any = false;
  size_t start = 0;
  // The bound includes the end, so the empty piece after a trailing comma is read and skipped like
  // other empty pieces.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view d = trim_ascii(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!d.empty()) {
      size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(d);
        if (!level) return std::nullopt;
        // Of several bare levels the last one stands.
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
  // Text of nothing but commas and blanks counts as no filter.
  if (!any) return std::nullopt;
  return filter;
}

LogSettings log_settings_from_env() {
  LogSettings s;
  if (const char* f = std::getenv("SPDLOG_LEVEL")) {
    // Text that does not parse leaves the default filter in place.
    if (auto parsed = parse_log_filter(f)) s.filter = *parsed;
  }
  if (const char* fmt = std::getenv("VELMORINTH_LOG_FORMAT")) s.json = brain_core::ascii_to_lower(fmt) == "json";
  const char* no_color = std::getenv("NO_COLOR");
  // A non-empty NO_COLOR turns colour off, even "0"; an empty one counts as unset.
  s.color = no_color == nullptr || *no_color == '\0';
  return s;
}

// May run after loggers exist: it swaps their sink and level in place, so pointers already handed
// out stay valid.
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
  // spdlog holds its registry lock during this callback, so the callback must not look up or
  // register loggers.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks().assign(1, st.sink);
    l->set_level(st.filter.level_for(l->name()));
  });
  // These are outside the registry, so apply_all does not reach them. The level comes from the map
  // key, as the logger's name starts with the mark.
  for (auto& [target, l] : st.event_loggers) {
    l->sinks().assign(1, st.sink);
    l->set_level(st.filter.level_for(target));
  }
  brain_core::set_module_level_resolver(
      [filter = st.filter](const std::string& target) { return static_cast<int>(filter.level_for(target)); });
}

std::shared_ptr<spdlog::logger> service_logger(std::string_view target) {
  LoggingState& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  std::string name(target);
  // A registered logger is returned unchanged, so repeated calls for one target share it.
  if (auto existing = spdlog::get(name)) return existing;
  if (!st.sink) st.sink = make_sink(LogSettings{});
  auto logger = std::make_shared<spdlog::logger>(name, st.sink);
  logger->set_level(st.filter.level_for(target));
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // A library module logger of the same name came first: share it.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

namespace {

template <class F>
void set_number(LogField& f, F number) {
  // JSON has no form for NaN or infinity, so those become words of kind kShown, which the JSON
  // formatter quotes.
  if (std::isfinite(number)) {
    f.value = fmt::format("{}", number);
  } else {
    f.kind = LogField::Kind::kShown;
    f.value = std::isnan(number) ? "NaN" : (number > 0 ? "inf" : "-inf");
  }
}

}  // namespace

LogField::LogField(std::string_view field_name, double number) : name(field_name), kind(Kind::kBare) {
  set_number(*this, number);
}
LogField::LogField(std::string_view field_name, float number) : name(field_name), kind(Kind::kBare) {
  // Passed on as a float, so 0.1f is written "0.1" and not with the extra digits of its double
  // value.
  set_number(*this, number);
}

// Finds or makes the target's event logger under the lock, then encodes and logs outside it, so
// waiting on a full queue does not block other users of the state.
void log_event(std::string_view target, spdlog::level::level_enum level, std::string_view event,
               std::initializer_list<LogField> fields) {
  std::shared_ptr<spdlog::logger> logger;
  {
    LoggingState& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.event_loggers.find(target);
    if (it == st.event_loggers.end()) {
      if (!st.sink) st.sink = make_sink(LogSettings{});
      auto made = std::make_shared<spdlog::logger>(kEventMark + std::string(target), st.sink);
      made->set_level(st.filter.level_for(target));
      it = st.event_loggers.emplace(std::string(target), std::move(made)).first;
    }
    logger = it->second;
  }
  // Tested before encoding, so an event below the level costs little more than the lookup.
  if (!logger->should_log(level)) return;
  std::string payload;
  // The event's name travels as the first field, called "event".
  encode_field(payload, LogField::Kind::kText, "event", event);
  for (const LogField& f : fields) encode_field(payload, f.kind, f.name, f.value);
  // Passed as a string view, the payload is not taken for a format string, and braces in it stay
  // as they are.
  logger->log(level, spdlog::string_view_t(payload.data(), payload.size()));
}

// Message "ready" gives the fields object {"message":"ready"}, which json_line wraps with time,
// level and target.
std::string format_json_event(std::string_view timestamp, spdlog::level::level_enum level, std::string_view target,
                              std::string_view message) {
  std::string fields = "{\"message\":";
  brain_core::append_json_text(fields, message);
  fields += '}';
  return json_line(timestamp, level, target, fields);
}

// Applies the same escaping as the text formatter, so a line break comes out as a backslash and an
// "n".
std::string escape_text_message(std::string_view message) {
  std::string out;
  append_escaped(out, message);
  return out;
}

}  // namespace velmorinth_service
