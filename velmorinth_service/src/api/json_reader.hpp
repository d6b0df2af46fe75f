// The streaming JSON reader under every request decoder: a cursor over the
// whole body that reads one token at a time, with no tree in between.
//
// Its rule: the first error in document order wins, and every error carries
// the texts and the position clients see in the rejection body.
//  - Syntax errors ("expected `,` or `}`", "EOF while parsing a string", ...)
//    are located when raised: at the offending byte (its 1-based column on the
//    line) or, for errors found after consuming a byte, just past it.
//  - Data errors ("invalid type: ...", "missing field `x`", ...) are raised
//    without a position and take the cursor's position when they leave the
//    innermost value being decoded: a scalar that does not fit has been read
//    first, so the column falls after it; a record first steps over its closing
//    bracket (and, in the array form, a following comma), as the reader does
//    when it ends any record.
//  - The path of the failing value ("memories[1].content") is built while the
//    error travels outwards: each record field and list element that fails puts
//    its own segment in front; errors in a container's punctuation carry the
//    container's path.
// Nesting deeper than 127 arrays and objects fails with "recursion limit
// exceeded", so no input can exhaust the stack; strings are read without
// copying unless they hold escapes, so no input costs much more than its size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace velmorinth_service::api {

enum class ErrorCategory : uint8_t { syntax, eof, data };

// One decoding failure, ready to be shown.
struct DecodeError {
  ErrorCategory category = ErrorCategory::data;
  std::string message;  // "missing field `content`"
  std::string path;     // "memories[1]"; empty at the top of the document
  size_t line = 0;      // from 1
  size_t column = 0;    // bytes read on that line

  // "memories[1]: missing field `content` at line 1 column 19"
  std::string located() const;
  // Syntax errors and early ends answer 400; values that do not fit, 422.
  bool is_syntax() const { return category != ErrorCategory::data; }
};

// A JSON number as the reader classifies it: non-negative integers up to
// 2^64-1, negative integers down to -2^63, everything else (fractions,
// exponents, "-0", integers beyond those ranges) a double.
struct JsonNumber {
  enum class Kind : uint8_t { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
};

// The description of a found value in "invalid type" and "invalid value"
// messages: "integer `5`", "floating point `1.5`".
std::string describe_number(const JsonNumber& n);
// Shortest text that reads back to `d`, in plain decimal notation with at least
// one fraction digit: "0.7", "1.0", "-0.0", "18446744073709552000.0".
std::string plain_float_text(double d);

namespace detail {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Eight ASCII digits at once (little-endian load): true and their value when
// all eight bytes are digits.
inline bool eight_digits(const char* p, uint64_t& value) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if ((((w + 0x4646464646464646ULL) | (w - 0x3030303030303030ULL)) & 0x8080808080808080ULL) != 0) return false;
  w -= 0x3030303030303030ULL;
  w = (w * 10) + (w >> 8);
  value = (((w & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
           (((w >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >> 32;
  return true;
}

}  // namespace detail

class JsonCursor {
 public:
  static constexpr int kMaxDepth = 128;

  explicit JsonCursor(std::string_view text) : p_(text.data()), n_(text.size()) {}

  // Skips JSON white space; the next byte, or -1 at the end of the input.
  int peek_ws() {
    while (i_ < n_) {
      const char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  void eat() { ++i_; }
  size_t index() const { return i_; }

  // ---- raising errors (all return false, so callers write `return fail_...`)
  // Located at the byte about to be read (its 1-based column).
  bool fail_peek(ErrorCategory category, std::string_view message);
  // Located after the bytes read so far.
  bool fail_here(ErrorCategory category, std::string_view message);
  // A data error without a position yet.
  bool fail_data(std::string message);
  // "invalid type: <found>, expected <expected>" for the value at the cursor:
  // scalars are consumed first, `[` and `{` are not.
  bool fail_invalid_type(std::string_view expected);
  // Gives an unpositioned error the cursor's position.
  void fix_position() {
    if (err_pos_ == kUnpositioned) err_pos_ = i_;
  }
  void prepend_key(std::string_view key);
  void prepend_index(size_t index);
  bool failed() const { return has_error_; }
  DecodeError take_error();

  // ---- nesting
  // Called before consuming `[` or `{`; fails at that byte past the limit.
  bool enter() {
    if (--remaining_depth_ == 0) return fail_peek(ErrorCategory::syntax, "recursion limit exceeded");
    return true;
  }
  void leave() { ++remaining_depth_; }

  // ---- punctuation of containers, with the reader's texts
  // After `[` was consumed: 1 when an element follows, 0 at `]` (not consumed),
  // -1 on error. `first` is cleared by the call that sees the first element.
  int next_element(bool& first) {
    const int b = peek_ws();
    if (b == ']') return 0;
    if (b == ',' && !first) {
      eat();
      const int c = peek_ws();
      if (c >= 0 && c != ']') return 1;
      return element_after_comma_failed(c);
    }
    if (b >= 0 && first) {
      first = false;
      return 1;
    }
    return element_failed(b);
  }
  // After `{` was consumed: 1 when a key follows (its opening quote consumed),
  // 0 at `}` (not consumed), -1 on error.
  int next_key(bool& first);
  // Consumes the `:` after a key.
  bool colon();
  // The closing of an array or object whose elements were all read.
  bool end_array();
  bool end_object();
  // What the closing does to the position when decoding failed inside the
  // container: step over white space and the closing bracket (for an array
  // also over a comma that follows), then position an unpositioned error.
  void end_array_after_error();
  void end_object_after_error();

  // ---- scalars (the first byte has been peeked, not consumed)
  // Consumes the rest of `null`, `true`, `false` after its first byte.
  bool ident(std::string_view rest);
  // After the opening quote: the text, validated as UTF-8, escapes resolved.
  // The view points into the input or into `scratch`.
  bool string(std::string_view& out, std::string& scratch);
  // A number at the cursor; `positive` false means the `-` was consumed.
  bool number(bool positive, JsonNumber& out);
  // The common float shape, read fast: "-"? digits ("." digits)? with at most
  // 15 integer and 19 significant digits and no exponent. True (cursor moved)
  // with the nearest double; false, cursor unmoved, for anything else, which
  // `number` then reads with its errors.
  bool plain_decimal(double& out) {
    const char* p = p_ + i_;
    const char* const end = p_ + n_;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p >= end) return false;
    uint64_t sig = 0;
    if (*p == '0') {
      ++p;
      if (p < end && detail::is_ascii_digit(*p)) return false;
    } else if (*p >= '1' && *p <= '9') {
      int digits = 0;
      while (p < end && detail::is_ascii_digit(*p)) {
        if (++digits > 15) return false;
        sig = sig * 10 + static_cast<uint64_t>(*p++ - '0');
      }
    } else {
      return false;
    }
    int fraction = 0;
    if (p < end && *p == '.') {
      ++p;
      const char* const digits_start = p;
      uint64_t eight = 0;
      while (sig < 100000000000ULL && end - p >= 8 && detail::eight_digits(p, eight)) {
        sig = sig * 100000000ULL + eight;
        fraction += 8;
        p += 8;
      }
      while (p < end && detail::is_ascii_digit(*p)) {
        if (sig >= 1000000000000000000ULL) return false;
        sig = sig * 10 + static_cast<uint64_t>(*p++ - '0');
        ++fraction;
      }
      if (p == digits_start) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) return false;
    if (sig > (uint64_t{1} << 53) || fraction > 22) return false;
    // Both operands are exact doubles, so one rounding gives the nearest value.
    double d = static_cast<double>(sig);
    if (fraction > 0) d /= detail::kExactPow10[fraction];
    out = negative ? -d : d;
    i_ = static_cast<size_t>(p - p_);
    return true;
  }

  // ---- whole values
  // Any well-formed value, read and dropped.
  bool skip_value();
  // At `[`: how many elements the array holds, read ahead without moving the
  // cursor (0 when it is malformed; the real reading then reports why). Lets a
  // list of large elements be sized once instead of growing by doubling.
  // Counting stops once the count passes `stop_above`, and before the first
  // element whose first byte is not one of `openings` (when given), since the
  // real reading refuses that element: a long list of values of another kind
  // reserves nothing.
  size_t count_elements(size_t stop_above = static_cast<size_t>(-1), std::string_view openings = {});
  // The same count read from brackets, quotes and commas alone (no value's
  // grammar is checked, so it costs a fraction of a full reading): on a
  // well-formed list it equals count_elements; on a malformed one it may
  // count more (never fewer elements than a well-formed start of the list holds).
  size_t quick_count_elements(size_t stop_above = static_cast<size_t>(-1), std::string_view openings = {}) const;
  // Any value as a generic document; the keys of each object in ascending byte
  // order, the last of repeated keys kept.
  bool any_value(boost::json::value& out);

 private:
  static constexpr size_t kUnpositioned = static_cast<size_t>(-1);

  bool scan_number(bool positive, JsonNumber* out);
  bool any_value_sized(boost::json::value& out, bool size_arrays);
  int element_failed(int b);
  int element_after_comma_failed(int c);
  bool string_escape(std::string& scratch);
  bool unicode_escape(std::string& scratch);
  bool hex4(uint16_t& out);
  bool skip_string();
  bool fail_at(ErrorCategory category, std::string_view message, size_t pos);

  const char* p_;
  size_t n_;
  size_t i_ = 0;
  int remaining_depth_ = kMaxDepth;

  bool has_error_ = false;
  ErrorCategory err_category_ = ErrorCategory::data;
  std::string err_message_;
  size_t err_pos_ = kUnpositioned;
  // Innermost first; a key is stored as-is, an index as "[n]".
  std::vector<std::string> err_path_;
  std::vector<bool> err_path_is_index_;
};

}  // namespace velmorinth_service::api
