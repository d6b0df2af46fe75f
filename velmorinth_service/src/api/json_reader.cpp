/*
 * Reads JSON text one token at a time through a cursor index, and turns the first failure into a
 * message, a path, a line and a column. Callers peek at the next byte, choose a reader by it,
 * consume the opening byte and call the scalar or container method, which answers false or -1 once
 * an error is stored. Containers follow a fixed order: enter, eat the bracket, loop on
 * next_element or next_key until it answers 0, leave, then end_array or end_object. The error
 * fields, the cursor and the remaining depth are shared state, so a caller must stop at the first
 * failure. While the failure travels outwards each level adds its path segment, and take_error
 * assembles the result.
 */
#include "api/json_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include <boost/json/value.hpp>

#include "core/text/json_text.hpp"
#include "core/text/text_codec.hpp"
#include "core/text/utf8.hpp"

namespace velmorinth_service::api {

using detail::eight_digits;
using detail::kExactPow10;

namespace {

using brain_core::is_ascii_digit;

// Bytes that end the fast scan of a string: the quote, the backslash and the
// control characters.
constexpr auto kEndsStringScan = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();
inline bool ends_string_scan(unsigned char c) { return kEndsStringScan[c]; }

// The index of the first byte at or after `i` that ends the fast scan, or `n`.
// Eight bytes at a time: the lowest flagged byte of each test is exact.
inline size_t scan_string_run(const char* p, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 0x01 from a zero byte, or 0x20 from a control byte, borrows and sets its high bit,
  // while the `& ~x` term drops bytes that had the high bit already. A borrow can wrongly flag a
  // neighbour, but only one above a byte that is truly flagged, so the lowest flag stays right.
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    const uint64_t flagged =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
    // Each flag is bit 7 of its byte, so a flag at bit 23 gives 23 >> 3 = 2, the third byte. This
    // needs a little-endian load, where the lowest byte of the word comes first in the text.
    if (flagged != 0) return i + static_cast<size_t>(std::countr_zero(flagged) >> 3);
    i += 8;
  }
  while (i < n && !ends_string_scan(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// The slow validator starts at the first byte that is not ASCII. With only ASCII in front of it,
// that byte is where a character must begin, so cutting the text there cannot split a sequence.
bool utf8_valid_fast(std::string_view s) {
  size_t i = 0;
  // ASCII runs are the common case; test eight bytes at a time.
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i == s.size() || brain_core::utf8_valid(s.substr(i));
}

// The double nearest to the JSON number text `t` (grammar already checked).
// Returns false when the value is beyond the double range.
bool number_to_double(std::string_view t, double& out) {
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) ++i;
  uint64_t mantissa = 0;
  int significant = 0;  // digits taken into the mantissa, leading zeros excluded
  int dropped = 0;      // integer digits beyond the 19 kept
  int fraction = 0;     // fraction digits taken into the mantissa
  bool exact = true;
  for (; i < t.size() && is_ascii_digit(t[i]); ++i) {
    // Nineteen decimal digits are at most 10^19 - 1, which fits in 64 bits; a twentieth might not.
    // Leading zeros keep the mantissa at 0 and so use up none of the nineteen.
    if (significant < 19) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(t[i] - '0');
      if (mantissa != 0) ++significant;
    } else {
      // A dropped integer digit still raises the power of ten, so it is counted for the scale even
      // though its value is lost.
      ++dropped;
      exact = false;
    }
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (; i < t.size() && is_ascii_digit(t[i]); ++i) {
      if (significant < 19) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(t[i] - '0');
        if (mantissa != 0) ++significant;
        // Zeros right after the point count here although they are not significant: "0.05" gives
        // mantissa 5 and fraction 2, hence 5 / 10^2.
        ++fraction;
      } else if (t[i] != '0') {
        exact = false;
      }
    }
  }
  int64_t exp10 = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (t[i] == '+' || t[i] == '-') exp_negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // The exponent stops growing once it reaches a million, far outside the double range, so a
      // long run of exponent digits cannot overflow it.
      if (exp10 < 1000000) exp10 = exp10 * 10 + (t[i] - '0');
    }
    if (exp_negative) exp10 = -exp10;
  }
  // Zero is settled before any scaling, whatever its exponent, and keeps its sign: "-0e5" gives
  // -0.0.
  if (mantissa == 0 && exact) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  // The value is mantissa * 10^scale. For "12.5e3" the mantissa is 125, fraction is 1 and the
  // exponent 3, so scale is 2 and the result 12500.
  const int64_t scale = exp10 + dropped - fraction;
  // Integers up to 2^53 and powers of ten up to 10^22 are exact doubles, so the single division or
  // multiplication below rounds only once and gives the nearest value. Everything else goes to
  // from_chars.
  if (exact && mantissa <= (uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    double d = static_cast<double>(mantissa);
    d = scale < 0 ? d / kExactPow10[-scale] : d * kExactPow10[scale];
    out = negative ? -d : d;
    return true;
  }
  double d = 0.0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // from_chars reports the same error for values too large and too small, so the decimal position
  // of the leading digit tells them apart: "1e400" gives magnitude 400 and is refused, "1e-400"
  // gives -400 and becomes a signed zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range on the large side is refused; on the small side the
    // value is zero.
    const int64_t magnitude = scale + significant - 1;
    if (magnitude > 0) return false;
    d = negative ? -0.0 : 0.0;
  }
  out = d;
  return std::isfinite(d);
}

void append_uint(std::string& s, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptions

std::string plain_float_text(double d) {
  // Infinities and NaN have no digits to lay out, and the exponent search below relies on an 'e'
  // being present, so they leave here.
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  char buf[64];
  // The scientific form supplies the shortest digits that read back to the same double; the code
  // below only moves the point. 1250.0 arrives as "1.25e+03", which splits into digits "125" and
  // exponent 3.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so the plus has to be stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  if (exponent >= 0) {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    // The integer part needs exponent + 1 digits. For "125" and exponent 3 that is four, so one
    // zero is added and the text is "1250.0"; for exponent 1 the digits split into "12.5".
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    // With a negative exponent, -exponent - 1 zeros stand between the point and the first digit:
    // 0.05 has digit "5" and exponent -2, so one zero.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string describe_number(const JsonNumber& n) {
  std::string s;
  switch (n.kind) {
    case JsonNumber::Kind::unsigned_int:
      s = "integer `";
      append_uint(s, n.u);
      break;
    case JsonNumber::Kind::signed_int:
      s = "integer `" + std::to_string(n.i);
      break;
    case JsonNumber::Kind::floating:
      s = "floating point `" + plain_float_text(n.f);
      break;
  }
  s += '`';
  return s;
}

std::string DecodeError::located() const {
  std::string s;
  if (!path.empty()) {
    s += path;
    s += ": ";
  }
  s += message;
  // Lines count from 1, so 0 marks an error that was given no position. Errors from take_error
  // have a line of at least 1 and print the suffix.
  if (line != 0) {
    s += " at line ";
    append_uint(s, line);
    s += " column ";
    append_uint(s, column);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Errors

bool JsonCursor::fail_at(ErrorCategory category, std::string_view message, size_t pos) {
  // A second call replaces the stored message and position, so the first error survives only
  // because callers return as soon as they see false. The path collected so far is not touched.
  has_error_ = true;
  err_category_ = category;
  err_message_.assign(message);
  err_pos_ = pos;
  return false;
}

bool JsonCursor::fail_peek(ErrorCategory category, std::string_view message) {
  // A position is the number of bytes up to and including the offending one, which makes it a
  // 1-based column. In `[1 2]` the unexpected 2 has index 3 and is reported at 4. At the end of
  // the input it stays at the text length.
  return fail_at(category, message, std::min(i_ + 1, n_));
}

bool JsonCursor::fail_here(ErrorCategory category, std::string_view message) {
  return fail_at(category, message, i_);
}

bool JsonCursor::fail_data(std::string message) {
  has_error_ = true;
  err_category_ = ErrorCategory::data;
  err_message_ = std::move(message);
  // The sentinel lets fix_position or the end_..._after_error methods place the error later, once
  // the cursor has moved past the value or its container.
  err_pos_ = kUnpositioned;
  return false;
}

void JsonCursor::prepend_key(std::string_view key) {
  // Segments go to the back of the vector because the innermost level fails first; take_error
  // walks it backwards to put the outermost in front.
  err_path_.emplace_back(key);
  err_path_is_index_.push_back(false);
}

void JsonCursor::prepend_index(size_t index) {
  err_path_.push_back("[" + std::to_string(index) + "]");
  err_path_is_index_.push_back(true);
}

// Moves the stored message out, so it is meant to be called once, after the failure has reached
// the outermost level and the path is complete.
DecodeError JsonCursor::take_error() {
  fix_position();
  DecodeError e;
  e.category = err_category_;
  e.message = std::move(err_message_);
  // A dot goes before a key but not before an index, and never at the start. Stored segments
  // content, [1], memories come out as "memories[1].content".
  for (size_t k = err_path_.size(); k-- > 0;) {
    if (!err_path_is_index_[k] && !e.path.empty()) e.path += '.';
    e.path += err_path_[k];
  }
  const size_t pos = std::min(err_pos_, n_);
  const std::string_view before(p_, pos);
  const size_t last_nl = before.rfind('\n');
  const size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  e.line = 1 + static_cast<size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  e.column = pos - line_start;
  return e;
}

// The scalar is read in full before it is described, so a malformed one raises its own syntax
// error instead of a type error. No white space is skipped here; the cursor must already stand on
// the value's first byte.
bool JsonCursor::fail_invalid_type(std::string_view expected) {
  std::string found;
  const int b = i_ < n_ ? static_cast<unsigned char>(p_[i_]) : 0;
  switch (b) {
    case 'n':
      eat();
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = b != '-';
      if (!positive) eat();
      JsonNumber n;
      if (!number(positive, n)) return false;
      found = describe_number(n);
      break;
    }
    case '"': {
      eat();
      std::string scratch;
      std::string_view s;
      if (!string(s, scratch)) return false;
      found = "string ";
      brain_core::append_json_string(found, s);
      break;
    }
    case '[':
      // The bracket is not consumed and the contents are not looked at, so the position set below
      // is the one just before the bracket.
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return fail_peek(ErrorCategory::syntax, "expected value");
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  fail_data(std::move(message));
  // The position is fixed at once, which makes the end_..._after_error methods leave it alone when
  // outer containers close.
  fix_position();
  return false;
}

// ---------------------------------------------------------------------------
// Punctuation

int JsonCursor::element_failed(int b) {
  // next_element takes any first byte but `]` as the start of an element, so for a non-negative
  // `b` this is reached only after an earlier element with no comma behind it.
  if (b < 0) fail_peek(ErrorCategory::eof, "EOF while parsing a list");
  else fail_peek(ErrorCategory::syntax, "expected `,` or `]`");
  return -1;
}

int JsonCursor::element_after_comma_failed(int c) {
  if (c == ']') fail_peek(ErrorCategory::syntax, "trailing comma");
  else fail_peek(ErrorCategory::eof, "EOF while parsing a value");
  return -1;
}

// Each failure raises its error and answers -1.
int JsonCursor::next_key(bool& first) {
  const int b = peek_ws();
  if (b < 0) return fail_peek(ErrorCategory::eof, "EOF while parsing an object"), -1;
  // The closing brace is left for end_object to consume, so that leave can run in between.
  if (b == '}') return 0;
  if (first) {
    first = false;
    if (b != '"') return fail_peek(ErrorCategory::syntax, "key must be a string"), -1;
    // The opening quote is consumed here because string and skip_string both start on the byte
    // after it.
    eat();
    return 1;
  }
  if (b != ',') return fail_peek(ErrorCategory::syntax, "expected `,` or `}`"), -1;
  eat();
  const int c = peek_ws();
  if (c == '"') {
    eat();
    return 1;
  }
  // Only a comma leads here, so a closing brace now means that the comma had no member after it.
  if (c == '}') return fail_peek(ErrorCategory::syntax, "trailing comma"), -1;
  if (c < 0) return fail_peek(ErrorCategory::eof, "EOF while parsing a value"), -1;
  return fail_peek(ErrorCategory::syntax, "key must be a string"), -1;
}

bool JsonCursor::colon() {
  const int b = peek_ws();
  if (b == ':') {
    eat();
    return true;
  }
  if (b < 0) return fail_peek(ErrorCategory::eof, "EOF while parsing an object");
  return fail_peek(ErrorCategory::syntax, "expected `:`");
}

// After next_element has answered 0 the next byte is the bracket. The other branches serve a
// caller that stops reading while elements are left.
bool JsonCursor::end_array() {
  const int b = peek_ws();
  if (b == ']') {
    eat();
    return true;
  }
  if (b < 0) return fail_peek(ErrorCategory::eof, "EOF while parsing a list");
  // The comma is consumed first, so the error falls on the byte after it: with one element read
  // from `[1, 2]`, the position is that of the 2.
  if (b == ',') {
    eat();
    if (peek_ws() == ']') return fail_peek(ErrorCategory::syntax, "trailing comma");
  }
  return fail_peek(ErrorCategory::syntax, "trailing characters");
}

bool JsonCursor::end_object() {
  const int b = peek_ws();
  if (b == '}') {
    eat();
    return true;
  }
  if (b < 0) return fail_peek(ErrorCategory::eof, "EOF while parsing an object");
  // Unlike in end_array the comma is not consumed, so the error is reported at the comma itself,
  // whatever comes after it.
  if (b == ',') return fail_peek(ErrorCategory::syntax, "trailing comma");
  return fail_peek(ErrorCategory::syntax, "trailing characters");
}

void JsonCursor::end_array_after_error() {
  if (err_pos_ != kUnpositioned) return;
  const int b = peek_ws();
  if (b == ']') {
    eat();
  } else if (b == ',') {
    eat();
    // Called only to move the cursor over white space. If reading stopped after the 1 in `[1, 2]`,
    // the cursor goes from 2 past the comma and the space to 4, and the error gets column 4.
    peek_ws();
  }
  fix_position();
}

void JsonCursor::end_object_after_error() {
  if (err_pos_ != kUnpositioned) return;
  if (peek_ws() == '}') eat();
  fix_position();
}

// ---------------------------------------------------------------------------
// Scalars

bool JsonCursor::ident(std::string_view rest) {
  for (const char expected : rest) {
    if (i_ >= n_) return fail_here(ErrorCategory::eof, "EOF while parsing a value");
    // The byte is consumed even when it does not match, so the error lies just past it: `nuxl` is
    // reported at column 3.
    if (p_[i_++] != expected) return fail_here(ErrorCategory::syntax, "expected ident");
  }
  return true;
}

bool JsonCursor::hex4(uint16_t& out) {
  // With fewer than four bytes left the input has ended, whatever those bytes are. The cursor
  // moves to the end so that the error is located there.
  if (n_ - i_ < 4) {
    i_ = n_;
    return fail_here(ErrorCategory::eof, "EOF while parsing a string");
  }
  uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const char c = p_[i_ + static_cast<size_t>(k)];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else {
      // The loop goes on after a bad digit because the cursor has to pass all four bytes before
      // the error is raised.
      ok = false;
      d = 0;
    }
    v = static_cast<uint16_t>(v * 16 + d);
  }
  i_ += 4;
  if (!ok) return fail_here(ErrorCategory::syntax, "invalid escape");
  out = v;
  return true;
}

bool JsonCursor::unicode_escape(std::string& scratch) {
  uint16_t n = 0;
  if (!hex4(n)) return false;
  // A value in the trailing range cannot come first, and outside both surrogate ranges the value
  // is already a whole code point.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(ErrorCategory::syntax, "lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    brain_core::utf8_append(scratch, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (i_ >= n_) return fail_here(ErrorCategory::eof, "EOF while parsing a string");
    if (p_[i_++] != expected) return fail_here(ErrorCategory::syntax, "unexpected end of hex escape");
  }
  uint16_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(ErrorCategory::syntax, "lone leading surrogate in hex escape");
  // Each half carries ten bits. For D83D and DE00 they are 0x3D and 0x200, which join to 0xF600,
  // and adding 0x10000 gives U+1F600.
  const char32_t cp = 0x10000 + ((static_cast<char32_t>(n - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00));
  brain_core::utf8_append(scratch, cp);
  return true;
}

bool JsonCursor::string_escape(std::string& scratch) {
  if (i_ >= n_) return fail_here(ErrorCategory::eof, "EOF while parsing a string");
  switch (p_[i_++]) {
    case '"': scratch.push_back('"'); return true;
    case '\\': scratch.push_back('\\'); return true;
    case '/': scratch.push_back('/'); return true;
    case 'b': scratch.push_back('\b'); return true;
    case 'f': scratch.push_back('\f'); return true;
    case 'n': scratch.push_back('\n'); return true;
    case 'r': scratch.push_back('\r'); return true;
    case 't': scratch.push_back('\t'); return true;
    case 'u': return unicode_escape(scratch);
    default: return fail_here(ErrorCategory::syntax, "invalid escape");
  }
}

// The scratch buffer is cleared on entry, so a view returned earlier that points into it is lost
// when the same buffer is passed again. Callers that need the text longer must copy it.
bool JsonCursor::string(std::string_view& out, std::string& scratch) {
  scratch.clear();
  size_t start = i_;
  bool copied = false;
  for (;;) {
    i_ = scan_string_run(p_, i_, n_);
    if (i_ == n_) return fail_here(ErrorCategory::eof, "EOF while parsing a string");
    const char c = p_[i_];
    if (c == '"') {
      std::string_view text;
      if (!copied) {
        text = std::string_view(p_ + start, i_ - start);
      } else {
        // Once an escape has been seen the text lives in scratch, and the plain run after the last
        // escape still has to be added. For `ab\ncd` the parts are "ab", the newline and "cd".
        scratch.append(p_ + start, i_ - start);
        text = scratch;
      }
      ++i_;
      // Validation waits until the whole text is joined and the closing quote passed, so this
      // error is located just after the quote, not at the bad byte.
      if (!utf8_valid_fast(text)) return fail_here(ErrorCategory::syntax, "invalid unicode code point");
      out = text;
      return true;
    }
    if (c == '\\') {
      scratch.append(p_ + start, i_ - start);
      copied = true;
      ++i_;
      if (!string_escape(scratch)) return false;
      start = i_;
      continue;
    }
    ++i_;
    return fail_here(ErrorCategory::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Checks the end, control characters and the form of escapes, but neither UTF-8 nor the pairing of
// surrogates. A string that string refuses can therefore pass when it is skipped.
bool JsonCursor::skip_string() {
  for (;;) {
    i_ = scan_string_run(p_, i_, n_);
    if (i_ == n_) return fail_here(ErrorCategory::eof, "EOF while parsing a string");
    const char c = p_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return fail_here(ErrorCategory::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    ++i_;
    if (i_ >= n_) return fail_here(ErrorCategory::eof, "EOF while parsing a string");
    switch (p_[i_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        uint16_t ignored = 0;
        if (!hex4(ignored)) return false;
        break;
      }
      default:
        return fail_here(ErrorCategory::syntax, "invalid escape");
    }
  }
}

bool JsonCursor::number(bool positive, JsonNumber& out) { return scan_number(positive, &out); }

// A null `out` asks for the grammar check alone, as skip_value does. The range is not tested then,
// so "1e999" can be skipped although number refuses it.
bool JsonCursor::scan_number(bool positive, JsonNumber* out) {
  // One pass: check the grammar, keep the integer part as a u64 (or note that
  // it is larger), and keep up to 19 significant digits of a fraction, so the
  // common float converts exactly without a second reading.
  constexpr uint64_t kMaxTenth = UINT64_MAX / 10;
  // When the minus was consumed it sits one byte back, and number_to_double needs it to get the
  // sign.
  const size_t text_start = positive ? i_ : i_ - 1;
  const char* p = p_;
  const size_t n = n_;
  size_t i = i_;
  if (i >= n) return fail_here(ErrorCategory::eof, "EOF while parsing a value");
  const char first = p[i++];
  uint64_t sig = 0;
  bool overflow = false;  // the integer part is beyond u64: a double
  if (first == '0') {
    // JSON allows no digit after a leading zero, so "01" fails at the 1.
    if (i < n && is_ascii_digit(p[i])) {
      i_ = i;
      return fail_peek(ErrorCategory::syntax, "invalid number");
    }
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<uint64_t>(first - '0');
    while (i < n && is_ascii_digit(p[i])) {
      const auto d = static_cast<uint64_t>(p[i] - '0');
      if (!overflow) {
        // Tests before multiplying, since the product could wrap. 18446744073709551615 still fits:
        // the first nineteen digits equal kMaxTenth and the last is 5. A final 6 sets overflow,
        // and the remaining digits are then only consumed.
        if (sig > kMaxTenth || (sig == kMaxTenth && d > UINT64_MAX % 10)) {
          overflow = true;
        } else {
          sig = sig * 10 + d;
        }
      }
      ++i;
    }
  } else {
    i_ = i;
    return fail_here(ErrorCategory::syntax, "invalid number");
  }
  bool is_float = overflow;
  bool inexact = overflow;  // digits were left out of `sig`
  int64_t fraction_used = 0;
  if (i < n && p[i] == '.') {
    is_float = true;
    ++i;
    const size_t digits_start = i;
    uint64_t eight = 0;
    // Below 10^11, eight more digits keep `sig` under 10^19.
    while (!inexact && sig < 100000000000ULL && i + 8 <= n && eight_digits(p + i, eight)) {
      sig = sig * 100000000ULL + eight;
      fraction_used += 8;
      i += 8;
    }
    while (i < n && is_ascii_digit(p[i])) {
      // The limit leaves room for one more digit of up to 9. Once `sig` is past it, zeros change
      // nothing and are ignored, while any other digit makes the result inexact.
      if (!inexact && sig <= (UINT64_MAX - 9) / 10) {
        sig = sig * 10 + static_cast<uint64_t>(p[i] - '0');
        ++fraction_used;
      } else if (p[i] != '0') {
        inexact = true;
      }
      ++i;
    }
    // At least one digit must follow the point; "1." at the end of the input counts as an early
    // end, while "1.x" is a syntax error.
    if (i == digits_start) {
      i_ = i;
      if (i < n) return fail_peek(ErrorCategory::syntax, "invalid number");
      return fail_peek(ErrorCategory::eof, "EOF while parsing a value");
    }
  }
  int64_t exponent = 0;
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    is_float = true;
    ++i;
    bool exponent_negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) exponent_negative = p[i++] == '-';
    if (i >= n) {
      i_ = i;
      return fail_here(ErrorCategory::eof, "EOF while parsing a value");
    }
    if (!is_ascii_digit(p[i++])) {
      i_ = i;
      return fail_here(ErrorCategory::syntax, "invalid number");
    }
    exponent = p[i - 1] - '0';
    while (i < n && is_ascii_digit(p[i])) {
      // Caps the exponent below 10^9, so later arithmetic on it cannot overflow, while further
      // digits are still consumed.
      if (exponent < 100000000) exponent = exponent * 10 + (p[i] - '0');
      ++i;
    }
    if (exponent_negative) exponent = -exponent;
  }
  i_ = i;
  if (out == nullptr) return true;
  if (!is_float) {
    if (positive) {
      out->kind = JsonNumber::Kind::unsigned_int;
      out->u = sig;
      return true;
    }
    // Zero is left out because an integer has no negative zero; "-0" goes on to become the double
    // -0.0.
    if (sig != 0 && sig <= (uint64_t{1} << 63)) {
      out->kind = JsonNumber::Kind::signed_int;
      out->i = static_cast<int64_t>(0 - sig);  // two's complement: -2^63 included
      return true;
    }
    // "-0" and integers below -2^63 are doubles.
  }
  out->kind = JsonNumber::Kind::floating;
  // Each fraction digit taken into `sig` lowers the power by one: "1.5e3" gives sig 15,
  // fraction_used 1 and scale 2, so 15 * 100 = 1500.
  const int64_t scale = exponent - fraction_used;
  if (!inexact && sig <= (uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    // Both operands are exact doubles, so one rounding gives the nearest value.
    double d = static_cast<double>(sig);
    d = scale < 0 ? d / kExactPow10[-scale] : d * kExactPow10[scale];
    out->f = positive ? d : -d;
    return true;
  }
  // Long or extreme numbers are read again from their text, because `sig` may lack digits here.
  if (!number_to_double(std::string_view(p_ + text_start, i_ - text_start), out->f)) {
    return fail_here(ErrorCategory::syntax, "number out of range");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Whole values

bool JsonCursor::skip_value() {
  const int b = peek_ws();
  if (b < 0) return fail_peek(ErrorCategory::eof, "EOF while parsing a value");
  switch (b) {
    case 'n': eat(); return ident("ull");
    case 't': eat(); return ident("rue");
    case 'f': eat(); return ident("alse");
    case '-': eat(); return scan_number(false, nullptr);
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return scan_number(true, nullptr);
    case '"': eat(); return skip_string();
    case '[': {
      if (!enter()) return false;
      eat();
      bool first = true;
      for (;;) {
        const int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        if (!skip_value()) return false;
      }
      leave();
      return end_array();
    }
    case '{': {
      if (!enter()) return false;
      eat();
      bool first = true;
      for (;;) {
        const int r = next_key(first);
        if (r < 0) return false;
        if (r == 0) break;
        if (!skip_string() || !colon() || !skip_value()) return false;
      }
      leave();
      return end_object();
    }
    default:
      return fail_peek(ErrorCategory::syntax, "expected value");
  }
}

size_t JsonCursor::count_elements(size_t stop_above, std::string_view openings) {
  const size_t start = i_;
  // A failed skip_value does not give its levels back, so the depth is saved and restored here as
  // well as the cursor.
  const int depth = remaining_depth_;
  size_t count = 0;
  bool ok = enter();
  if (ok) {
    eat();
    bool first = true;
    for (;;) {
      const int r = next_element(first);
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      // next_element has just answered 1, so a byte is there and the cast never sees -1. Stopping
      // here is no error: the elements counted so far are returned.
      if (!openings.empty() && openings.find(static_cast<char>(peek_ws())) == std::string_view::npos) break;
      if (!skip_value()) {
        ok = false;
        break;
      }
      // The count passes the limit by one before stopping, so a result of stop_above + 1 means
      // "more than that".
      if (++count > stop_above) break;
    }
  }
  // Leave no trace: the real reading finds any error itself.
  i_ = start;
  remaining_depth_ = depth;
  // All error state is wiped, including any that was there before the call, so this must not run
  // while an error is pending.
  has_error_ = false;
  err_message_.clear();
  err_pos_ = kUnpositioned;
  err_path_.clear();
  err_path_is_index_.clear();
  return ok ? count : 0;
}

namespace {

// The bytes that matter to the quick count inside an element: quotes and
// brackets. Every other byte (digits, letters, commas of nested lists) is
// passed over in one tight loop.
constexpr std::array<bool, 256> kNestedMarks = [] {
  std::array<bool, 256> marks{};
  for (unsigned char ch : std::string_view("\"[]{}")) marks[ch] = true;
  return marks;
}();

}  // namespace

size_t JsonCursor::quick_count_elements(size_t stop_above, std::string_view openings) const {
  auto is_ws = [](char ch) { return ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r'; };
  size_t i = i_;
  while (i < n_ && is_ws(p_[i])) ++i;
  // Anything other than an array counts as 0.
  if (i >= n_ || p_[i] != '[') return 0;
  size_t count = 0;
  size_t depth = 0;          // nesting inside the current element
  bool element_next = true;  // the next byte that is not white space starts an element
  // For `[1,[2,3],"a]"]` the count goes to 1 at the 1, to 2 at the inner bracket and to 3 at the
  // quote. The inner comma is passed over at depth 1, the bracket in the string is skipped with
  // it, and the last bracket returns 3.
  for (++i; i < n_; ++i) {
    if (depth > 0) {
      while (i < n_ && !kNestedMarks[static_cast<unsigned char>(p_[i])]) ++i;
      if (i == n_) break;
    }
    const char ch = p_[i];
    if (is_ws(ch)) continue;
    if (element_next && depth == 0) {
      if (ch == ']') return count;
      if (!openings.empty() && openings.find(ch) == std::string_view::npos) return count;
      if (++count > stop_above) return count;
      element_next = false;
    }
    switch (ch) {
      case '"': {
        // To the closing quote, passing escaped characters.
        for (++i; i < n_; ++i) {
          const void* quote = std::memchr(p_ + i, '"', n_ - i);
          if (quote == nullptr) return count;
          i = static_cast<size_t>(static_cast<const char*>(quote) - p_);
          // A quote is escaped when an odd number of backslashes stands right before it. After two
          // backslashes the quote closes the string, since they escape each other.
          size_t slashes = 0;
          while (slashes < i && p_[i - 1 - slashes] == '\\') ++slashes;
          if (slashes % 2 == 0) break;
        }
        break;
      }
      case '[':
      case '{':
        // An element that is itself a container has been counted already, so this only marks that
        // its contents are to be skipped.
        ++depth;
        break;
      case ']':
      case '}':
        // At depth 0 the bracket belongs to the outer list, which ends the count.
        if (depth == 0) return count;
        --depth;
        break;
      case ',':
        if (depth == 0) element_next = true;
        break;
      default:
        break;
    }
  }
  return count;
}

bool JsonCursor::any_value(boost::json::value& out) { return any_value_sized(out, true); }

// `out` is meaningful only when the answer is true: the literals are assigned before the rest of
// the word is checked, while the other kinds are assigned after a successful read.
bool JsonCursor::any_value_sized(boost::json::value& out, bool size_arrays) {
  const int b = peek_ws();
  if (b < 0) return fail_peek(ErrorCategory::eof, "EOF while parsing a value");
  switch (b) {
    case 'n': eat(); out = nullptr; return ident("ull");
    case 't': eat(); out = true; return ident("rue");
    case 'f': eat(); out = false; return ident("alse");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = b != '-';
      if (!positive) eat();
      JsonNumber n;
      if (!number(positive, n)) return false;
      switch (n.kind) {
        case JsonNumber::Kind::unsigned_int: out = n.u; break;
        case JsonNumber::Kind::signed_int: out = n.i; break;
        case JsonNumber::Kind::floating: out = n.f; break;
      }
      return true;
    }
    case '"': {
      eat();
      std::string scratch;
      std::string_view s;
      if (!string(s, scratch)) return false;
      out = boost::json::string(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      boost::json::array items;
      // Sized once at the top only: counting at every level would read a
      // deeply nested value once per level.
      if (size_arrays) items.reserve(count_elements());
      eat();
      bool first = true;
      for (size_t index = 0;; ++index) {
        const int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        boost::json::value item;
        if (!any_value_sized(item, false)) {
          // Only a failure inside the element adds its index; when next_element or end_array
          // fails, the path stays that of the array.
          prepend_index(index);
          return false;
        }
        items.push_back(std::move(item));
      }
      leave();
      if (!end_array()) return false;
      out = std::move(items);
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      // Members are collected first because sorting and the choice among repeated keys need the
      // whole object.
      std::vector<std::pair<std::string, boost::json::value>> members;
      bool first = true;
      std::string scratch;
      for (;;) {
        const int r = next_key(first);
        if (r < 0) return false;
        if (r == 0) break;
        std::string_view key;
        if (!string(key, scratch)) return false;
        // The view may point into scratch, which the next key overwrites, and the key is still
        // needed after its value for the error path and the member list.
        std::string owned(key);
        if (!colon()) return false;
        boost::json::value item;
        if (!any_value_sized(item, false)) {
          prepend_key(owned);
          return false;
        }
        members.emplace_back(std::move(owned), std::move(item));
      }
      leave();
      if (!end_object()) return false;
      // Keys in byte order; of a repeated key the last value stays.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      boost::json::object object;
      object.reserve(members.size());
      for (size_t k = 0; k < members.size(); ++k) {
        // The stable sort keeps repeated keys in document order, so the last of a run is the
        // latest. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3, and b:1 is passed over.
        if (k + 1 < members.size() && members[k + 1].first == members[k].first) continue;
        object.emplace(members[k].first, std::move(members[k].second));
      }
      out = std::move(object);
      return true;
    }
    default:
      return fail_peek(ErrorCategory::syntax, "expected value");
  }
}

}  // namespace velmorinth_service::api
