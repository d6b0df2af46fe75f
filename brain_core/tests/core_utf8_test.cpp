// Lossy UTF-8 decoding, white-space trimming, and the switch rule.
#include <gtest/gtest.h>

#include "core/env_switch.hpp"
#include "core/text/utf8.hpp"

using namespace brain_core;

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a" + r + "b");
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), r);          // one truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), r + r + r);  // surrogate: each byte on its own
  EXPECT_EQ(utf8_lossy("\xc3" "a"), r + "a");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("  a b \t\n"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(trim_unicode_whitespace("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(trim_unicode_whitespace("x\xff "), "x\xff");
}

// A prefix never ends inside a character: a cut that would fall there
// keeps the characters before it.
TEST(Utf8, PrefixEndsWhereACharacterEnds) {
  struct Case {
    std::string text;
    size_t limit;
    std::string prefix;
  } cases[] = {{"abc", 5, "abc"},
               {"abc", 2, "ab"},
               {"a\xc3\xa9", 2, "a"},  // é needs bytes 2 and 3
               {"a\xc3\xa9", 3, "a\xc3\xa9"},
               {"\xf0\x9f\x98\x80x", 3, ""},
               {"\xf0\x9f\x98\x80x", 4, "\xf0\x9f\x98\x80"},
               {"a\xff" "b", 2, "a\xff"},  // an invalid byte is one character
               {"\xf0\x9f\x98" "b", 2, ""},  // a truncated sequence is one subpart
               {"", 0, ""}};
  for (const Case& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.limit), c.prefix) << c.text << " " << c.limit;
}

TEST(EnvSwitch, OnlyOneAndTrueInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", true},   {"true", true},  {"TRUE", true},  {"True", true}, {"2", false},
               {"yes", false}, {"on", false},  {"0", false},    {"false", false}, {" 1", false},
               {"", false},    {std::nullopt, false}, {"tru\xc3", false}};
  for (const auto& c : cases) EXPECT_EQ(switch_value_on(c.value), c.on) << c.value.value_or("<unset>");
}

TEST(Utf8, NextWalksTheCharactersOfTheLossyText) {
  const std::string texts[] = {"caf\xc3\xa9", "a\xff" "b", "\xf0\x9f\x98", "\xed\xa0\x80", "\xc3" "a",
                               "\xf0\x9f\x98\x80!", "", "\xe2\x82"};
  for (const std::string& t : texts) {
    std::string rebuilt;
    int invalid = 0;
    for (size_t i = 0; i < t.size();) {
      bool valid = false;
      const char32_t c = utf8_next(t, i, &valid);
      if (!valid) {
        ++invalid;
        EXPECT_EQ(c, kReplacementCharacter);
      }
      utf8_append(rebuilt, c);
    }
    EXPECT_EQ(rebuilt, utf8_lossy(t));
    EXPECT_EQ(invalid == 0, utf8_valid(t));
  }
}

TEST(Utf8, TrimIfJudgesInvalidBytesAsReplacementCharacters) {
  auto drop_dash = [](char32_t c) { return c == U'-'; };
  auto drop_replacement = [](char32_t c) { return c == kReplacementCharacter; };
  EXPECT_EQ(utf8_trim_if("--a-b--", drop_dash), "a-b");
  EXPECT_EQ(utf8_trim_if("----", drop_dash), "");
  EXPECT_EQ(utf8_trim_if("\xff" "ab\xe2\x82", drop_replacement), "ab");
  EXPECT_EQ(utf8_trim_if("\xe2\x82\xac", drop_replacement), "\xe2\x82\xac");  // a whole euro sign stays
}
