/*
 * Checks the small functions that prepare a store's input: adding scope tags, finding and removing
 * tags by prefix, reading optional keys from a JSON context, picking keywords, and deciding which
 * categories replace older facts. Each test feeds literal values to one group of functions. No
 * engine is opened and the tests share no state.
 */
#include "mas/state/store_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brain_core {
namespace {

using Tags = std::vector<std::string>;

TEST(MasStoreInput, ScopeTagsAppendOnlyMissingOnes) {
  Tags tags{"user:alice"};
  add_scope_tags(tags, "alice", "work", std::nullopt);
  EXPECT_EQ(tags, (Tags{"user:alice", "category:work"}));
  Tags none{"x"};
  add_scope_tags(none, std::nullopt, std::nullopt, "s1");
  EXPECT_EQ(none, (Tags{"x", "session:s1"}));
  // The tag comparison is case-sensitive: user:Alice does not count as the tag of alice, so a
  // second one is appended.
  Tags exact{"user:Alice"};
  add_scope_tags(exact, "alice", std::nullopt, std::nullopt);
  EXPECT_EQ(exact, (Tags{"user:Alice", "user:alice"}));
}

TEST(MasStoreInput, PiiTag) {
  EXPECT_TRUE(has_pii_tag({"a", "pii"}));
  EXPECT_TRUE(has_pii_tag({"pii:email"}));
  EXPECT_TRUE(has_pii_tag({"pii:"}));
  // A match is the whole tag pii or the prefix with its colon, in lower case, so piix and xpii:
  // both miss.
  EXPECT_FALSE(has_pii_tag({"PII", "piix", "pi", "xpii:"}));
  EXPECT_FALSE(has_pii_tag({}));
}

TEST(MasStoreInput, RemoveProfileTags) {
  Tags tags{"profile:", "a", "profile:name", "profil:x", "b"};
  remove_profile_tags(tags);
  EXPECT_EQ(tags, (Tags{"a", "profil:x", "b"}));
}

TEST(MasStoreInput, ContextKeys) {
  struct Case {
    std::optional<std::string> context;
    bool infer;
    std::optional<std::string> provider;
  };
  // Only a JSON boolean false turns inference off; a missing, unparsable or non-object context and
  // the string "false" leave it on. A provider that is no string reads as none.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {"not json", true, std::nullopt},
      {"[1]", true, std::nullopt},
      {R"({"infer_emotion": false})", false, std::nullopt},
      {R"({"infer_emotion": "false"})", true, std::nullopt},
      {R"({"infer_emotion": true, "embedding_provider": "local"})", true, "local"},
      {R"({"embedding_provider": 3})", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(context_infer_emotion(c.context), c.infer) << c.context.value_or("<none>");
    EXPECT_EQ(context_embedding_provider(c.context), c.provider) << c.context.value_or("<none>");
  }
}

TEST(MasStoreInput, StoreKeywords) {
  std::set<std::string> kw;
  // Words are lower-cased and stripped of punctuation, and the set folds both spellings of address
  // into one.
  extract_store_keywords("My HOME address, and the (address) lives in Paris! ab", kw);
  EXPECT_EQ(kw, (std::set<std::string>{"address", "home", "paris"}));
}

TEST(MasStoreInput, SupersedingCategories) {
  for (const char* yes : {"work", "profile", "profile/x", "personal/location", "personal/relationship"}) {
    EXPECT_TRUE(supersedes_older_facts(yes)) << yes;
  }
  for (const char* no : {"Personal/Location", "works", "profiles", "location", "", "personal/locations"}) {
    EXPECT_FALSE(supersedes_older_facts(no)) << no;
  }
  EXPECT_EQ(supersede_keyword_overlap("personal/location"), 1u);
  EXPECT_EQ(supersede_keyword_overlap("profile"), 1u);
  EXPECT_EQ(supersede_keyword_overlap("profile/name"), 2u);
  EXPECT_EQ(supersede_keyword_overlap("work"), 2u);
}

TEST(MasStoreInput, ClampedOverrides) {
  EXPECT_EQ(clamp_unit(1.7f, 0, 1), 1.0f);
  EXPECT_EQ(clamp_unit(-3, -1, 1), -1.0f);
  EXPECT_EQ(clamp_unit(-0.2f, 0, 1), 0.0f);
  // NaN compares false with both bounds, so comparisons alone could let it through; the lower
  // bound is expected instead.
  EXPECT_EQ(clamp_unit(std::nanf(""), 0, 1), 0.0f);
}

}  // namespace
}  // namespace brain_core
