/*
 * Finds e-mail addresses, social-security-style numbers and phone numbers in text, and reports
 * them as spans, as a list of types or as redacted text. These paths share one matcher, which uses
 * RE2 for e-mails and hand-written matching over decoded code points for the two number patterns.
 * Spans are half-open byte ranges of the text that was searched. The policy functions only choose
 * an action and count detections; applying the action is left to the caller.
 */
#include "handlers/personal_data.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>

#include "core/text/unicode_text.hpp"

namespace velmorinth_service::handlers {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// Compiled on the first call and shared by later ones; initialisation of a function-local static
// is thread-safe.
const RE2& email_pattern() {
  static const RE2 pattern("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}");
  return pattern;
}

// One code point of the text and the byte where it starts.
struct CodePoint {
  char32_t cp = 0;
  size_t at = 0;
};

// A malformed sequence becomes U+FFFD but keeps its starting byte, so the offsets of later code
// points stay right. The byte count is an upper bound on the code points, hence the reserve.
std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    out.push_back(CodePoint{c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<size_t>(start)});
  }
  return out;
}

// Accepts decimal digits of every script, not just ASCII 0 to 9.
bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Decides where a boundary can fall. The underscore is connector punctuation and so a word
// character: "_123-45-6789" has no boundary before the 1 and gives no match.
bool is_word(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  switch (u_charType(u)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      break;
  }
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL);
}

// The code points with their word and digit classes worked out once.
class Scan {
 public:
  // Keeps a view of the text, not a copy, so the text must outlive the scan.
  explicit Scan(std::string_view text) : text_(text), cps_(decode(text)) {
    word_.reserve(cps_.size());
    digit_.reserve(cps_.size());
    for (const CodePoint& c : cps_) {
      word_.push_back(is_word(c.cp));
      digit_.push_back(is_digit(c.cp));
    }
  }
  size_t size() const { return cps_.size(); }
  // An index past the end answers false, which lets the matchers look ahead without checking the
  // length themselves.
  bool digit(size_t i) const { return i < cps_.size() && digit_[i]; }
  bool is(size_t i, char32_t c) const { return i < cps_.size() && cps_[i].cp == c; }
  // `\b` before code point i (i == size() is the end of the text).
  bool boundary(size_t i) const {
    const bool before = i > 0 && word_[i - 1];
    const bool after = i < cps_.size() && word_[i];
    return before != after;
  }
  // The index one past the last code point maps to the text's length, so a match that reaches the
  // end gets a valid end offset.
  size_t byte(size_t i) const { return i < cps_.size() ? cps_[i].at : text_.size(); }

 private:
  std::string_view text_;
  std::vector<CodePoint> cps_;
  std::vector<bool> word_;
  std::vector<bool> digit_;
};

// \b\d{3}-?\d{2}-?\d{4}\b starting at s: the end, or none. Each `-?` is
// tried taking the dash first; not taking an existing dash cannot match a
// digit there, so one path decides.
std::optional<size_t> ssn_at(const Scan& t, size_t s) {
  if (!t.boundary(s)) return std::nullopt;
  size_t i = s;
  auto digits = [&](size_t count) {
    for (size_t k = 0; k < count; ++k, ++i) {
      if (!t.digit(i)) return false;
    }
    return true;
  };
  if (!digits(3)) return std::nullopt;
  // The two dashes are independent: "123-456789" and "123456789" match as well as "123-45-6789".
  if (t.is(i, U'-')) ++i;
  if (!digits(2)) return std::nullopt;
  if (t.is(i, U'-')) ++i;
  if (!digits(4)) return std::nullopt;
  // Refuses longer digit runs: in "1234567890" nine digits are read, but no boundary lies before
  // the 0.
  if (!t.boundary(i)) return std::nullopt;
  return i;
}

bool phone_class(const Scan& t, size_t i) { return t.digit(i) || t.is(i, U' ') || t.is(i, U'-'); }

// \d[\d -]{7,}\d\b from p: the class run is greedy and backs off one code
// point at a time until a digit and a boundary follow.
std::optional<size_t> phone_body_at(const Scan& t, size_t p) {
  if (!t.digit(p)) return std::nullopt;
  size_t run = 0;
  while (phone_class(t, p + 1 + run)) ++run;
  // k counts the characters between the first and last digit. For "123456789" the run is 8; k = 8
  // puts the last digit past the end, and k = 7 lands on the 9, returning 9. A run shorter than 7
  // never enters the loop.
  for (size_t k = run; k >= 7; --k) {
    const size_t last = p + 1 + k;
    if (t.digit(last) && t.boundary(last + 1)) return last + 1;
    if (k == 7) break;
  }
  return std::nullopt;
}

// \b\+?\d[\d -]{7,}\d\b starting at s: `\+?` takes the plus first.
std::optional<size_t> phone_at(const Scan& t, size_t s) {
  if (!t.boundary(s)) return std::nullopt;
  // A plus is not a word character, so a boundary precedes it only after a word character. In
  // "+491234567" at the start of a text the match therefore begins at the 4, and the plus stays
  // outside the span.
  if (t.is(s, U'+')) {
    if (auto end = phone_body_at(t, s + 1)) return end;
  }
  return phone_body_at(t, s);
}

// Tries each code point as a start and resumes at the end of a match, so spans come out ascending
// and disjoint. Both matchers consume digits before succeeding, so the position moves forward.
std::vector<std::pair<size_t, size_t>> scan_matches(std::string_view text,
                                                    std::optional<size_t> (*at)(const Scan&, size_t),
                                                    bool first_only) {
  std::vector<std::pair<size_t, size_t>> out;
  const Scan t(text);
  for (size_t s = 0; s < t.size();) {
    if (auto end = at(t, s)) {
      out.emplace_back(t.byte(s), t.byte(*end));
      if (first_only) break;
      s = *end;
    } else {
      ++s;
    }
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> matches(PiiType type, std::string_view text, bool first_only) {
  switch (type) {
    case PiiType::kEmail: {
      std::vector<std::pair<size_t, size_t>> out;
      re2::StringPiece input(text.data(), text.size());
      re2::StringPiece found;
      size_t from = 0;
      // Searches the whole input from an offset rather than a cut-off suffix, and found points
      // into the text, so the pointer difference is the byte offset.
      while (from <= text.size() &&
             email_pattern().Match(input, from, text.size(), RE2::UNANCHORED, &found, 1)) {
        const size_t begin = static_cast<size_t>(found.data() - text.data());
        const size_t end = begin + found.size();
        out.emplace_back(begin, end);
        if (first_only) break;
        from = end > begin ? end : end + 1;
      }
      return out;
    }
    case PiiType::kSsn:
      return scan_matches(text, ssn_at, first_only);
    case PiiType::kPhone:
      return scan_matches(text, phone_at, first_only);
  }
  return {};
}

// Relies on ascending, disjoint spans: kept is the end of the last replaced one, and the text
// between is copied unchanged. "a 123-45-6789 b" becomes "a [REDACTED] b".
std::string replace_matches(PiiType type, std::string_view text) {
  std::string out;
  size_t kept = 0;
  for (const auto& [begin, end] : matches(type, text, false)) {
    out.append(text.substr(kept, begin - kept));
    out.append(kRedacted);
    kept = end;
  }
  out.append(text.substr(kept));
  return out;
}

// Only a is lowered, so b must already be in lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return brain_core::ascii_to_lower(a) == b;
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

constexpr PiiType kDetectionOrder[] = {PiiType::kEmail, PiiType::kSsn, PiiType::kPhone};

}  // namespace

std::string_view pii_type_name(PiiType type) {
  switch (type) {
    case PiiType::kEmail: return "email";
    case PiiType::kSsn: return "ssn";
    case PiiType::kPhone: return "phone";
  }
  return "";
}

std::vector<std::pair<size_t, size_t>> pii_matches(PiiType type, std::string_view text) {
  return matches(type, text, false);
}

// One match per type is enough here. Types may overlap: "123-45-6789" also fits the phone pattern,
// so both kSsn and kPhone are reported.
std::vector<PiiType> detect_pii(std::string_view text) {
  std::vector<PiiType> found;
  for (PiiType type : kDetectionOrder) {
    if (!matches(type, text, true).empty()) found.push_back(type);
  }
  return found;
}

// Each pass searches the previous pass's output. The placeholder holds no digit and no @, so a
// later pass cannot match it.
std::string redact_pii_matches(std::string_view text) {
  std::string out(text);
  for (PiiType type : kDetectionOrder) out = replace_matches(type, out);
  return out;
}

// An unset or malformed value becomes "allow". Any other text is kept as spelled, even if it names
// none of the three actions; the action then stays at its default.
PiiPolicy pii_policy_from(std::optional<std::string_view> value) {
  PiiPolicy policy;
  policy.text = value.has_value() && valid_utf8(*value) ? std::string(*value) : std::string("allow");
  if (equals_ignoring_ascii_case(policy.text, "tag")) {
    policy.action = PiiAction::kTag;
  } else if (equals_ignoring_ascii_case(policy.text, "redact")) {
    policy.action = PiiAction::kRedact;
  } else if (equals_ignoring_ascii_case(policy.text, "block")) {
    policy.action = PiiAction::kBlock;
  }
  return policy;
}

// Reads the environment on each call and copies the value into the policy, so the result does not
// depend on the getenv pointer.
PiiPolicy current_pii_policy() {
  const char* value = std::getenv("VELMORINTH_PII_POLICY");
  return pii_policy_from(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

// Adds one per listed type, not per match. Lowering the policy text puts spellings together:
// "Redact" and "REDACT" both count under "redact|email". A counter at its maximum stays there
// instead of wrapping to zero.
void count_pii(CountMap& counts, const PiiPolicy& policy, const std::vector<PiiType>& detected) {
  if (detected.empty()) return;
  const std::string prefix = brain_core::unicode_to_lower(policy.text) + "|";
  counts.write([&](auto& map) {
    for (PiiType type : detected) {
      uint64_t& n = map[prefix + std::string(pii_type_name(type))];
      if (n != UINT64_MAX) ++n;
    }
  });
}

}  // namespace velmorinth_service::handlers
