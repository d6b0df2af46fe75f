// Tests of the curiosity engine: word normalisation, gaps, questions and the JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "persona/curiosity.hpp"

using namespace brain_core;

namespace {

// The exact text of a fresh engine. The reader tests below also cut and replace fragments of it,
// so a change of field order, spacing or number format here must be carried into those fragments.
// The stop words are not part of it.
const char* kNewEngineJson =
    "{\"curiosity_level\":0.8,\"knowledge_gaps\":[],\"recently_learned\":[],\"learning_satisfaction\":0.5,"
    "\"question_history\":[],\"exploration_topics\":[],\"concept_confidence\":{},\"learning_rate\":0.3,"
    "\"novelty_threshold\":0.5}";

}  // namespace

TEST(CuriosityTest, NewEngineHasItsExactTextAndTheDefaultStopWords) {
  const CuriosityEngine e = curiosity_engine_new();
  EXPECT_EQ(curiosity_engine_to_json(e), kNewEngineJson);
  EXPECT_EQ(e.stop_words.size(), 123u);
  for (const char* w : {"a", "about", "how", "i", "why", "yourselves", "whom", "further", "against"}) {
    EXPECT_TRUE(e.stop_words.contains(w)) << w;
  }
  // Neither the empty text nor a contraction is in the list, though normalising keeps the
  // apostrophe in "it's".
  EXPECT_FALSE(e.stop_words.contains(""));
  EXPECT_FALSE(e.stop_words.contains("it's"));
  EXPECT_EQ(default_stop_words(), e.stop_words);
}

TEST(CuriosityTest, NormalizeKeepsLettersDigitsAndApostrophesLowerCased) {
  struct Case {
    const char* word;
    std::optional<std::string> normalized;
  } cases[] = {
      {"Don't!", "don't"},
      {"(Hello)", "hello"},
      {"--", std::nullopt},
      {"", std::nullopt},
      {"cats,dogs", "catsdogs"},
      {"well-known", "wellknown"},
      {"it's", "it's"},
      {"AI", "ai"},
      {"snake_case", "snakecase"},
      {"ΟΔΟΣ", "οδος"},            // the final capital sigma becomes the final small sigma
      {"ΣΑΣ.", "σας"},
      {"Ⅻ", "ⅻ"},                  // letter numbers are kept and lower-cased
      {"½", "½"},                  // other numbers are kept
      {"١٢٣", "١٢٣"},              // non-ASCII decimal digits are kept
      {"İstanbul", "i̇stanbul"},     // full mapping: dotted capital I becomes i and a combining dot
      {"ＡＢＣ", "ａｂｃ"},
      {"😀", std::nullopt},
      {"a\xffz", "az"},
  };
  // Characters that are not kept vanish without splitting the word, so "cats,dogs" becomes one
  // word. If nothing remains, the result is nullopt and not an empty text.
  for (const auto& c : cases) EXPECT_EQ(curiosity_normalize_word(c.word), c.normalized) << c.word;
}

TEST(CuriosityTest, GenerateQuestionUsesTheWholePhrase) {
  EXPECT_EQ(generate_question("quantum_physics"), "What is quantum physics?");
  // Underscores turn into spaces, and a leading "how_" or "why_" picks another template that still
  // repeats the whole phrase, hence the doubled "how". The bare word "how" and the capitalised
  // "How_come" do not match and get the plain "What is".
  EXPECT_EQ(generate_question("how_it_works"), "How does how it works work?");
  EXPECT_EQ(generate_question("why_not"), "Why is why not important?");
  EXPECT_EQ(generate_question(""), "What is ?");
  EXPECT_EQ(generate_question("how"), "What is how?");
  EXPECT_EQ(generate_question("How_come"), "What is How come?");
}

TEST(CuriosityTest, AdjacentWordsBecomeGapsAndQuestions) {
  CuriosityEngine e = curiosity_engine_new();
  process_text(e, "Quantum physics fascinates me");
  // "me" is dropped, and the three words left form two overlapping pairs. The gaps are an
  // unordered set, while the questions keep the order of the text.
  EXPECT_EQ(e.knowledge_gaps, (std::unordered_set<std::string>{"quantum_physics", "physics_fascinates"}));
  EXPECT_EQ(e.question_history, (std::vector<std::string>{"What is quantum physics?", "What is physics fascinates?"}));

  CuriosityEngine g = curiosity_engine_new();
  // A lone word has no neighbour to pair with, so it becomes the gap itself.
  process_text(g, "Gravity!");
  EXPECT_EQ(g.knowledge_gaps, (std::unordered_set<std::string>{"gravity"}));
  EXPECT_EQ(g.question_history, (std::vector<std::string>{"What is gravity?"}));
  const CuriosityEngine after_first = g;
  // The gap is known by now, so the same text again adds neither a gap nor a question.
  process_text(g, "Gravity!");
  EXPECT_EQ(g, after_first);
}

TEST(CuriosityTest, WordsSplitAtUnicodeWhiteSpaceAndShortOrStopWordsDrop) {
  CuriosityEngine e = curiosity_engine_new();
  process_text(e, "  dark\u00A0matter\u3000AI  is\tweird\n");
  // Pairs are formed after the dropping: "AI" is too short and "is" is a stop word, so "matter"
  // and "weird" become neighbours.
  EXPECT_EQ(e.question_history, (std::vector<std::string>{"What is dark matter?", "What is matter weird?"}));

  CuriosityEngine cjk = curiosity_engine_new();
  // With no white space between them, the two characters are one word and give one question.
  process_text(cjk, "你好");
  EXPECT_EQ(cjk.question_history, (std::vector<std::string>{"What is 你好?"}));
  CuriosityEngine one = curiosity_engine_new();
  process_text(one, "猫");  // one character of three UTF-8 bytes is long enough
  EXPECT_EQ(one.question_history, (std::vector<std::string>{"What is 猫?"}));

  CuriosityEngine bad = curiosity_engine_new();
  // The second word has nothing left once its bad byte is dropped, so "gravity" stands alone and
  // is asked about as a single word.
  process_text(bad, "grav\xffity \xc3");  // ill-formed bytes count as U+FFFD, which is dropped
  EXPECT_EQ(bad.question_history, (std::vector<std::string>{"What is gravity?"}));
}

TEST(CuriosityTest, TextsWithoutWordsChangeNothingNotEvenTheHistoryCut) {
  CuriosityEngine e = curiosity_engine_new();
  // Set above the limit by hand, to show that the cut happens only when a text yields words.
  for (int i = 0; i < 600; ++i) e.question_history.push_back("q" + std::to_string(i));
  const CuriosityEngine before = e;
  for (const char* text : {"the and of", "ok", "", "   ", "!! ?? AI me"}) {
    process_text(e, text);
    EXPECT_EQ(e, before) << text;
  }
  process_text(e, "nebula");
  ASSERT_EQ(e.question_history.size(), 500u);
  // 600 old questions and the new one make 601; keeping the newest 500 drops q0 to q100.
  EXPECT_EQ(e.question_history.front(), "q101");
  EXPECT_EQ(e.question_history.back(), "What is nebula?");
}

TEST(CuriosityTest, ConfidenceBelowPointThreeMakesAGap) {
  // The comparison is strict: exactly 0.3 is no gap. Only the first entry spells out std::pair,
  // and the others take its type.
  for (auto [confidence, gap] : {std::pair{0.5f, false}, {0.29f, true}, {0.3f, false}}) {
    CuriosityEngine e = curiosity_engine_new();
    e.concept_confidence["gravity"] = confidence;
    process_text(e, "gravity");
    EXPECT_EQ(e.knowledge_gaps.contains("gravity"), gap) << confidence;
    EXPECT_EQ(e.question_history.size(), gap ? 1u : 0u) << confidence;
  }
}

TEST(CuriosityTest, FullGapSetAndKnownGapsAddNoQuestions) {
  CuriosityEngine e = curiosity_engine_new();
  // The set holds at most 100 gaps as far as process_text fills it. Once it is full, a new word is
  // not recorded and its question is not asked either.
  for (int i = 0; i < 100; ++i) e.knowledge_gaps.insert("gap" + std::to_string(i));
  process_text(e, "supernova");
  EXPECT_EQ(e.knowledge_gaps.size(), 100u);
  EXPECT_TRUE(e.question_history.empty());

  CuriosityEngine k = curiosity_engine_new();
  k.knowledge_gaps.insert("gravity");
  process_text(k, "gravity");
  EXPECT_TRUE(k.question_history.empty());

  CuriosityEngine d = curiosity_engine_new();
  // Gaps and questions are checked for repeats separately, so the gap goes in although the
  // question is left out.
  d.question_history = {"What is gravity?"};
  process_text(d, "gravity");  // a new gap whose question is already asked
  EXPECT_TRUE(d.knowledge_gaps.contains("gravity"));
  EXPECT_EQ(d.question_history.size(), 1u);
}

TEST(CuriosityTest, JsonRoundTripsAndWritesCollectionsInKeyOrder) {
  CuriosityEngine e = curiosity_engine_new();
  process_text(e, "zebra stripes baffle scientists");
  e.recently_learned = {"b", "a"};
  e.exploration_topics = {"space"};
  // A quarter is exact in binary and survives the trip unchanged; the whole number is written as
  // 1.0, with its fraction.
  e.concept_confidence = {{"zeta", 0.25f}, {"alpha", 1.0f}};
  // Written as 1e-7, the shortest text that reads back as this float; widened to double it would
  // show more digits.
  e.learning_rate = 1e-7f;
  const std::string text = curiosity_engine_to_json(e);
  // The gaps come out sorted by key, not in the order of the text or of the hash table, so equal
  // engines give equal text.
  EXPECT_NE(text.find("\"knowledge_gaps\":[\"baffle_scientists\",\"stripes_baffle\",\"zebra_stripes\"]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"concept_confidence\":{\"alpha\":1.0,\"zeta\":0.25},\"learning_rate\":1e-7,"),
            std::string::npos)
      << text;
  auto back = curiosity_engine_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, e);
}

TEST(CuriosityTest, JsonReaderRules) {
  std::string without_novelty = kNewEngineJson;
  // 24 is the length of the removed fragment with its leading comma, so what stays is still
  // well-formed JSON.
  without_novelty.replace(without_novelty.find(",\"novelty_threshold\":0.5"), 24, "");
  auto missing = curiosity_engine_from_json(without_novelty);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "curiosity: missing field `novelty_threshold`");

  std::string with_stop_words = kNewEngineJson;
  // Goes in just before the closing brace. The reader accepts the extra field but ignores it, and
  // the engine gets the default stop words.
  with_stop_words.insert(with_stop_words.size() - 1, ",\"stop_words\":[\"zzz\"]");
  auto stop = curiosity_engine_from_json(with_stop_words);
  ASSERT_TRUE(stop.ok()) << stop.error();
  EXPECT_EQ(stop->stop_words, default_stop_words());

  // The array form lists the nine fields by position, in the order of the object form. A repeated
  // gap collapses in the set, and for a repeated key in the confidence map the last value wins,
  // unlike a repeated field of the object, which is refused below.
  auto arr = curiosity_engine_from_json(
      "[1,[\"g\",\"g\",\"h\"],[],0,[\"q\"],[],{\"c\":0.1,\"c\":0.9},0.3,0.5]");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->knowledge_gaps.size(), 2u);
  EXPECT_EQ(arr->concept_confidence.at("c"), 0.9f);
  EXPECT_EQ(arr->stop_words.size(), 123u);

  // Nothing is bounded on reading.
  JsonWriter w;
  CuriosityEngine big = curiosity_engine_new();
  // Both exceed what process_text would leave, 100 gaps and 500 questions, and both come back in
  // full.
  for (int i = 0; i < 150; ++i) big.knowledge_gaps.insert("g" + std::to_string(i));
  for (int i = 0; i < 700; ++i) big.question_history.push_back("q" + std::to_string(i));
  auto big_back = curiosity_engine_from_json(curiosity_engine_to_json(big));
  ASSERT_TRUE(big_back.ok()) << big_back.error();
  EXPECT_EQ(big_back->knowledge_gaps.size(), 150u);
  EXPECT_EQ(big_back->question_history.size(), 700u);

  struct Case {
    std::string from, to;
    const char* error;
  } cases[] = {
      {"\"knowledge_gaps\":[]", "\"knowledge_gaps\":[1]", "curiosity.knowledge_gaps[0]: expected a string, found 1"},
      {"\"knowledge_gaps\":[]", "\"knowledge_gaps\":{}", "curiosity.knowledge_gaps: expected an array, found an object"},
      {"\"concept_confidence\":{}", "\"concept_confidence\":{\"x\":null}",
       "curiosity.concept_confidence.x: expected a number, found null"},
      {"\"curiosity_level\":0.8", "\"curiosity_level\":null", "curiosity.curiosity_level: expected a number, found null"},
      {"\"learning_rate\":0.3", "\"learning_rate\":0.3,\"learning_rate\":0.3", "curiosity: duplicate field `learning_rate`"},
      {"\"question_history\":[]", "\"question_history\":\"q\"",
       "curiosity.question_history: expected an array, found a string"},
  };
  // A case breaks one spot of a valid text, and the error has to name the path to that spot. The
  // fragment must occur in the base text, or replace throws.
  for (const auto& c : cases) {
    std::string text = kNewEngineJson;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto r = curiosity_engine_from_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), c.error);
  }
  // Eight values: the ninth, novelty_threshold, is missing, and the array form has no default for
  // it.
  EXPECT_FALSE(curiosity_engine_from_json("[1,[],[],0,[],[],{},0.3]").ok());
  EXPECT_FALSE(curiosity_engine_from_json(std::string(kNewEngineJson) + "]").ok());
  EXPECT_FALSE(curiosity_engine_from_json(std::string(kNewEngineJson).substr(0, 50)).ok());

  CuriosityEngine nan = curiosity_engine_new();
  // JSON has no NaN, so it is written as null, which the reader refuses for a number. An engine in
  // this state can be written but not read back.
  nan.learning_satisfaction = std::nanf("");
  const std::string nan_text = curiosity_engine_to_json(nan);
  EXPECT_NE(nan_text.find("\"learning_satisfaction\":null"), std::string::npos);
  EXPECT_FALSE(curiosity_engine_from_json(nan_text).ok());
}
