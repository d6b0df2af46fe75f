// UTF-8 validation, lossy decoding, white-space trimming, and the switch rule.
#include <gtest/gtest.h>

#include "core/env_switch.hpp"
#include "core/utf8.hpp"

using namespace brain_core;

TEST(Utf8, ValidationIsStrict) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xf0\x9f\x98\x80", true},           // an emoji
      {"\xc0\xaf", false},                  // overlong "/"
      {"\xe0\x80\xaf", false},              // overlong, three bytes
      {"\xed\xa0\x80", false},              // a surrogate
      {"\xf4\x90\x80\x80", false},          // above U+10FFFF
      {"\xc3", false},                      // truncated
      {"\xff", false},
      {"a\x80", false},                     // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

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

TEST(EnvSwitch, OnlyOneAndTrueInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", true},   {"true", true},  {"TRUE", true},  {"True", true}, {"2", false},
               {"yes", false}, {"on", false},  {"0", false},    {"false", false}, {" 1", false},
               {"", false},    {std::nullopt, false}, {"tru\xc3", false}};
  for (const auto& c : cases) EXPECT_EQ(switch_value_on(c.value), c.on) << c.value.value_or("<unset>");
}
