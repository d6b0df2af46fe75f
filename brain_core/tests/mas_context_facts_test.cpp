/*
 * Checks the scoring, ordering and text shaping that turn recalled memories into fact lines. Query
 * text is reduced to keywords, which feed the overlap, tag and fact scores; those scores order the
 * memories and decide which are kept, and the chosen texts are shortened and joined behind the
 * entity's name and kind. The tests call plain functions on hits built by hand and pass the time
 * as an argument, so no engine or clock is involved and the expected numbers can be worked out on
 * paper.
 */
#include "mas/context/context_facts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace brain_core {
namespace {

// Hits that keep the default id byte share one id; tests where the id breaks a tie pass their own.
RecallHit hit(std::string text, float score = 0.5f, float importance = 0.0f, int64_t updated_at = kNow,
              uint8_t last_id_byte = 1) {
  RecallHit h;
  h.content = Bytes(text.begin(), text.end());
  h.score = score;
  h.record.importance = importance;
  h.record.created_at = updated_at;
  h.record.updated_at = updated_at;
  h.id.bytes[15] = last_id_byte;
  return h;
}

// Keeps the order of the hits, so a comparison checks the ranking as well as the selection.
std::vector<std::string> texts(const std::vector<RecallHit>& hits) {
  std::vector<std::string> out;
  for (const RecallHit& h : hits) out.emplace_back(h.content.begin(), h.content.end());
  return out;
}

// Common words and very short ones are dropped, and punctuation is trimmed at the ends only, so
// "dog's" stays a keyword apart from "dog". Words are not reduced to a stem: "lives" stays
// "lives".
TEST(MasContextFacts, QueryKeywords) {
  struct Case {
    const char* text;
    KeywordSet keywords;
  };
  const Case cases[] = {
      {"Where does my dog live?", {"where", "dog", "live"}},
      {"tell me what it is", {}},
      {"Dog dog DOG's", {"dog", "dog's"}},
      {"the and are for how who does from like tell what with", {}},
      {"(Rex) lives in Berlin!", {"rex", "lives", "berlin"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_query_keywords(c.text), c.keywords) << c.text;
}

TEST(MasContextFacts, KeywordOverlapAndSeparators) {
  // Leaves three keywords: where, dog and live. "My dog Rex" shares one of them, hence 1/3; the
  // divisor is the size of the query's set, not of the text's.
  const KeywordSet q = extract_query_keywords("where does my dog live");
  EXPECT_FLOAT_EQ(keyword_overlap("My dog Rex", q), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(keyword_overlap("Where does the dog live?", q), 1.0f);
  EXPECT_FLOAT_EQ(keyword_overlap("nothing shared", q), 0.0f);
  // An empty keyword set gives 0 instead of a division by zero.
  EXPECT_FLOAT_EQ(keyword_overlap("dog", {}), 0.0f);
  EXPECT_EQ(replace_path_separators("a/b:c>d|e-f"), "a b c d e-f");
}

TEST(MasContextFacts, Markers) {
  struct Case {
    const char* text;
    bool recency;
    bool preference;
  };
  const Case cases[] = {
      {"where do I live now", true, false}, {"Now where", false, false},
      {"I moved today", true, false},       {"Today I moved", false, false},
      {"What is my CURRENT job", true, false}, {"what does she like", false, true},
      {"Like it", false, false},            {"my favourite food right now", true, true},
      {"acknowledge", false, false},        {"I prefer tea", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_recency_marker(c.text), c.recency) << c.text;
    EXPECT_EQ(has_preference_marker(c.text), c.preference) << c.text;
  }
}

// Query and content are passed already lower-cased. A bonus needs both sides to agree: a location
// category adds 0.2 only if the query asks where, and "deadline" adds 0.2 only if it is in both
// texts. Bonuses add up, so the last case is 0.2 for the place plus 0.15 for the preference.
TEST(MasContextFacts, IntentBonus) {
  struct Case {
    const char* ql;
    std::optional<std::string> category;
    const char* cl;
    float bonus;
  };
  const Case cases[] = {
      {"where is the office", "personal/location", "the deadline is friday", 0.2f},
      {"what do you know", "personal/location", "i live in rome", 0.0f},
      {"what do i prefer", "personal/preference", "tea", 0.15f},
      {"what do i prefer", "Personal/Preference", "tea", 0.0f},  // the category as stored, not lower-cased
      {"when is the deadline", std::nullopt, "deadline friday", 0.2f},
      {"where is the deadline", "location/preference", "deadline", 0.2f + 0.0f + 0.2f},
      {"where do i want to live", "location/preference", "x", 0.35f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(intent_bonus(c.ql, c.category, c.cl), c.bonus) << c.ql;
}

// Shared keywords and a tag kind found inside the query both count, and the total stops at 0.35.
// "ski" is no keyword of "skiing trips", yet it scores because it is a substring of the query.
TEST(MasContextFacts, TagMatchScore) {
  struct Case {
    const char* query;
    std::vector<std::string> tags;
    float score;
  };
  const Case cases[] = {
      {"jazz", {"topic:jazz/concerts"}, 0.3f},
      {"jazz blues", {"jazz/blues"}, 0.35f},  // 0.45 capped
      {"skiing trips", {"hobby:ski"}, 0.25f},  // the kind "ski" occurs in the query
      {"alice", {"user:alice"}, 0.3f},          // keyword shared; the user prefix has no kind
      {"what", {"topic:jazz"}, 0.0f},           // no keywords
      {"jazz", {}, 0.0f},
      {"rock jazz", {"rock", "jazz/rock"}, 0.35f},
  };
  for (const Case& c : cases) {
    const std::string ql(c.query);
    EXPECT_FLOAT_EQ(tag_match_score(extract_query_keywords(c.query), ql, c.tags), c.score) << c.query;
  }
}

TEST(MasContextFacts, FactScoreWithAndWithoutRecency) {
  const KeywordSet q = extract_query_keywords("dog beach");
  RecallHit h = hit("my dog", 0.5f, 0.4f, kNow);
  // 0.5 x 0.1 + 0.4 x 0.25 + 0.5 x 0.65
  EXPECT_FLOAT_EQ(fact_score(h, q, false, kNow), 0.475f);
  // With recency the score becomes three quarters of the plain one plus up to 0.25 for age:
  // 0.35625 + 0.25 when new, 0.35625 + 0.125 after one day.
  EXPECT_FLOAT_EQ(fact_score(h, q, true, kNow), 0.75f * 0.475f + 0.25f);
  EXPECT_FLOAT_EQ(fact_score(h, q, true, kNow + kMicrosPerDay), 0.75f * 0.475f + 0.125f);
  EXPECT_FLOAT_EQ(fact_score(h, q, true, kNow - kMicrosPerDay), 0.75f * 0.475f + 0.25f);  // future: age 0
  h.record.created_at = h.record.updated_at = 0;
  EXPECT_FLOAT_EQ(fact_score(h, q, true, kNow), 0.75f * 0.475f);  // no time: no recency
  // The sum would be 0.05 + 0.1 + 1.3 = 1.45, so this checks the upper limit of 1.
  h.score = 2.0f;
  EXPECT_FLOAT_EQ(fact_score(h, q, false, kNow), 1.0f);
}

// Higher scores come first, then the newer time, then the smaller id: "b" leads at time 20, and
// "c" precedes "a" because 2 is below 3. The NaN score must sort last even with the newest time,
// since NaN compares false with everything and would otherwise break the ordering that sorting
// relies on.
TEST(MasContextFacts, MemoryOrderTiesAndNaN) {
  std::vector<RecallHit> hits = {hit("a", 0.5f, 0, 10, 3), hit("b", 0.5f, 0, 20, 9), hit("c", 0.5f, 0, 10, 2),
                                 hit("d", std::nanf(""), 0, 99, 1), hit("e", 0.9f, 0, 1, 7)};
  sort_in_memory_order(hits, {}, false, kNow);
  EXPECT_EQ(texts(hits), (std::vector<std::string>{"e", "b", "c", "a", "d"}));
}

TEST(MasContextFacts, GroupScoreWithPreference) {
  ContextEntityGroup g{"tea", "tea", {hit("tea", 0.2f), hit("green tea", 0.6f)}, std::nullopt};
  // The group takes its best memory, here the second one, and neither a sum nor a mean: 0.6 x 0.65
  // = 0.39.
  const float base = 0.6f * 0.65f;
  EXPECT_FLOAT_EQ(group_score(g, {}, false, false, kNow), base);
  EXPECT_FLOAT_EQ(group_score(g, {}, false, true, kNow), base);  // not about a preference
  // Set on the weaker memory, so the bonus does not depend on the best one being the preference.
  g.memories[0].record.category = "personal/preference";
  EXPECT_FLOAT_EQ(group_score(g, {}, false, true, kNow), base + 0.25f);
  // Cleared so that the kind alone has to earn the bonus in the next check.
  g.memories[0].record.category.reset();
  g.kind = "drink_preference";
  EXPECT_FLOAT_EQ(group_score(g, {}, false, true, kNow), base + 0.25f);
  EXPECT_FLOAT_EQ(group_score(ContextEntityGroup{}, {}, false, true, kNow), 0.0f);
}

// With recency on, memories that answer the same question share a slot and only the newest stays.
// Rome still scores higher, at least 0.75 x 0.52 = 0.39 against 0.24375 + 0.125 = 0.36875 for
// Oslo, so it is the slot rule and not the ranking that removes it.
TEST(MasContextFacts, SelectFactMemoriesKeepsNewestPerSlot) {
  const std::vector<RecallHit> hits = {hit("I moved to Rome", 0.8f, 0, kNow - 10 * kMicrosPerDay, 1),
                                       hit("I moved to Oslo", 0.5f, 0, kNow - kMicrosPerDay, 2),
                                       hit("I like tea", 0.1f, 0, kNow - 5 * kMicrosPerDay, 3)};
  EXPECT_EQ(texts(select_fact_memories(hits, {}, true, 3, kNow)), (std::vector<std::string>{"I moved to Oslo", "I like tea"}));
  // Without recency there are no slots, so both moves are kept in score order.
  EXPECT_EQ(texts(select_fact_memories(hits, {}, false, 2, kNow)),
            (std::vector<std::string>{"I moved to Rome", "I moved to Oslo"}));
  // A limit of 0 still returns one memory.
  EXPECT_EQ(texts(select_fact_memories(hits, {}, false, 0, kNow)), (std::vector<std::string>{"I moved to Rome"}));

  // A location category is a slot of its own; deadline and role phrases too.
  std::vector<RecallHit> slotted = {hit("Berlin", 0.9f, 0, 5, 1), hit("Paris", 0.8f, 0, 6, 2),
                                    hit("the deadline is May", 0.7f, 0, 1, 3), hit("she works at Acme", 0.6f, 0, 1, 4)};
  // The two city texts share no phrase; only this category puts them in one slot, where Paris wins
  // with time 6 over 5.
  slotted[0].record.category = slotted[1].record.category = "personal/location";
  EXPECT_EQ(texts(select_fact_memories(slotted, {}, true, 3, kNow)),
            (std::vector<std::string>{"Paris", "the deadline is May", "she works at Acme"}));
}

TEST(MasContextFacts, TruncateText) {
  struct Case {
    const char* text;
    size_t limit;
    const char* out;
  };
  // Limits count bytes, and the dots use three of them: at 5, "abcdef" keeps two letters. Up to a
  // limit of 3 the text is cut without dots. A character is never split, so the three-byte sign
  // with a limit of 5 does not fit in the two bytes left and the result is empty. Its literal is
  // written in two pieces because "abc" would otherwise be read as more hex digits.
  const Case cases[] = {
      {"abcdef", 5, "ab..."},       {"abcdef", 3, "abc"},          {"abcdef", 0, ""},
      {"abcdef", 6, "abcdef"},      {"abcdef", 4, "a..."},         {"\xe2\x82\xac" "abc", 5, ""},
      {"h\xc3\xa9llo world", 6, "h\xc3\xa9..."}, {"ab cdef", 6, "ab..."}, {"abc", 1, "a"},
      {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_text(c.text, c.limit), c.out) << c.text << " " << c.limit;
}

// Only the first sentence is kept, without its end mark, unless it is as short as "Hi", when the
// whole text stays. Runs of white space become one space before the limit applies: 12 bytes leave
// nine for "My sister" and three for the dots.
TEST(MasContextFacts, CompactFactText) {
  EXPECT_EQ(compact_fact_text("Hi. My sister Anna lives in Rome.", 200), "Hi. My sister Anna lives in Rome.");
  EXPECT_EQ(compact_fact_text("My sister  Anna lives in Rome! She\tlikes cats.", 200), "My sister Anna lives in Rome");
  EXPECT_EQ(compact_fact_text("My sister Anna lives in Rome! She likes cats.", 12), "My sister...");
  EXPECT_EQ(compact_fact_text(" \n ", 50), "");
}

// A blank memory is skipped and leaves no stray separator, and underscores in the kind are shown
// as spaces.
TEST(MasContextFacts, RenderFactLine) {
  ContextEntityGroup g{"rex_golden_retriever", "Rex", {hit("Rex is a golden retriever.", 0.9f), hit("  ", 0.5f, 0, 1, 2)},
                       std::string("golden_retriever")};
  EXPECT_EQ(render_fact_line(g, {}, 2, false, 72, kNow), "Rex (golden retriever): Rex is a golden retriever");
  g.memories.push_back(hit("Rex loves the beach", 0.95f, 0, 1, 3));
  EXPECT_EQ(render_fact_line(g, {}, 3, false, 72, kNow),
            "Rex (golden retriever): Rex loves the beach; Rex is a golden retriever");
  // The limit of 10 covers the fact's text alone: seven letters and three dots, with the name and
  // kind in front not counted.
  EXPECT_EQ(render_fact_line(g, {}, 1, false, 10, kNow), "Rex (golden retriever): Rex lov...");
  // With neither a kind nor a usable text the line is the bare name, without a colon.
  g.kind.reset();
  g.memories = {hit(" ", 0.5f)};
  EXPECT_EQ(render_fact_line(g, {}, 1, false, 72, kNow), "Rex");
}

// The last usable part of the path wins, in lower case. A part without letters is skipped, so
// "x/--/" gives "x", but a common word as the leaf ends the search: "work/the" gives nothing
// rather than "work".
TEST(MasContextFacts, CategoryLeafAndTagKind) {
  EXPECT_EQ(category_leaf_name("personal/location"), "location");
  EXPECT_EQ(category_leaf_name("work > Projects"), "projects");
  EXPECT_EQ(category_leaf_name("work/the"), std::nullopt);
  EXPECT_EQ(category_leaf_name("x/--/"), "x");
  EXPECT_EQ(category_leaf_name(""), std::nullopt);

  struct Case {
    const char* tag;
    std::optional<std::string> kind;
  };
  // Prefixes that say who or where, such as user or session, name no kind, with or without a
  // value. For other tags the last part counts, and an empty value falls back to the prefix, as in
  // "Topic:".
  const Case cases[] = {
      {"topic:jazz/concerts", "concerts"}, {"user:alice", std::nullopt}, {"person:bob", std::nullopt},
      {"pii", "pii"},                      {"user", std::nullopt},        {"session", std::nullopt},
      {"session:s1", std::nullopt},        {"category:work", std::nullopt}, {"NS:x", std::nullopt},
      {"Topic:", "topic"},                 {"Pet:Dog", "dog"},            {"a:b:c", "c"},
  };
  for (const Case& c : cases) EXPECT_EQ(tag_kind_name(c.tag), c.kind) << c.tag;
}

}  // namespace
}  // namespace brain_core
