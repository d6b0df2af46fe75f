/*
 * Writes JSON text and reads it back with strict checks. On the way out, JsonWriter places commas
 * and brackets around strings and numbers that shared helpers escape and format. On the way in,
 * Parser turns a text into a tree of JsonValue by recursive descent, leaving a number as its
 * source text. The json_read overloads then convert a node to a C++ type, with JsonPath naming the
 * place in an error, and json_read_record applies such reads to the fields of an object or array.
 */
#include "core/text/json_text.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <system_error>

#include "core/text/utf8.hpp"

namespace brain_core {

// ---------------------------------------------------------------------------
// Writer

namespace {

#if defined(__SSE2__)
// Bit k set when byte k of the 16 at `p` needs a look: a control character,
// a quotation mark, a backslash, and with kNonAscii any byte of 0x80 and up.
template <bool kNonAscii>
inline unsigned attention_mask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned v < 0x20, as a signed compare of both sides shifted by 0x80.
  const __m128i ctrl = _mm_cmplt_epi8(_mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))),
                                      _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ctrl, _mm_or_si128(quote, slash))));
  if constexpr (kNonAscii) m |= static_cast<unsigned>(_mm_movemask_epi8(v));
  return m;
}
#endif

template <bool kNonAscii>
inline bool needs_attention(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || (kNonAscii && c >= 0x80);
}

// The position of the first byte at or after `i` that needs a look, or the size.
template <bool kNonAscii>
inline size_t next_attention(std::string_view text, size_t i) {
#if defined(__SSE2__)
  // Only whole 16-byte blocks are loaded, so no load reaches past the text's end; the byte loop
  // below takes what is left.
  while (i + 16 <= text.size()) {
    const unsigned m = attention_mask16<kNonAscii>(text.data() + i);
    // The lowest set bit is the earliest byte: for a mask of 0x28 (bytes 3 and 5) the count is 3.
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    i += 16;
  }
#endif
  while (i < text.size() && !needs_attention<kNonAscii>(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Where escaped text goes: the end of a string, or raw room behind a pointer.
struct StringSink {
  std::string& out;
  void put(const char* p, size_t n) { out.append(p, n); }
};
// Writes through a bare pointer without a bounds check, so the caller must have the room ready.
// Afterwards p is one past the last byte written.
struct RoomSink {
  char* p;
  void put(const char* q, size_t n) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(p, q, n);
    p += n;
  }
};

template <class Sink>
void put_escape(Sink& sink, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': sink.put("\\\"", 2); break;
    case '\\': sink.put("\\\\", 2); break;
    case '\b': sink.put("\\b", 2); break;
    case '\t': sink.put("\\t", 2); break;
    case '\n': sink.put("\\n", 2); break;
    case '\f': sink.put("\\f", 2); break;
    case '\r': sink.put("\\r", 2); break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
      sink.put(u, 6);
    }
  }
}

// The quoted, escaped text; with kLossy each maximal invalid UTF-8 subpart
// becomes U+FFFD, without it every byte of 0x80 and up is copied as it is.
template <bool kLossy, class Sink>
void put_json_text(Sink& sink, std::string_view text) {
  sink.put("\"", 1);
  size_t run = 0;  // start of the bytes not yet copied
  // Bytes that need no change are copied in runs. For "a", a newline and "b", the loop stops at i
  // = 1, copies "a", writes the escape and sets run to 2; the copy after the loop adds "b".
  for (size_t i = next_attention<kLossy>(text, 0); i < text.size(); i = next_attention<kLossy>(text, i)) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      sink.put(text.data() + run, i - run);
      put_escape(sink, c);
      run = ++i;
      continue;
    }
    // Reached only with kLossy, since otherwise the scan does not stop at bytes of 0x80 and up. A
    // valid sequence leaves run alone and goes out with the next copy; an invalid one first
    // flushes the run before it, then moves run past the bad bytes.
    size_t next = i;
    bool valid = false;
    utf8_next(text, next, &valid);
    if (!valid) {
      sink.put(text.data() + run, i - run);
      sink.put("\xEF\xBF\xBD", 3);
      run = next;
    }
    i = next;
  }
  sink.put(text.data() + run, text.size() - run);
  sink.put("\"", 1);
}

}  // namespace

// Bytes of 0x80 and up pass unchecked, so the result is valid UTF-8 only if text is. text must not
// view into out, whose buffer may move as it grows.
void append_json_string(std::string& out, std::string_view text) {
  StringSink sink{out};
  put_json_text<false>(sink, text);
}

// Counts the leading bytes that need neither an escape nor a UTF-8 check, which is the whole size
// if none does. The UTF-8 text "café" gives 3.
size_t json_plain_prefix(std::string_view text) { return next_attention<true>(text, 0); }

void append_json_text(std::string& out, std::string_view text) {
  StringSink sink{out};
  put_json_text<true>(sink, text);
}

char* json_write_text(char* p, std::string_view text) {
  RoomSink sink{p};
  put_json_text<true>(sink, text);
  return sink.p;
}

namespace {

void append_valid_json_string(std::string& out, std::string_view s) { append_json_text(out, s); }

// Lays out the shortest round-trip digits of a finite, non-zero value.
// With d the digit string, kk the decimal exponent such that
// 10^(kk-1) <= |v| < 10^kk, and k = kk - len(d):
//   whole numbers up to `max_int_digits` digits  -> "1234000.0"
//   other values with 1..max_int_digits integer digits -> "12.34"
//   small values with kk > min_kk                 -> "0.001234"
//   everything else                               -> "1e30", "1.234e-7"
template <class F>
char* write_shortest(char* p, F v, int max_int_digits, int min_kk) {
  auto put = [&p](std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  };
  // JSON has no literal for infinity or NaN. The null written instead is refused by read_floating
  // as not a number.
  if (!std::isfinite(v)) {
    put("null");
    return p;
  }
  if (v == 0) {
    put(std::signbit(v) ? "-0.0" : "0.0");
    return p;
  }
  char sci[64];
  // With no precision given, to_chars yields the fewest digits that read back as the same F. This
  // is why a float is not widened first: 0.1f gives 1e-01, not the longer digits of its double
  // value.
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  assert(r.ec == std::errc());
  const char* s = sci;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  // "d.ddde[+-]xx": gather the digits, then read the exponent.
  char digits[24];
  int len = 0;
  for (; *s != 'e'; ++s) {
    if (*s != '.') digits[len++] = *s;
  }
  ++s;
  const bool negative_exp = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  int exp10 = 0;
  for (; s < r.ptr; ++s) exp10 = exp10 * 10 + (*s - '0');
  if (negative_exp) exp10 = -exp10;
  const std::string_view d(digits, static_cast<size_t>(len));

  // For 1234000 the text is 1.234e+06: the digits are 1234, len is 4 and exp10 is 6, hence kk = 7
  // and k = 3.
  const int kk = exp10 + 1;
  const int k = kk - len;
  // With k >= 0 no digit falls after the point, so 1234 is followed by k = 3 zeros. The ".0" keeps
  // the number non-integral when it is parsed again.
  if (k >= 0 && kk <= max_int_digits) {
    put(d);
    std::memset(p, '0', static_cast<size_t>(k));
    p += k;
    put(".0");
  } else if (kk > 0 && kk <= max_int_digits) {
    // For 12.34, kk is 2, so the point goes after the second digit.
    put(d.substr(0, static_cast<size_t>(kk)));
    *p++ = '.';
    put(d.substr(static_cast<size_t>(kk)));
  } else if (kk > min_kk && kk <= 0) {
    // For 0.001234, exp10 is -3 and kk is -2, so two zeros go between the point and the digits.
    put("0.");
    std::memset(p, '0', static_cast<size_t>(-kk));
    p += -kk;
    put(d);
  } else {
    *p++ = d[0];
    if (len > 1) {
      *p++ = '.';
      put(d.substr(1));
    }
    *p++ = 'e';
    // One digit stands before the point, so the exponent is kk - 1. The integer to_chars writes
    // neither a plus sign nor padding: 1e30, not 1e+30.
    p = std::to_chars(p, p + 8, kk - 1).ptr;
  }
  return p;
}

}  // namespace

// The bounds set where exponent form begins: 1e12f has kk = 13 and prints as 1000000000000.0,
// 1e13f as 1e13; 1e-6f has kk = -5 and prints as 0.000001, 1e-7f as 1e-7. No length is checked, so
// the caller supplies the room.
char* json_write_f32(char* p, float f) { return write_shortest(p, f, 13, -6); }
// A double keeps plain form up to 16 integer digits: 1e15 prints as 1000000000000000.0, 1e16 as
// 1e16.
char* json_write_f64(char* p, double d) { return write_shortest(p, d, 16, -5); }

void json_append_f32(std::string& out, float f) {
  char buf[kJsonNumberMaxChars];
  out.append(buf, json_write_f32(buf, f));
}

void json_append_f64(std::string& out, double d) {
  char buf[kJsonNumberMaxChars];
  out.append(buf, json_write_f64(buf, d));
}

std::string json_f32_text(float f) {
  std::string out;
  json_append_f32(out, f);
  return out;
}

std::string json_f64_text(double d) {
  std::string out;
  json_append_f64(out, d);
  return out;
}

// Each value method calls this first. has_elements_ is a stack with one flag per open container,
// true once something is in it, and the flag decides on the comma: two int64 calls in an array
// give [1,2]. After a key, key() has already dealt with the comma, so only the marker is cleared.
// With no container open, nothing separates two values.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value directly inside an object must come after its key.
  if (!has_elements_.empty()) {
    if (has_elements_.back()) out_.push_back(',');
    has_elements_.back() = true;
  }
}

void JsonWriter::begin_object() {
  // Runs before the push, so that the comma and the flag concern the enclosing container, not the
  // new one.
  before_value();
  out_.push_back('{');
  has_elements_.push_back(false);
}

void JsonWriter::end_object() {
  // An end needs an open container and no key still waiting for its value. These are asserts, so
  // an NDEBUG build does not check them, and the stack does not record whether an object or an
  // array is open.
  assert(!has_elements_.empty() && !after_key_);
  has_elements_.pop_back();
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_elements_.push_back(false);
}

void JsonWriter::end_array() {
  assert(!has_elements_.empty() && !after_key_);
  has_elements_.pop_back();
  out_.push_back(']');
}

// Writes the member's comma itself, then sets after_key_ so that before_value does not add another
// in front of the value.
void JsonWriter::key(std::string_view name) {
  assert(!has_elements_.empty() && !after_key_);
  if (has_elements_.back()) out_.push_back(',');
  has_elements_.back() = true;
  append_valid_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_valid_json_string(out_, s);
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::int64(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void JsonWriter::uint64(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void JsonWriter::f32(float f) {
  before_value();
  json_append_f32(out_, f);
}

void JsonWriter::f64(double d) {
  before_value();
  json_append_f64(out_, d);
}

// ---------------------------------------------------------------------------
// Parser

namespace {

// A recursive-descent parser over a text it only views, so the text must outlive it. pos_ is the
// next unread byte and the offset an error reports. A value's parse method starts on its first
// byte and on success leaves pos_ just past its end; white space around it is the caller's to
// skip.
class Parser {
 public:
  Parser(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  Result<JsonValue> parse_document() {
    JsonValue root;
    skip_ws();
    if (auto st = parse_value(root, 0); !st) return fail(st.error());
    skip_ws();
    if (pos_ != s_.size()) return error("trailing characters after the JSON value");
    return root;
  }

 private:
  Unexpected<std::string> error(std::string_view problem) const {
    return fail("invalid JSON at byte " + std::to_string(pos_) + ": " + std::string(problem));
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool at_end() const { return pos_ >= s_.size(); }

  // `depth` counts the arrays and objects that enclose the value.
  Status parse_value(JsonValue& out, size_t depth) {
    if (at_end()) return error("unexpected end of text, expected a value");
    switch (s_[pos_]) {
      // The root has depth 0, so its bracket opens level 1. With max_depth 2, [[1]] parses and the
      // third bracket of [[[1]]] is refused, which also bounds the recursion.
      case '{': return parse_object(out, depth + 1);
      case '[': return parse_array(out, depth + 1);
      case '"':
        out.kind = JsonValue::Kind::kString;
        return parse_string(out.text);
      case 't': return parse_literal("true", out, JsonValue::Kind::kBool, true);
      case 'f': return parse_literal("false", out, JsonValue::Kind::kBool, false);
      case 'n': return parse_literal("null", out, JsonValue::Kind::kNull, false);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number(out);
        return error("expected a value");
    }
  }

  Status parse_literal(std::string_view word, JsonValue& out, JsonValue::Kind kind, bool value) {
    // substr stops at the text's end, so a cut-off "tru" simply compares unequal.
    if (s_.substr(pos_, word.size()) != word) return error("expected a value");
    pos_ += word.size();
    out.kind = kind;
    out.boolean = value;
    return ok_status();
  }

  Status parse_object(JsonValue& out, size_t depth) {
    if (depth > max_depth_) return error("nesting deeper than " + std::to_string(max_depth_) + " levels");
    out.kind = JsonValue::Kind::kObject;
    ++pos_;  // '{'
    skip_ws();
    if (!at_end() && s_[pos_] == '}') {
      ++pos_;
      return ok_status();
    }
    for (;;) {
      skip_ws();
      if (at_end()) return error("unexpected end of text inside an object");
      if (s_[pos_] != '"') return error("expected a member name");
      // m stays valid during the nested parse because that grows only the lists inside m.value,
      // not this one. Repeated names are kept in order, not refused.
      JsonMember& m = out.members.emplace_back();
      if (auto st = parse_string(m.name); !st) return st;
      skip_ws();
      if (at_end() || s_[pos_] != ':') return error("expected ':' after a member name");
      ++pos_;
      skip_ws();
      if (auto st = parse_value(m.value, depth); !st) return st;
      skip_ws();
      if (at_end()) return error("unexpected end of text inside an object");
      if (s_[pos_] == ',') {
        // The loop now demands another name, so the trailing comma in {"a":1,} is an error.
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return ok_status();
      }
      return error("expected ',' or '}' in an object");
    }
  }

  Status parse_array(JsonValue& out, size_t depth) {
    if (depth > max_depth_) return error("nesting deeper than " + std::to_string(max_depth_) + " levels");
    out.kind = JsonValue::Kind::kArray;
    ++pos_;  // '['
    skip_ws();
    if (!at_end() && s_[pos_] == ']') {
      ++pos_;
      return ok_status();
    }
    for (;;) {
      skip_ws();
      // After a comma a value has to follow, so [1,] fails here at the bracket.
      if (auto st = parse_value(out.items.emplace_back(), depth); !st) return st;
      skip_ws();
      if (at_end()) return error("unexpected end of text inside an array");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return ok_status();
      }
      return error("expected ',' or ']' in an array");
    }
  }

  // Reads four hex digits from just past the u, most significant first: 00e9 gives 0xE9. A bad
  // digit is not consumed, so the error points at it.
  Result<uint32_t> parse_hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("unexpected end of text in a \\u escape");
      const char c = s_[pos_];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return error("invalid hex digit in a \\u escape");
      }
      ++pos_;
    }
    return v;
  }

  Status parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return error("unexpected end of text inside a string");
      const auto b = static_cast<uint8_t>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return ok_status();
      }
      if (b < 0x20) return error("control character inside a string");
      if (b >= 0x80) {
        const size_t start = pos_;
        bool valid = true;
        utf8_next(s_, pos_, &valid);
        if (!valid) {
          // Back to the first byte of the bad sequence, so that the error names where it begins.
          pos_ = start;
          return error("invalid UTF-8 inside a string");
        }
        out.append(s_.substr(start, pos_ - start));
        continue;
      }
      if (b != '\\') {
        out.push_back(static_cast<char>(b));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return error("unexpected end of text inside a string");
      const char esc = s_[pos_++];
      switch (esc) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = parse_hex4();
          if (!hi.ok()) return fail(hi.error());
          uint32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in a \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return error("lone leading surrogate in a \\u escape");
            pos_ += 2;
            auto lo = parse_hex4();
            if (!lo.ok()) return fail(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return error("lone leading surrogate in a \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          utf8_append(out, cp);
          break;
        }
        default:
          // Back onto the character after the backslash, so that the error gives its position.
          --pos_;
          return error("invalid escape inside a string");
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar only and keeps the number as text. The json_read overloads convert it once
  // the target type is known, so a 64-bit integer loses no digits by way of a double.
  Status parse_number(JsonValue& out) {
    const size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    if (at_end() || !is_digit(s_[pos_])) return error("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_digit(s_[pos_])) return error("invalid number: leading zero");
    } else {
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    if (!at_end() && s_[pos_] == '.') {
      // A fraction or an exponent makes the number non-integral whatever its value, so neither 1.0
      // nor 1e3 can be read as an integer.
      integral = false;
      ++pos_;
      if (at_end() || !is_digit(s_[pos_])) return error("invalid number: expected a digit after '.'");
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (at_end() || !is_digit(s_[pos_])) return error("invalid number: expected a digit in the exponent");
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    out.kind = JsonValue::Kind::kNumber;
    out.integral = integral;
    out.text.assign(s_.substr(start, pos_ - start));
    return ok_status();
  }

  std::string_view s_;
  size_t max_depth_;
  size_t pos_ = 0;
};

}  // namespace

Result<JsonValue> json_parse(std::string_view text, size_t max_depth) {
  return Parser(text, max_depth).parse_document();
}

const char* json_kind_name(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::kNull: return "null";
    case JsonValue::Kind::kBool: return "a boolean";
    case JsonValue::Kind::kNumber: return "a number";
    case JsonValue::Kind::kString: return "a string";
    case JsonValue::Kind::kArray: return "an array";
    case JsonValue::Kind::kObject: return "an object";
  }
  return "a value";
}

// ---------------------------------------------------------------------------
// Typed reads

std::string JsonPath::str() const {
  // Paths link to their parents by pointer, innermost first, so the chain is gathered and then
  // written backwards: a root r, its child items and index 3 give r.items[3]. Every path in the
  // chain must still be alive.
  std::vector<const JsonPath*> chain;
  for (const JsonPath* p = this; p != nullptr; p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const JsonPath* p = *it;
    if (p->index_ != kNoIndex) {
      out += "[" + std::to_string(p->index_) + "]";
    } else {
      if (!out.empty()) out.push_back('.');
      out.append(p->name_);
    }
  }
  return out;
}

Unexpected<std::string> JsonPath::error(std::string_view problem) const {
  return fail(str() + ": " + std::string(problem));
}

// A number or boolean appears in the message by its value; a string, array or object only by its
// kind, which keeps the message short.
Unexpected<std::string> json_type_error(const JsonValue& v, const JsonPath& p, std::string_view what) {
  std::string found;
  switch (v.kind) {
    case JsonValue::Kind::kNull: found = "null"; break;
    case JsonValue::Kind::kBool: found = v.boolean ? "true" : "false"; break;
    case JsonValue::Kind::kNumber: found = v.text; break;
    case JsonValue::Kind::kString: found = "a string"; break;
    case JsonValue::Kind::kArray: found = "an array"; break;
    case JsonValue::Kind::kObject: found = "an object"; break;
  }
  return p.error("expected " + std::string(what) + ", found " + found);
}

Status json_read(const JsonValue& v, const JsonPath& p, std::string& out) {
  if (v.kind != JsonValue::Kind::kString) return json_type_error(v, p, "a string");
  out = v.text;
  return ok_status();
}

Status json_read(const JsonValue& v, const JsonPath& p, bool& out) {
  if (v.kind != JsonValue::Kind::kBool) return json_type_error(v, p, "true or false");
  out = v.boolean;
  return ok_status();
}

namespace {

// The decimal power of a number's leading non-zero digit (1.5e3 -> 3,
// 0.02 -> -2), saturated far beyond any floating range; 0 for zero.
long long leading_digit_power(std::string_view t) {
  size_t i = t.front() == '-' ? 1 : 0;
  long long power = 0;
  bool found = false;
  long long int_digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (found || t[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) power = int_digits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (long long j = 1; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++j) {
      if (!found && t[i] != '0') {
        found = true;
        // j is the place after the point: in 0.02 the 2 stands at j = 2, giving -2.
        power = -j;
      }
    }
  }
  if (!found) return 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    long long e = 0;
    // Capped after each digit, so that an exponent of any length cannot overflow long long.
    for (; i < t.size(); ++i) e = std::min<long long>(e * 10 + (t[i] - '0'), 1'000'000'000);
    power += negative ? -e : e;
  }
  return power;
}

// Converts a number's text to the nearest value of F. A number beyond F's
// finite range is refused: stored as infinity it would be written back as
// null, and the record could never be read again. A number too small for F
// becomes zero, the nearest value.
template <class F>
Status read_floating(const JsonValue& v, const JsonPath& p, F& out, const char* what) {
  if (v.kind != JsonValue::Kind::kNumber) return json_type_error(v, p, "a number");
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  F value{};
  const auto r = std::from_chars(first, last, value);
  // from_chars reports too large and too small alike and leaves value unchanged. The power tells
  // them apart: 1e400 gives 400 and is refused, while 1e-400 gives -400 and becomes zero with its
  // sign kept.
  if (r.ec == std::errc::result_out_of_range) {
    if (leading_digit_power(v.text) >= 0) return p.error(std::string("number out of range for ") + what + ": " + v.text);
    value = v.text.front() == '-' ? -F(0) : F(0);
  } else if (r.ec != std::errc() || r.ptr != last) {
    return json_type_error(v, p, "a number");
  }
  out = value;
  return ok_status();
}

// Reads an integer written without fraction or exponent, within [lo, hi].
template <class I>
Status read_integer(const JsonValue& v, const JsonPath& p, I& out, const char* what) {
  if (v.kind != JsonValue::Kind::kNumber || !v.integral) return json_type_error(v, p, what);
  std::string_view text = v.text;
  if constexpr (std::is_unsigned_v<I>) {
    if (text.front() == '-') {
      // "-0" is zero; any other negative number is out of an unsigned range.
      if (text.find_first_not_of('0', 1) == std::string_view::npos) {
        out = 0;
        return ok_status();
      }
      return p.error(std::string("expected ") + what + ", found " + v.text);
    }
  }
  I value{};
  // The range check is from_chars's own, taken from the type I: 4294967296 into a uint32_t fails
  // here.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return p.error(std::string("expected ") + what + ", found " + v.text);
  }
  out = value;
  return ok_status();
}

}  // namespace

Status json_read(const JsonValue& v, const JsonPath& p, float& out) {
  return read_floating(v, p, out, "a 32-bit float");
}

Status json_read(const JsonValue& v, const JsonPath& p, double& out) {
  return read_floating(v, p, out, "a 64-bit float");
}

Status json_read(const JsonValue& v, const JsonPath& p, int64_t& out) {
  return read_integer(v, p, out, "an integer in the signed 64-bit range");
}

Status json_read(const JsonValue& v, const JsonPath& p, int32_t& out) {
  return read_integer(v, p, out, "an integer in the signed 32-bit range");
}

Status json_read(const JsonValue& v, const JsonPath& p, uint64_t& out) {
  return read_integer(v, p, out, "an integer from 0 to 18446744073709551615");
}

Status json_read(const JsonValue& v, const JsonPath& p, uint32_t& out) {
  return read_integer(v, p, out, "an integer from 0 to 4294967295");
}

// Takes a record in two forms: an array holding one value per field in the order of fields, or an
// object matched by name. Reading stops at the first failure, and what earlier fields stored is
// not undone.
Status json_read_record(const JsonValue& v, const JsonPath& p, std::initializer_list<JsonField> fields) {
  const size_t n = fields.size();
  const JsonField* field = fields.begin();
  if (v.is_array()) {
    // An array has no names to show which value is absent, so the count must match exactly, even
    // where a field may be missing.
    if (v.items.size() != n) {
      return p.error("expected an array of " + std::to_string(n) + " values, found " +
                     std::to_string(v.items.size()));
    }
    for (size_t i = 0; i < n; ++i) {
      if (auto st = field[i].read(v.items[i], p.child(field[i].name)); !st) return st;
    }
    return ok_status();
  }
  if (!v.is_object()) return json_type_error(v, p, "an object or an array");
  // Members are matched first and read afterwards, so a duplicate is found before any field is
  // read, and fields are read in the order of the list. Members that match no field are passed
  // over. The pointers look into v.
  std::vector<const JsonValue*> given(n, nullptr);
  for (const JsonMember& m : v.members) {
    for (size_t i = 0; i < n; ++i) {
      if (field[i].name != m.name) continue;
      if (given[i] != nullptr) return p.error("duplicate field `" + m.name + "`");
      given[i] = &m.value;
      break;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (given[i] == nullptr) {
      // The field's read is not called here. A member given as null is not missing: its read gets
      // the null.
      if (field[i].may_be_missing) continue;
      return p.error("missing field `" + std::string(field[i].name) + "`");
    }
    if (auto st = field[i].read(*given[i], p.child(field[i].name)); !st) return st;
  }
  return ok_status();
}

}  // namespace brain_core
