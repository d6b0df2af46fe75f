// Tests of the UTF-8 and Unicode property helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"

using namespace brain_core;

// After ED only 80 to 9F may follow, so in ED A0 80 no two bytes form a valid prefix and each one
// is replaced alone, while E2 82 is a valid start of a longer sequence and collapses into one
// U+FFFD.
TEST(UnicodeText, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"é€😀", "é€😀"},
      {"a\xff" "b", "a\uFFFDb"},
      {"\xe2\x82", "\uFFFD"},                       // a truncated sequence is one subpart
      {"\xe2\x82" "a", "\uFFFDa"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},       // an encoded surrogate is three
      {"\xc0\xaf", "\uFFFD\uFFFD"},                 // an overlong form is two
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xf0\x9f\x98", "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Lossy decoding changes a string exactly when it is ill-formed, so the same table also checks
    // the validator.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(UnicodeText, CodePointsDecodeAndEncodeOneAtATime) {
  // The pairs 7F/80, 7FF/800 and FFFF/10000 sit on both sides of the points where the encoding
  // grows by a byte, and 10FFFF is the last code point.
  const std::u32string points = {U'a', U'é', U'€', U'😀', 0x10FFFF, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000};
  std::string text;
  for (char32_t c : points) utf8_append(text, c);
  std::u32string back;
  // The loop has no increment because utf8_next moves i past what it decoded.
  for (size_t i = 0; i < text.size();) {
    bool valid = false;
    back.push_back(utf8_next(text, i, &valid));
    EXPECT_TRUE(valid);
  }
  EXPECT_EQ(back, points);
  // An ill-formed sequence is one U+FFFD and the scan moves past its maximal subpart.
  const std::string bad = "\xe2\x82" "a";
  size_t i = 0;
  // Starts as true so that the check below proves the call cleared it.
  bool valid = true;
  EXPECT_EQ(utf8_next(bad, i, &valid), kReplacementCharacter);
  EXPECT_FALSE(valid);
  // E2 asks for two continuation bytes but gets only 82, so i stops at 2 and the 'a' is decoded
  // next instead of being swallowed.
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(utf8_next(bad, i), U'a');
  EXPECT_EQ(i, 3u);
}

TEST(UnicodeText, LowerCasingIsTheFullMapping) {
  EXPECT_EQ(unicode_to_lower("Hello WORLD 42"), "hello world 42");
  // A sigma that ends a word becomes ς and one elsewhere becomes σ, so the mapping depends on
  // neighbouring letters.
  EXPECT_EQ(unicode_to_lower("ΟΔΟΣ ΣΑΣ"), "οδος σας");
  // One code point becomes two, i and U+0307, so the result can be longer than the input.
  EXPECT_EQ(unicode_to_lower("İ"), "i̇");
  EXPECT_EQ(unicode_to_lower("ÜBER"), "über");
  EXPECT_EQ(unicode_to_lower("A\xff"), "a\uFFFD");
}

TEST(UnicodeText, SplitsAtRunsOfWhiteSpace) {
  EXPECT_EQ(unicode_split_white_space(" a\t\tb\u2028c\u0085d\u00A0e\u3000\u202Ff \v\f\r\n"),
            (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(unicode_split_white_space("  \n ").empty());
  EXPECT_EQ(unicode_split_white_space("x\u200By"), (std::vector<std::string_view>{"x\u200By"}));  // zero width space is no white space
  // The ill-formed byte stays in its word as it was, unlike in lower-casing, which replaces it.
  EXPECT_EQ(unicode_split_white_space("a\xff b"), (std::vector<std::string_view>{"a\xff", "b"}));
}

TEST(UnicodeText, CharacterProperties) {
  EXPECT_TRUE(unicode_is_alphabetic(U'ß'));
  EXPECT_TRUE(unicode_is_alphabetic(U'中'));
  EXPECT_FALSE(unicode_is_alphabetic(U'1'));
  EXPECT_TRUE(unicode_is_numeric(U'٣'));   // Nd
  EXPECT_TRUE(unicode_is_numeric(U'Ⅻ'));   // Nl
  EXPECT_TRUE(unicode_is_numeric(U'½'));   // No
  EXPECT_FALSE(unicode_is_numeric(U'a'));
  EXPECT_TRUE(unicode_is_white_space(U'\u1680'));
  EXPECT_FALSE(unicode_is_white_space(U'\u200B'));
}

TEST(UnicodeText, AlphanumericAndAsciiLowerCasing) {
  for (char32_t c : {U'a', U'Z', U'0', U'9', U'é', U'Σ', U'٣', U'½'}) EXPECT_TRUE(unicode_is_alphanumeric(c)) << static_cast<uint32_t>(c);
  // @, [, ` and { are the direct neighbours of the ASCII letter ranges and catch a bound that is
  // off by one.
  for (char32_t c : {U'_', U'\'', U'-', U' ', U'@', U'[', U'`', U'{', U'😀', kReplacementCharacter}) {
    EXPECT_FALSE(unicode_is_alphanumeric(c)) << static_cast<uint32_t>(c);
  }
  // The literal is split because C is a hex digit and would otherwise extend the \x89 escape.
  EXPECT_EQ(ascii_to_lower("\xc3\x89" "COLE Abc"), "\xc3\x89" "cole abc");  // É stays
}

TEST(UnicodeText, LetterCase) {
  for (char32_t c : {U'A', U'Z', U'É', U'Σ', U'Ж'}) EXPECT_TRUE(unicode_is_upper_case_letter(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'z', U'é', U'ß', U'σ'}) EXPECT_TRUE(unicode_is_lower_case_letter(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'1', U'_', U'中', U'ǅ', kReplacementCharacter}) {  // digit, CJK, title case: neither
    EXPECT_FALSE(unicode_is_upper_case_letter(c)) << static_cast<uint32_t>(c);
    EXPECT_FALSE(unicode_is_lower_case_letter(c)) << static_cast<uint32_t>(c);
  }
}

// ¿ and ½ share the lead byte C2, so trimming has to judge whole code points; punctuation between
// kept characters, as in a-b, stays.
TEST(UnicodeText, TrimsNonAlphanumericEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"(Rex's)", "Rex's"},
      {"---", ""},
      {"time?", "time"},
      {"\xc2\xbf" "Qu\xc3\xa9?", "Qu\xc3\xa9"},  // ¿Qué?
      {"\xc2\xbd!", "\xc2\xbd"},                 // ½ is numeric
      {"\xf0\x9f\x98\x80" "ok\xf0\x9f\x98\x80", "ok"},
      {"ok\xff", "ok"},
      {"a-b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_non_alphanumeric(c.in), c.out) << c.in;
}
