/*
 * Environment variables are turned into one nested configuration table. A snapshot of the process
 * environment is taken as name and value pairs; each name with the right prefix becomes a
 * lower-case key path, and its value is read as a small literal language of booleans, numbers,
 * quoted text, arrays and tables. A value that does not parse as one whole literal is kept as
 * plain text, so a malformed value never stops the build. Each result is wrapped in tables along
 * its path and merged into the layer in snapshot order.
 */
#include "config/env_layer.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/env_switch.hpp"
#include "core/text/utf8.hpp"

extern char** environ;

namespace brain_core {

// Copies the environment into owned strings, so later changes to it do not reach the snapshot.
// Entries are split at the first '=', which lets a value contain more of them: "A=b=c" gives "A"
// and "b=c". Entries without '=' are skipped.
EnvSnapshot process_env_snapshot() {
  EnvSnapshot env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// The name must match exactly, case included, and the first match wins if a name occurs twice.
std::optional<std::string> env_lookup(const EnvSnapshot& env, std::string_view name) {
  for (const auto& [n, v] : env) {
    if (n == name) return v;
  }
  return std::nullopt;
}

namespace {

// Folds only A to Z, independent of the locale; all other bytes must be equal as they stand.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kPrefix = "VELMORINTH_";

}  // namespace

// Turns a variable name into key parts, or nothing when it is not a configuration key.
// "VELMORINTH_SECURITY__TOKEN_TTL_SECS" gives "security" and "token_ttl_secs": a double underscore
// separates levels, while a single one stays in the key. A '.' already in the name separates
// levels too.
std::optional<std::vector<std::string>> env_key_path(std::string_view name) {
  name = trim_unicode_whitespace(name);
  if (name.size() < kPrefix.size() || !iequals_ascii(name.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());

  std::string key;
  key.reserve(rest.size());
  for (size_t i = 0; i < rest.size();) {
    if (rest.compare(i, 2, "__") == 0) {
      key += '.';
      i += 2;
    } else {
      key += rest[i++];
    }
  }
  // Checked before the second trim, so " CONFIG" is not caught here.
  if (iequals_ascii(key, "CONFIG")) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(key);

  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = trimmed.find('.', start);
    std::string_view part = trimmed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // One empty part rejects the whole name. This covers the bare prefix and doubled separators,
    // such as "A____B", which became "A..B".
    if (part.empty()) return std::nullopt;
    std::string lowered(part);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    parts.push_back(std::move(lowered));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

namespace {

// ---- Literal parser ----

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Float grammar: [+-]? (digits "." digits? | "." digits) ([eE] [+-]? digits)?
// Only words holding a "." are tried as floats.
std::optional<double> parse_float_word(std::string_view w) {
  // Without this test "5" would be read as a float before the integer parsers see it. It also
  // means that "1e5" is no number at all and ends up as text.
  if (w.find('.') == std::string_view::npos) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
  size_t int_begin = i;
  while (i < w.size() && is_ascii_digit(w[i])) ++i;
  size_t int_end = i;
  if (i >= w.size() || w[i] != '.') return std::nullopt;
  ++i;
  size_t frac_begin = i;
  while (i < w.size() && is_ascii_digit(w[i])) ++i;
  size_t frac_end = i;
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  int64_t exponent = 0;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) exp_negative = w[i++] == '-';
    size_t exp_begin = i;
    while (i < w.size() && is_ascii_digit(w[i])) {
      // Accumulation stops once the value reaches 100000, so it peaks at 999999 and a long digit
      // run cannot overflow. The remaining digits are still consumed. This value serves only the
      // range decision below; from_chars reads the exponent itself.
      if (exponent < 100000) exponent = exponent * 10 + (w[i] - '0');
      ++i;
    }
    if (i == exp_begin) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != w.size()) return std::nullopt;

  // from_chars takes no leading '+'.
  std::string_view body = w.substr(w[0] == '+' ? 1 : 0);
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset: decide between overflow and
    // underflow from the decimal magnitude of the first non-zero digit.
    int64_t magnitude = 0;
    bool found = false;
    for (size_t k = int_begin; k < int_end && !found; ++k) {
      if (w[k] != '0') {
        magnitude = static_cast<int64_t>(int_end - k) - 1;
        found = true;
      }
    }
    for (size_t k = frac_begin; k < frac_end && !found; ++k) {
      if (w[k] != '0') {
        magnitude = -static_cast<int64_t>(k - frac_begin) - 1;
        found = true;
      }
    }
    // "1.5e400" has magnitude 0, and 0 + 400 is not negative, so it becomes infinity. "0.001e-400"
    // has magnitude -3, and the sum of -403 makes it zero. The sign is kept in both cases.
    double mag = magnitude + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return d;
}

// Accepts a leading '+' but no '-', leaving negative numbers to parse_signed_word. The whole word
// must be digits that fit 64 bits; otherwise nothing is returned and bare() goes on to its next
// reading.
std::optional<uint64_t> parse_unsigned_word(std::string_view w) {
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);
  if (w.empty() || !is_ascii_digit(w[0])) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(w.data(), w.data() + w.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != w.data() + w.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_signed_word(std::string_view w) {
  bool negative = false;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    negative = w[0] == '-';
    w.remove_prefix(1);
  }
  if (w.empty() || !is_ascii_digit(w[0])) return std::nullopt;
  // Read the magnitude as unsigned so that -9223372036854775808 fits.
  uint64_t mag = 0;
  auto r = std::from_chars(w.data(), w.data() + w.size(), mag, 10);
  if (r.ec != std::errc() || r.ptr != w.data() + w.size()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (mag > kMaxPos) return std::nullopt;
    return static_cast<int64_t>(mag);
  }
  if (mag > kMaxPos + 1) return std::nullopt;
  // The magnitude 2^63 has no positive int64_t form to negate, so the minimum is returned
  // directly.
  return mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
}

// Expects a scalar value, which unicode_escape has already checked. U+00E9 takes the two-byte
// branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A recursive-descent parser over one text. The cursor pos_ only moves forward, and a failure at
// any depth returns nothing all the way up, so a parser that failed is not usable for another
// attempt. It keeps a view of the text and a reference to the source, and both must outlive it.
class LiteralParser {
 public:
  LiteralParser(std::string_view text, const ConfigSourceRef& src) : s_(text), src_(src) {}

  // The whole text as one literal, or nothing when something is left over.
  std::optional<ConfigValue> parse_whole() {
    skip_ws();
    auto v = value();
    if (!v) return std::nullopt;
    skip_ws();
    // Leftover input fails the whole parse: "a, b" stops at the comma after "a", and
    // parse_env_literal then keeps the full text.
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  static bool is_delimiter(char c) { return c == '[' || c == ']' || c == '{' || c == '}' || c == ','; }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    std::string_view rest = s_.substr(pos_);
    std::string_view trimmed = trim_unicode_whitespace(rest);
    // Handled apart because the offset below relies on where the trimmed view starts, which means
    // nothing for an empty result.
    if (trimmed.empty()) {
      pos_ = s_.size();
      return;
    }
    pos_ += static_cast<size_t>(trimmed.data() - rest.data());
  }

  std::optional<ConfigValue> value() {
    if (at_end()) return std::nullopt;
    switch (peek()) {
      case '{': return table();
      case '[': return array();
      case '"': {
        auto t = quoted('"');
        if (!t) return std::nullopt;
        return config_text(std::move(*t), src_);
      }
      case '\'': {
        auto t = quoted('\'');
        // Single quotes hold exactly one character. 'ab' fails here, and with it the whole
        // literal, so the value stays text with its quotes included.
        if (!t || !is_one_character(*t)) return std::nullopt;
        return config_char(std::move(*t), src_);
      }
      default: return bare();
    }
  }

  // Takes the length from the first UTF-8 byte and compares it with the size, so a two-byte letter
  // counts as one character. This presumes well-formed UTF-8; build_env_layer passes its values
  // through utf8_lossy first.
  static bool is_one_character(std::string_view t) {
    if (t.empty()) return false;
    uint8_t b = static_cast<uint8_t>(t[0]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return t.size() == len;
  }

  // A bare word up to the next delimiter, trimmed.
  std::string_view bare_word(bool stop_at_equals) {
    size_t begin = pos_;
    while (!at_end() && !is_delimiter(peek()) && !(stop_at_equals && peek() == '=')) ++pos_;
    return trim_unicode_whitespace(s_.substr(begin, pos_ - begin));
  }

  std::optional<ConfigValue> bare() {
    // '=' is not a stop here, so a value such as "a=b" stays one word.
    std::string_view w = bare_word(false);
    if (w.empty()) return std::nullopt;
    if (w == "true") return config_bool(true, src_);
    if (w == "false") return config_bool(false, src_);
    // The order decides the type: "1.0" is a float, "5" and "+5" are unsigned, "-5" is signed.
    // Anything the three parsers refuse, including an integer too large for them, becomes text.
    if (auto f = parse_float_word(w)) return config_float(*f, src_);
    if (auto u = parse_unsigned_word(w)) return config_unsigned(*u, src_);
    if (auto i = parse_signed_word(w)) return config_signed(*i, src_);
    return config_text(std::string(w), src_);
  }

  // Text between `quote`s with backslash escapes; the cursor is on the opening quote.
  std::optional<std::string> quoted(char quote) {
    ++pos_;
    std::string out;
    while (!at_end()) {
      char c = s_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character has nothing to escape, so the text counts as unclosed.
      if (at_end()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'u': {
          auto cp = unicode_escape();
          if (!cp) return std::nullopt;
          append_utf8(out, *cp);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }

  // After "\u": either {1-6 hex digits} or exactly 4 hex digits; a Unicode scalar value.
  std::optional<char32_t> unicode_escape() {
    bool braced = !at_end() && peek() == '{';
    if (braced) ++pos_;
    char32_t cp = 0;
    size_t digits = 0;
    // The digit limit also keeps cp within 24 bits. A seventh digit in braces is left unread, so
    // the check for '}' then fails.
    while (!at_end() && std::isxdigit(static_cast<unsigned char>(peek())) && digits < (braced ? 6u : 4u)) {
      char h = s_[pos_++];
      // Setting bit 0x20 lowers a letter, so 'F' and 'f' both give 15.
      cp = cp * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      ++digits;
    }
    if (braced) {
      if (digits == 0 || at_end() || peek() != '}') return std::nullopt;
      ++pos_;
    } else if (digits != 4) {
      return std::nullopt;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
  }

  // After an item: a "," (and white space) goes on to the next item, `close`
  // ends the collection (a trailing comma is allowed); anything else fails.
  bool separator_or_close(char close) {
    skip_ws();
    if (!at_end() && peek() == ',') {
      ++pos_;
      skip_ws();
      return true;
    }
    return !at_end() && peek() == close;
  }

  std::optional<ConfigValue> array() {
    ++pos_;  // '['
    ConfigValue::Array items;
    skip_ws();
    // The test on each round also ends the list after a trailing comma: "[1,2,]" gives two items.
    // "[,]" fails, because value() finds an empty word at the comma.
    while (!at_end() && peek() != ']') {
      auto v = value();
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
      if (!separator_or_close(']')) return std::nullopt;
    }
    if (at_end()) return std::nullopt;
    ++pos_;  // ']'
    return config_array(std::move(items), src_);
  }

  std::optional<ConfigValue> table() {
    ++pos_;  // '{'
    ConfigValue::Table entries;
    skip_ws();
    while (!at_end() && peek() != '}') {
      std::string key;
      if (peek() == '"') {
        auto k = quoted('"');
        if (!k) return std::nullopt;
        key = std::move(*k);
      } else {
        // An unquoted key ends at '=', and also at a delimiter, which the '=' check below then
        // rejects. Its letter case is kept, unlike that of keys taken from variable names.
        std::string_view k = bare_word(true);
        if (k.empty()) return std::nullopt;
        key = std::string(k);
      }
      skip_ws();
      if (at_end() || peek() != '=') return std::nullopt;
      ++pos_;
      skip_ws();
      auto v = value();
      if (!v) return std::nullopt;
      // A repeated key keeps its last value: "{a=1,a=2}" gives a = 2.
      entries.insert_or_assign(std::move(key), std::move(*v));
      if (!separator_or_close('}')) return std::nullopt;
    }
    if (at_end()) return std::nullopt;
    ++pos_;  // '}'
    return config_table(std::move(entries), src_);
  }

  std::string_view s_;
  size_t pos_ = 0;
  const ConfigSourceRef& src_;
};

}  // namespace

ConfigValue parse_env_literal(std::string_view text, const ConfigSourceRef& src) {
  // Blank input would fail the parser and come back with its white space; here it becomes empty
  // text instead.
  if (trim_unicode_whitespace(text).empty()) return config_text("", src);
  if (auto v = LiteralParser(text, src).parse_whole()) return std::move(*v);
  // The fallback keeps the text as given, outer white space included, whereas a bare word that
  // parses is trimmed.
  return config_text(std::string(text), src);
}

ConfigValue build_env_layer(const EnvSnapshot& env, const ConfigSourceRef& src) {
  ConfigValue layer = config_table({}, src);
  for (const auto& [raw_name, raw_value] : env) {
    std::string name = utf8_lossy(raw_name);
    auto path = env_key_path(name);
    if (!path) continue;
    // This special case compares the raw name exactly, so another letter case of it takes the
    // ordinary literal route. So does a value that switch_value_on does not accept.
    ConfigValue value = raw_name == "VELMORINTH_ENCRYPT_AT_REST" && switch_value_on(raw_value)
                            ? config_bool(true, src)
                            : parse_env_literal(utf8_lossy(raw_value), src);
    // Wrap the value in nested tables along the key path, then merge it in.
    for (size_t i = path->size(); i-- > 1;) {
      ConfigValue::Table t;
      // Wrapping runs from the last part up to index 1, and index 0 is added after the loop. For
      // "security" and "token_ttl_secs" with 60, the loop builds {token_ttl_secs = 60} and the top
      // table puts it under "security".
      t.emplace(std::move((*path)[i]), std::move(value));
      value = config_table(std::move(t), src);
    }
    ConfigValue::Table top;
    top.emplace(std::move((*path)[0]), std::move(value));
    // Merging lets variables that share a first part, such as two keys under "security", each add
    // to the layer.
    merge_config_value(layer, config_table(std::move(top), src));
  }
  return layer;
}

}  // namespace brain_core
