/*
 * Checks the word helpers from the bottom up: cleaning one word, splitting text into tokens, then
 * finding the name given to a relation such as a dog or wife. Name lookup by position works on the
 * output of tokenize_words, so its indexes count words, not bytes. Where nothing qualifies, the
 * expected result is std::nullopt or an empty list.
 */
#include "mas/words.hpp"

#include <gtest/gtest.h>

namespace brain_core {
namespace {

TEST(MasWords, NormalizeWord) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Only the edges are trimmed, so the apostrophe in "rex's" stays. The last literal is split
  // because \xffab would be read as one hex escape.
  const Case cases[] = {
      {"(Rex's)", "rex's"}, {"---", std::nullopt},  {"", std::nullopt}, {"Hello,", "hello"},
      {"ÉCOLE!", "école"},  {"'tis", "'tis"},       {"42.", "42"},      {"\xff" "ab\xff", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_word(c.in), c.out) << c.in;
}

TEST(MasWords, TokenizeKeepsWrittenFormAndLowerCase) {
  EXPECT_EQ(tokenize_words("Hello,  world!"),
            (std::vector<WordToken>{{"Hello", "hello"}, {"world", "world"}}));
  EXPECT_TRUE(tokenize_words("... !!! --").empty());
  EXPECT_EQ(tokenize_words("a\u00A0B"), (std::vector<WordToken>{{"a", "a"}, {"B", "b"}}));
}

TEST(MasWords, SignificantWordsSkipStopWords) {
  // The limit of 2 is reached at "dog", so "Rex" is not returned.
  EXPECT_EQ(next_significant_words("What is the name of my DOG, Rex?", 2),
            (std::vector<std::string>{"name", "dog"}));
  EXPECT_EQ(next_significant_words("tell me who", 3), std::vector<std::string>{});
  EXPECT_TRUE(next_significant_words("dog", 0).empty());
}

TEST(MasWords, CollapseWhitespace) {
  EXPECT_EQ(collapse_whitespace("  a \t b\n\nc  "), "a b c");
  EXPECT_EQ(collapse_whitespace(" \u3000 "), "");
}

TEST(MasWords, RelationNoun) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // "friends's" loses the possessive first, then the plural s.
  const Case cases[] = {
      {"cats", "cat"},       {"friends's", "friend"}, {"Dog", "dog"},        {"dog's", "dog"},
      {"sister", std::nullopt}, {"boss", std::nullopt}, {"s", std::nullopt}, {"WIFE", "wife"},
      {"teammates", "teammate"},
  };
  for (const Case& c : cases) EXPECT_EQ(relation_noun(c.in), c.out) << c.in;
}

TEST(MasWords, NameWord) {
  EXPECT_TRUE(is_name_word("Rex"));
  EXPECT_FALSE(is_name_word("R"));
  EXPECT_FALSE(is_name_word("her"));
  EXPECT_FALSE(is_name_word("Someone"));
  EXPECT_FALSE(is_name_word("--"));
}

TEST(MasWords, NameAfterMarker) {
  // Index 1 is the relation word: "my" is 0, "dog" is 1.
  auto at = [](const char* text, size_t i) { return name_after_marker(tokenize_words(text), i); };
  EXPECT_EQ(at("my dog named Rex", 1), "Rex");
  EXPECT_EQ(at("my cat named her", 1), std::nullopt);
  EXPECT_EQ(at("my dog's name is Rex", 1), "Rex");
  EXPECT_EQ(at("my dog's name was Rex", 1), std::nullopt);
  EXPECT_EQ(at("my wife called Anna.", 1), "Anna");
  EXPECT_EQ(at("my dog named", 1), std::nullopt);
  EXPECT_EQ(at("my dog", 1), std::nullopt);
  // An index past the two tokens must give no name.
  EXPECT_EQ(at("my dog", 7), std::nullopt);
}

TEST(MasWords, NamedRelationInText) {
  EXPECT_EQ(named_relation_in_text("My dog named Rex likes walks", "DOG"), "Rex");
  // The first "dog" has no marker after it, so the search must go on to the second.
  EXPECT_EQ(named_relation_in_text("my dog barks; our dog called Bo", "dog"), "Bo");
  EXPECT_EQ(named_relation_in_text("my cat named Tom", "dog"), std::nullopt);
}

}  // namespace
}  // namespace brain_core
