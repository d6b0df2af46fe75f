// The personal-data screen: detection with Unicode digits and word
// boundaries, redaction passes, policies and their counts.
#include <gtest/gtest.h>

#include "handlers/personal_data.hpp"

using namespace velmorinth_service;
using namespace velmorinth_service::handlers;

namespace {

std::vector<std::string> names(const std::vector<PiiType>& types) {
  std::vector<std::string> out;
  for (PiiType t : types) out.emplace_back(pii_type_name(t));
  return out;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(PersonalData, DetectionTable) {
  struct Case {
    std::string text;
    Names detected;
  };
  const Case cases[] = {
      {"write to ann.lee@example.com soon", {"email"}},
      {"no data here", {}},
      {"ssn 123-45-6789", {"ssn", "phone"}},  // also nine characters from digit to digit
      {"ssn 123456789", {"ssn", "phone"}},
      {"code 12345678", {}},               // eight digits: neither
      {"call 555-123-4567", {"phone"}},    // ten digits with dashes: no ssn grouping
      {"call 555 123 4567 now", {"phone"}},
      {"id abc123-45-6789", {}},           // inside a word: no boundary before the digits
      {"x\xc3\xa9" "123456789", {}},       // after the letter é: no Unicode boundary
      {"123456789\xc3\xa9", {}},           // before é
      {"123456789\xcc\x81", {}},           // a combining mark is a word character
      {"\xd9\xa1\xd9\xa2\xd9\xa3-\xd9\xa4\xd9\xa5-\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9", {"ssn", "phone"}},  // Arabic-Indic digits
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98\xef\xbc\x99",
       {"ssn", "phone"}},                  // fullwidth digits
      {"mail a@b.io and 123-45-6789 and +1 555 123 4567", {"email", "ssn", "phone"}},
      {"a@b.c", {}},                       // top-level part needs two letters
      {"\xe2\x80\x94" "123456789" "\xe2\x80\x94", {"ssn", "phone"}},  // em dashes are not word characters
  };
  for (const Case& c : cases) EXPECT_EQ(names(detect_pii(c.text)), c.detected) << c.text;
}

TEST(PersonalData, RedactionTable) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {"mail ann@example.com or 123-45-6789", "mail [REDACTED] or [REDACTED]"},
      {"call +1 555 123 4567", "call +[REDACTED]"},       // `\b` cannot sit between a blank and "+"
      {"call+15551234567", "call[REDACTED]"},             // after a letter it can, and "+" is taken
      {"555 123 4567 and more", "[REDACTED] and more"},   // the greedy run gives back the blank
      {"a@b.io, c@d.io", "[REDACTED], [REDACTED]"},
      {"12345678 stays", "12345678 stays"},
      {"ids 123-45-6789 987654321", "ids [REDACTED] [REDACTED]"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_pii_matches(c.text), c.redacted) << c.text;
}

TEST(PersonalData, MatchesAreLeftmostAndDoNotOverlap) {
  const std::string text = "1234567890 1234567890";
  auto m = pii_matches(PiiType::kPhone, text);
  // The greedy run spans the blank: one match over both numbers.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], std::make_pair(size_t{0}, text.size()));
  auto ssn = pii_matches(PiiType::kSsn, "111-22-3333 444-55-6666");
  ASSERT_EQ(ssn.size(), 2u);
  EXPECT_EQ(ssn[1], std::make_pair(size_t{12}, size_t{23}));
}

TEST(PersonalData, PolicyAndCountKeys) {
  struct Case {
    std::optional<std::string> value;
    PiiAction action;
    std::string key_prefix;
  };
  const Case cases[] = {
      {std::nullopt, PiiAction::kAllow, "allow|"},
      {"allow", PiiAction::kAllow, "allow|"},
      {"TAG", PiiAction::kTag, "tag|"},
      {"Tag", PiiAction::kTag, "tag|"},
      {"rEdAcT", PiiAction::kRedact, "redact|"},
      {"block", PiiAction::kBlock, "block|"},
      {"off", PiiAction::kAllow, "off|"},
      {"", PiiAction::kAllow, "|"},
      {"\xc3\x80LLOW", PiiAction::kAllow, "\xc3\xa0llow|"},  // full Unicode lower-casing of the key
      {"t\xc3\x81g", PiiAction::kAllow, "t\xc3\xa1g|"},       // only ASCII case is ignored when acting
      {"bl\xff", PiiAction::kAllow, "allow|"},                // not UTF-8: allow
  };
  for (const Case& c : cases) {
    PiiPolicy policy = pii_policy_from(c.value);
    EXPECT_EQ(policy.action, c.action) << c.value.value_or("<unset>");
    CountMap counts;
    count_pii(counts, policy, {PiiType::kEmail, PiiType::kPhone});
    count_pii(counts, policy, {PiiType::kEmail});
    counts.read([&](const auto& map) {
      EXPECT_EQ(map.size(), 2u);
      EXPECT_EQ(map.at(c.key_prefix + "email"), 2u);
      EXPECT_EQ(map.at(c.key_prefix + "phone"), 1u);
    });
  }
  CountMap untouched;
  count_pii(untouched, pii_policy_from("tag"), {});
  untouched.read([](const auto& map) { EXPECT_TRUE(map.empty()); });
}
