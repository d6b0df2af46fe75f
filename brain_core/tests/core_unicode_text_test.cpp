// Tests of the ICU-backed Unicode helpers: properties, lower-casing,
// trimming and validation, including invalid UTF-8.
#include <gtest/gtest.h>

#include "core/unicode_text.hpp"

using namespace brain_core;

TEST(UnicodeText, PropertiesFollowUnicode) {
  EXPECT_TRUE(is_unicode_white_space(U' '));
  EXPECT_TRUE(is_unicode_white_space(U'\u00A0'));  // no-break space
  EXPECT_TRUE(is_unicode_white_space(U'\u2003'));  // em space
  EXPECT_TRUE(is_unicode_white_space(U'\u0085'));
  EXPECT_FALSE(is_unicode_white_space(U'\u200B'));  // zero-width space is not White_Space
  EXPECT_FALSE(is_unicode_white_space(U'\x1F'));

  EXPECT_TRUE(is_unicode_alphabetic(U'é'));
  EXPECT_TRUE(is_unicode_alphabetic(U'\u4E2D'));
  EXPECT_FALSE(is_unicode_alphabetic(U'\''));
  EXPECT_TRUE(is_unicode_numeric(U'\u0663'));  // Arabic-Indic three (Nd)
  EXPECT_TRUE(is_unicode_numeric(U'\u2167'));  // Roman numeral eight (Nl)
  EXPECT_TRUE(is_unicode_numeric(U'\u00BD'));  // one half (No)
  EXPECT_FALSE(is_unicode_numeric(U'x'));
}

TEST(UnicodeText, FullLowerCasing) {
  EXPECT_EQ(to_lower_full("Hello WORLD"), "hello world");
  EXPECT_EQ(to_lower_full("ÀÉÎ"), "àéî");
  // One character to several: capital I with dot above.
  EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");
  // Final sigma takes its word-final form.
  EXPECT_EQ(to_lower_full("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(to_lower_full(""), "");
}

TEST(UnicodeText, InvalidUtf8ReadsAsReplacementCharacters) {
  EXPECT_EQ(to_lower_full("A\xFF" "B"), "a\uFFFD" "b");
  // A truncated sequence at the end is one maximal subpart.
  EXPECT_EQ(to_lower_full("\xC3"), "\uFFFD");
  EXPECT_EQ(to_lower_full("\xE2\x82"), "\uFFFD");
  std::string s = "\xED\xA0\x80";  // an encoded surrogate: three invalid bytes
  EXPECT_EQ(to_lower_full(s), "\uFFFD\uFFFD\uFFFD");
}

TEST(UnicodeText, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\uFFFD and \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(UnicodeText, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(trim_unicode_white_space("   "), "");
  EXPECT_EQ(trim_unicode_white_space("\u00A0 x y\u2003\n"), "x y");
  EXPECT_EQ(trim_unicode_white_space("\u200Bx"), "\u200Bx");
  EXPECT_EQ(trim_unicode_white_space("\xFF"), "\xFF");
}
