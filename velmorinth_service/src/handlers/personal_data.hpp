// Screening a text store for personal data: e-mail addresses, social-security
// numbers and telephone numbers, and what the policy in VELMORINTH_PII_POLICY
// does about them.
//
// The three patterns, in detection order:
//   email  [A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}
//   ssn    \b\d{3}-?\d{2}-?\d{4}\b
//   phone  \b\+?\d[\d -]{7,}\d\b
// `\d` is any Unicode decimal digit (general category Nd) and `\b` a Unicode
// word boundary: the code points on either side differ in being word
// characters (alphabetic, marks, Nd, connector punctuation, join controls);
// the text's ends count as non-word. Matching is case-sensitive, unanchored
// and leftmost-first with greedy repetition, as a backtracking regex would.
// The e-mail pattern is ASCII and runs on RE2. RE2's `\b` is ASCII-only, so
// the other two run on a small matcher over code points that follows the
// patterns step by step (each has one greedy repetition to back off).
//
// Policies, compared ignoring ASCII case: "tag", "redact", "block"; any other
// value (unset: "allow") only counts. Counts are kept per policy as written
// lower-cased (full Unicode lower-casing) and type: "<policy>|<type>".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/app_state.hpp"

namespace velmorinth_service::handlers {

enum class PiiType { kEmail, kSsn, kPhone };

std::string_view pii_type_name(PiiType type);  // "email", "ssn", "phone"

// The types whose pattern matches anywhere in the text, in detection order.
std::vector<PiiType> detect_pii(std::string_view text);

// Every non-overlapping match of the e-mail pattern replaced by
// "[REDACTED]", then of the ssn pattern in that result, then of the phone
// pattern in that one.
std::string redact_pii_matches(std::string_view text);

// The byte ranges [begin, end) of the leftmost-first, non-overlapping matches
// of one pattern (exposed for tests of the matcher itself).
std::vector<std::pair<size_t, size_t>> pii_matches(PiiType type, std::string_view text);

enum class PiiAction { kAllow, kTag, kRedact, kBlock };

struct PiiPolicy {
  std::string text;  // as configured ("allow" when unset or not UTF-8)
  PiiAction action = PiiAction::kAllow;
};

// VELMORINTH_PII_POLICY as it is now.
PiiPolicy current_pii_policy();
PiiPolicy pii_policy_from(std::optional<std::string_view> value);

// Adds one to "<lower-cased policy>|<type>" for every detected type, under
// one hold of the write lock.
void count_pii(CountMap& counts, const PiiPolicy& policy, const std::vector<PiiType>& detected);

}  // namespace velmorinth_service::handlers
