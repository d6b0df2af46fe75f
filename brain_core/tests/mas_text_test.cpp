// The engine's stored-bytes decoding and the word pieces of its keyword rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mas/text.hpp"

using namespace brain_core;

TEST(MasText, BytesToTextReplacesInvalidSequences) {
  EXPECT_EQ(bytes_to_text(to_bytes("plain")), "plain");
  // The byte c3 opens a two-byte sequence, but the bracket cannot continue it: the lone byte
  // becomes U+FFFD (ef bf bd) and the bracket stays.
  EXPECT_EQ(bytes_to_text(to_bytes("a\xc3(b")), "a\xef\xbf\xbd(b");
  EXPECT_EQ(bytes_to_text(Bytes{}), "");
}

TEST(MasText, AlphanumericWords) {
  using V = std::vector<std::string>;
  // Punctuation goes at a word's ends but stays inside it, as the apostrophe does; a piece with
  // nothing left gives no word.
  struct Case {
    const char* text;
    V words;
  } cases[] = {
      {"What is the time?", {"what", "is", "the", "time"}},
      {"My home address is in PARIS.", {"my", "home", "address", "is", "in", "paris"}},
      {"  ... !!! ", {}},
      {"\xc3\x89" "COLE d'\xc3\xa9t\xc3\xa9", {"\xc3\x89" "cole", "d'\xc3\xa9t\xc3\xa9"}},  // ASCII letters only
      {"x\xff", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(alphanumeric_words(c.text), c.words) << c.text;
}
