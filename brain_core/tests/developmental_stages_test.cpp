// Tests of the developmental stages: the stage table, the text form and the JSON forms.
#include <gtest/gtest.h>

#include <limits>

#include "persona/developmental_stages.hpp"

using namespace brain_core;

namespace {

// Checks how an age in days selects a row of the stage table, what each row holds, and how rows
// and single stages are written to and read from JSON. This text anchors the record tests: it is
// the exact output expected for the initial row, and the malformed records are made by cutting or
// replacing parts of it. Member order, spacing and number format therefore all matter here.
// Writing always gives the object form, while reading also takes arrays, so the tests compare
// values and written text separately.
constexpr const char* kInfantJson =
    "{\"current_stage\":{\"Infant\":{\"days\":0}},"
    "\"capabilities\":{\"can_use_language\":false,\"can_reason_causally\":false,\"can_abstract_think\":false,"
    "\"can_empathize\":false,\"can_create\":false,\"can_teach\":false},"
    "\"learning_parameters\":{\"learning_rate\":0.9,\"curiosity_level\":0.9,\"consolidation_frequency_secs\":30,"
    "\"memory_promotion_threshold\":0.7},"
    "\"language_level\":{\"max_sentence_length\":1,\"vocabulary_size\":10,\"can_use_metaphors\":false,"
    "\"can_debate\":false},"
    "\"reasoning_depth\":{\"can_do_if_then\":false,\"can_do_causal_chains\":false,\"can_do_logical_deduction\":false,"
    "\"can_do_probabilistic_reasoning\":false}}";

}  // namespace

TEST(DevelopmentalStages, StageForAgeFollowsTheThresholds) {
  // The ages come in pairs, the first and last day of a stage, so a threshold moved by one day
  // fails: 7 is still Infant and 8 is already Toddler. Adult has no upper end and is tried at the
  // largest uint32_t.
  struct Case {
    uint32_t age;
    StageVariant stage;
  } cases[] = {
      {0, StageVariant::kInfant},       {7, StageVariant::kInfant},
      {8, StageVariant::kToddler},      {30, StageVariant::kToddler},
      {31, StageVariant::kChild},       {90, StageVariant::kChild},
      {91, StageVariant::kAdolescent},  {365, StageVariant::kAdolescent},
      {366, StageVariant::kAdult},      {std::numeric_limits<uint32_t>::max(), StageVariant::kAdult},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(developmental_stage_for_age(c.age), c.stage) << c.age;
    const DevelopmentalStages row = developmental_stages_for_age(c.age);
    // The row keeps the age it was asked for, not the first day of its stage: age 7 gives Infant
    // with 7 days.
    EXPECT_EQ(row.current_stage, (DevelopmentalStage{c.stage, c.age})) << c.age;
  }
}

TEST(DevelopmentalStages, EachRowCarriesItsParametersAndAbilities) {
  // One row for each stage, asked for at its first day. The values are given by position, so a
  // field added to or moved within one of these structs changes what the numbers below mean. Not
  // every value moves one way with age: the second learning parameter falls to 0.7 at day 31 and
  // is back at 0.8 at day 91.
  struct Row {
    uint32_t age;
    LanguageLevel language;
    LearningParameters learning;
    ReasoningDepth reasoning;
    StageCapabilities capabilities;
  } rows[] = {
      {0, {1, 10, false, false}, {0.9f, 0.9f, 30, 0.7f}, {false, false, false, false},
       {false, false, false, false, false, false}},
      {8, {5, 100, false, false}, {0.8f, 0.8f, 60, 0.6f}, {true, false, false, false},
       {true, false, false, true, false, false}},
      {31, {15, 1000, true, false}, {0.7f, 0.7f, 120, 0.5f}, {true, true, false, false},
       {true, true, false, true, true, false}},
      {91, {30, 5000, true, true}, {0.6f, 0.8f, 300, 0.4f}, {true, true, true, false},
       {true, true, true, true, true, true}},
      {366, {50, 20000, true, true}, {0.5f, 0.7f, 600, 0.3f}, {true, true, true, true},
       {true, true, true, true, true, true}},
  };
  for (const auto& r : rows) {
    const DevelopmentalStages got = developmental_stages_for_age(r.age);
    EXPECT_EQ(got.language_level, r.language) << r.age;
    EXPECT_EQ(got.learning_parameters, r.learning) << r.age;
    EXPECT_EQ(got.reasoning_depth, r.reasoning) << r.age;
    EXPECT_EQ(got.capabilities, r.capabilities) << r.age;
  }
}

TEST(DevelopmentalStages, TextFormNamesTheStageAndDays) {
  EXPECT_EQ(developmental_stage_text({StageVariant::kInfant, 0}), "Infant { days: 0 }");
  EXPECT_EQ(developmental_stage_text({StageVariant::kAdolescent, 120}), "Adolescent { days: 120 }");
  // The largest uint32_t must print as an unsigned number; passed through a signed 32-bit type it
  // would come out as -1.
  EXPECT_EQ(developmental_stage_text({StageVariant::kAdult, 4294967295u}), "Adult { days: 4294967295 }");
  EXPECT_STREQ(developmental_stage_name(StageVariant::kToddler), "Toddler");
  EXPECT_STREQ(developmental_stage_name(StageVariant::kChild), "Child");
}

TEST(DevelopmentalStages, InitialRowHasItsExactText) {
  const DevelopmentalStages initial = developmental_stages_initial();
  // Floats are written in short form: 0.9f appears as 0.9, although the stored value is nearer to
  // 0.89999998. Reading that short text below must give the same float again.
  EXPECT_EQ(developmental_stages_to_json(initial), kInfantJson);
  auto back = developmental_stages_from_json(kInfantJson);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, initial);
}

TEST(DevelopmentalStages, EveryRowRoundTrips) {
  // The first day of each stage, plus the largest age, so that every row of the table and the
  // widest day count pass through the text.
  for (uint32_t age : {0u, 8u, 31u, 91u, 366u, 4294967295u}) {
    const DevelopmentalStages row = developmental_stages_for_age(age);
    const std::string text = developmental_stages_to_json(row);
    auto back = developmental_stages_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, row);
    // Writing the row that was read must repeat the text exactly, so saving a record again and
    // again does not change it.
    EXPECT_EQ(developmental_stages_to_json(*back), text);
  }
}

TEST(DevelopmentalStageJson, ReadsObjectAndArrayFormsAndWritesTheObjectForm) {
  // `written` is kept apart from `text` because several inputs lead to one output: the array [12]
  // becomes an object, the unknown member "mood" is skipped, and white space around the value is
  // dropped.
  struct Case {
    const char* text;
    DevelopmentalStage stage;
    const char* written;
  } cases[] = {
      {"{\"Toddler\":{\"days\":12}}", {StageVariant::kToddler, 12}, "{\"Toddler\":{\"days\":12}}"},
      {"{\"Toddler\":[12]}", {StageVariant::kToddler, 12}, "{\"Toddler\":{\"days\":12}}"},
      {"{\"Child\":{\"mood\":\"x\",\"days\":40}}", {StageVariant::kChild, 40}, "{\"Child\":{\"days\":40}}"},
      {" {\"Adult\":{\"days\":4294967295}}\n", {StageVariant::kAdult, 4294967295u},
       "{\"Adult\":{\"days\":4294967295}}"},
  };
  for (const auto& c : cases) {
    auto r = developmental_stage_from_json(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.stage);
    EXPECT_EQ(developmental_stage_to_json(*r), c.written);
  }
}

TEST(DevelopmentalStageJson, RefusesMalformedStages) {
  // Stage names are case-sensitive, and a stage named twice counts as 2 keys instead of the later
  // one winning. The day counts -1 and 4294967296 lie just outside the range on either side. The
  // start of each message gives the path to the place that failed, down to `.Infant.days`.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"\"Infant\"", "developmental_stage: expected an object naming a stage, found a string"},
      {"{\"infant\":{\"days\":0}}",
       "developmental_stage: unknown stage `infant`, expected Infant, Toddler, Child, Adolescent or Adult"},
      {"{\"Infant\":{}}", "developmental_stage.Infant: missing field `days`"},
      {"{\"Infant\":{\"days\":1},\"Toddler\":{\"days\":2}}",
       "developmental_stage: expected exactly one stage name, found 2 keys"},
      {"{\"Infant\":{\"days\":1},\"Infant\":{\"days\":2}}",
       "developmental_stage: expected exactly one stage name, found 2 keys"},
      {"{}", "developmental_stage: expected exactly one stage name, found 0 keys"},
      {"{\"Infant\":{\"days\":-1}}",
       "developmental_stage.Infant.days: expected an integer from 0 to 4294967295, found -1"},
      {"{\"Infant\":{\"days\":4294967296}}",
       "developmental_stage.Infant.days: expected an integer from 0 to 4294967295, found 4294967296"},
      {"{\"Infant\":{\"days\":1.5}}",
       "developmental_stage.Infant.days: expected an integer from 0 to 4294967295, found 1.5"},
      {"{\"Infant\":{\"days\":1,\"days\":2}}", "developmental_stage.Infant: duplicate field `days`"},
      {"{\"Infant\":[1,2]}", "developmental_stage.Infant: expected an array of 1 values, found 2"},
      {"{\"Infant\":{\"days\":null}}",
       "developmental_stage.Infant.days: expected an integer from 0 to 4294967295, found null"},
  };
  for (const auto& c : cases) {
    auto r = developmental_stage_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Compares the whole message, so a change of wording in the parser has to be made here as
    // well.
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(DevelopmentalStagesJson, RefusesMalformedRecords) {
  const std::string good = kInfantJson;
  // Works on a copy of the good record and changes the first match only, so `from` must be long
  // enough to name one place.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    // An ASSERT_ macro returns without a value and cannot stand in a lambda that returns a string.
    // If `from` is not found, this records it and the replace below then throws std::out_of_range.
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // Error positions are byte offsets from 0, so the record's size is the offset of the first byte
  // after it. Taking them from the text keeps these cases right when the record grows.
  const std::string end = std::to_string(good.size());
  const std::string before_end = std::to_string(good.size() - 1);
  // The two fixed cuts depend on how the record begins. Its first 16 bytes end right after the
  // name "current_stage", where a colon must follow; its first 100 end just before the closing
  // quote of "can_reason_causally". Someone who edits the beginning of kInfantJson has to choose
  // them anew. In the last case the space after the record is allowed, so the error points at the
  // x, one byte further on.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {good.substr(0, good.size() - 1),
       "developmental_stages: invalid JSON at byte " + before_end + ": unexpected end of text inside an object"},
      {good.substr(0, 100), "developmental_stages: invalid JSON at byte 100: unexpected end of text inside a string"},
      {good.substr(0, 16), "developmental_stages: invalid JSON at byte 16: expected ':' after a member name"},
      {replaced(",\"reasoning_depth\":{\"can_do_if_then\":false,\"can_do_causal_chains\":false,"
                "\"can_do_logical_deduction\":false,\"can_do_probabilistic_reasoning\":false}",
                ""),
       "developmental_stages: missing field `reasoning_depth`"},
      {replaced(",\"can_teach\":false", ""), "developmental_stages.capabilities: missing field `can_teach`"},
      {replaced("\"can_teach\":false", "\"can_teach\":1"),
       "developmental_stages.capabilities.can_teach: expected true or false, found 1"},
      {replaced("\"consolidation_frequency_secs\":30", "\"consolidation_frequency_secs\":30.0"),
       "developmental_stages.learning_parameters.consolidation_frequency_secs: expected an integer from 0 to "
       "18446744073709551615, found 30.0"},
      {replaced("\"learning_rate\":0.9", "\"learning_rate\":null"),
       "developmental_stages.learning_parameters.learning_rate: expected a number, found null"},
      {replaced("{\"current_stage\"", "{\"capabilities\":[false,false,false,false,false,false],\"current_stage\""),
       "developmental_stages: duplicate field `capabilities`"},
      {good + "{}", "developmental_stages: invalid JSON at byte " + end + ": trailing characters after the JSON value"},
      {good + " x",
       "developmental_stages: invalid JSON at byte " + std::to_string(good.size() + 1) +
           ": trailing characters after the JSON value"},
  };
  for (const auto& c : cases) {
    auto r = developmental_stages_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(DevelopmentalStagesJson, AcceptsArraysIntegersForFloatsAndTrailingWhiteSpace) {
  // In an array the fields are taken by position, and array and object forms may be mixed in one
  // record. The unknown member "extra" holds a nested value, so the reader has to skip a whole
  // value and not just a single token.
  auto r = developmental_stages_from_json(
      "[{\"Adult\":[400]},[true,true,true,true,true,true],{\"learning_rate\":1,\"curiosity_level\":0.7,"
      "\"consolidation_frequency_secs\":600,\"memory_promotion_threshold\":0.3,\"extra\":[1,{}]},"
      "[50,20000,true,true],[true,true,true,true]] \n\t");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->current_stage, (DevelopmentalStage{StageVariant::kAdult, 400}));
  EXPECT_EQ(r->learning_parameters.learning_rate, 1.0f);
  EXPECT_EQ(r->language_level.vocabulary_size, 20000u);
  const std::string text = developmental_stages_to_json(*r);
  // A whole number read into a float field is written back with a decimal part, 1 becoming 1.0.
  EXPECT_NE(text.find("\"learning_rate\":1.0,"), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Fewer values in an array form fail.
  EXPECT_FALSE(developmental_stages_from_json("[{\"Adult\":[400]},[true],[1,1,1,1],[1,1,true,true],[true,true,true,true]]").ok());
}

TEST(DevelopmentalStagesJson, NonFiniteFloatIsWrittenAsNullAndThenRefused) {
  DevelopmentalStages row = developmental_stages_initial();
  // JSON has no number for NaN, so the writer puts null in its place. The reader wants a number
  // there, which means such a row can be written but not read back.
  row.learning_parameters.learning_rate = std::numeric_limits<float>::quiet_NaN();
  const std::string text = developmental_stages_to_json(row);
  EXPECT_NE(text.find("\"learning_rate\":null"), std::string::npos);
  EXPECT_FALSE(developmental_stages_from_json(text).ok());
}
