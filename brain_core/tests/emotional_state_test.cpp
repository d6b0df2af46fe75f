// Tests of the emotional state and history records and their JSON forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/clock.hpp"
#include "persona/emotional_state.hpp"

using namespace brain_core;

namespace {

// Checks the JSON forms of the emotional state and its history by exact text, by reading the text
// back and by exact error messages. The state tests take kDefaultStateJson as their base, and
// several edit it as plain text before passing it to emotional_state_from_json, so they depend on
// its member order and number spelling. The history tests build records in code or read literal
// texts. A result is tested with ok() before its value or its error is used.
const char* kDefaultStateJson =
    "{\"mood\":\"curious\",\"valence\":0.3,\"arousal\":0.7,\"dominant_emotion\":\"curiosity\",\"confidence\":0.5,"
    "\"curiosity\":0.8,\"last_updated\":1700000000,\"emotional_momentum\":0.7}";

}  // namespace

TEST(EmotionalStateTest, DefaultStateHasItsExactText) {
  // The clock counts microseconds: 1700000000999999 divided by 1000000 gives 1700000000, while
  // rounding to the nearest second would give 1700000001.
  ManualClock clock(1'700'000'000'999'999);  // the fraction of the second is dropped
  const EmotionalState s = emotional_state_default(clock);
  EXPECT_EQ(s, (EmotionalState{"curious", 0.3f, 0.7f, "curiosity", 0.5f, 0.8f, 1'700'000'000, 0.7f}));
  // Floats must print in their short form, such as 0.3, and not as the widened double
  // 0.30000001192092896.
  EXPECT_EQ(emotional_state_to_json(s), kDefaultStateJson);
  auto back = emotional_state_from_json(kDefaultStateJson);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(EmotionalStateTest, EveryKeyIsRequiredAndUnknownKeysAreDropped) {
  const std::string good = kDefaultStateJson;
  // The list must name every member of the default text, because a key left out here would go
  // unchecked.
  for (const char* key : {"mood", "valence", "arousal", "dominant_emotion", "confidence", "curiosity",
                          "last_updated", "emotional_momentum"}) {
    // Remove the member and the comma that joins it to its neighbour (values here hold no commas).
    std::string text = good;
    // The quotes and the colon belong to the search. The word "curiosity" appears first as the
    // value of dominant_emotion, and only the colon makes the search land on the key.
    const size_t at = text.find("\"" + std::string(key) + "\":");
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find_first_of(",}", at);
    if (text[end] == ',') {
      text.erase(at, end + 1 - at);
    } else {
      // The last member, emotional_momentum, ends at the closing brace, so the comma before it has
      // to go instead. Erasing from at - 1 up to but not including end takes end - at + 1
      // characters and leaves the brace in place.
      text.erase(at - 1, end - at + 1);
    }
    auto r = emotional_state_from_json(text);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), "emotional_state: missing field `" + std::string(key) + "`") << text;
  }
  // Position 1 is just after the opening brace. The unknown member holds a nested array and
  // object, so the reader has to skip a whole value, and writing the state again must not bring it
  // back.
  auto extra = emotional_state_from_json(std::string(kDefaultStateJson).insert(1, "\"ninth\":[1,{\"a\":null}],"));
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(emotional_state_to_json(*extra), kDefaultStateJson);
}

TEST(EmotionalStateTest, TypesAreStrict) {
  // Each case swaps one member of the default text. A whole number is accepted for a float, but
  // last_updated takes only integer spelling: 1e9 is refused although its value is whole.
  struct Case {
    std::string from, to;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"\"valence\":0.3", "\"valence\":1", nullptr},
      {"\"last_updated\":1700000000", "\"last_updated\":-42", nullptr},
      {"\"last_updated\":1700000000", "\"last_updated\":1.5",
       "emotional_state.last_updated: expected an integer in the signed 64-bit range, found 1.5"},
      {"\"last_updated\":1700000000", "\"last_updated\":1e9",
       "emotional_state.last_updated: expected an integer in the signed 64-bit range, found 1e9"},
      {"\"mood\":\"curious\"", "\"mood\":null", "emotional_state.mood: expected a string, found null"},
      {"\"mood\":\"curious\"", "\"mood\":[\"curious\"]", "emotional_state.mood: expected a string, found an array"},
      {"\"valence\":0.3", "\"valence\":\"0.3\"", "emotional_state.valence: expected a number, found a string"},
      {"\"arousal\":0.7", "\"arousal\":true", "emotional_state.arousal: expected a number, found true"},
      {"\"mood\":\"curious\"", "\"mood\":\"a\",\"mood\":\"b\"", "emotional_state: duplicate field `mood`"},
  };
  for (const auto& c : cases) {
    std::string text = kDefaultStateJson;
    // Each from text must occur in the default text exactly as spelled, since replace throws when
    // find returns npos.
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto r = emotional_state_from_json(text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  std::string with_one = kDefaultStateJson;
  // The first "0.3" in the text is the valence. The integer 1 must read as 1.0f and be written as
  // 1.0, so a float keeps its decimal point.
  with_one.replace(with_one.find("0.3"), 3, "1");
  auto one = emotional_state_from_json(with_one);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->valence, 1.0f);
  EXPECT_NE(emotional_state_to_json(*one).find("\"valence\":1.0,"), std::string::npos);
}

TEST(EmotionalStateTest, ArrayFormAndTrailingText) {
  // The array form has no keys, so position alone decides the field, in the order of the
  // EmotionalState members. Exactly eight values are needed: the seven and nine below are refused.
  auto arr = emotional_state_from_json("[\"sad\",-0.5,0.25,\"sadness\",1,0,-7,0.5]");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(*arr, (EmotionalState{"sad", -0.5f, 0.25f, "sadness", 1.0f, 0.0f, -7, 0.5f}));
  EXPECT_NE(emotional_state_to_json(*arr).find("\"last_updated\":-7,"), std::string::npos);
  EXPECT_FALSE(emotional_state_from_json("[\"sad\",-0.5,0.25,\"sadness\",1,0,-7]").ok());
  EXPECT_FALSE(emotional_state_from_json("[\"sad\",-0.5,0.25,\"sadness\",1,0,-7,0.5,1]").ok());
  auto trailing = emotional_state_from_json(std::string(kDefaultStateJson) + "{}");
  ASSERT_FALSE(trailing.ok());
  EXPECT_NE(trailing.error().find("trailing characters"), std::string::npos);
  // Whitespace may surround the value, but other text after it is refused even when a space comes
  // first.
  EXPECT_FALSE(emotional_state_from_json(std::string(kDefaultStateJson) + " ;").ok());
  EXPECT_TRUE(emotional_state_from_json(std::string("\n ") + kDefaultStateJson + "\r\n\t ").ok());
}

TEST(EmotionalStateTest, NonFiniteFloatIsWrittenAsNullAndThenRefused) {
  ManualClock clock;
  EmotionalState s = emotional_state_default(clock);
  // JSON has no spelling for infinity, so the writer puts null, and the strict number check then
  // refuses it. Such a state can be written but not loaded again.
  s.arousal = std::numeric_limits<float>::infinity();
  const std::string text = emotional_state_to_json(s);
  EXPECT_NE(text.find("\"arousal\":null"), std::string::npos);
  EXPECT_FALSE(emotional_state_from_json(text).ok());
}

TEST(EmotionalHistoryTest, NewHistoryHasItsExactText) {
  EXPECT_EQ(emotional_history_to_json(emotional_history_new(100)),
            "{\"recent_memories\":[],\"running_average_window\":100,\"state_history\":[]}");
  EXPECT_EQ(emotional_history_to_json(emotional_history_new(0)),
            "{\"recent_memories\":[],\"running_average_window\":0,\"state_history\":[]}");
  // The window only sizes storage; a huge one is kept and allocates nothing large.
  const EmotionalHistory huge = emotional_history_new(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(huge.running_average_window, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(huge.recent_memories.empty());
}

TEST(EmotionalHistoryTest, ListsKeepEveryEntryInOrder) {
  EmotionalHistory h = emotional_history_new(100);
  // Both lists grow past the window of 100, to 150 and 120 entries, so trimming to the window
  // would show as a difference. Timestamps run from -75 to 74 to cover negative ones.
  for (int i = 0; i < 150; ++i) {
    h.state_history.push_back({i - 75, i % 2 ? "happy" : "sad", 0.01f * static_cast<float>(i), 0.5f, "joy"});
  }
  for (int i = 0; i < 120; ++i) h.recent_memories.push_back({-0.25f, 0.125f, 1000 + i, 0.75f});
  const std::string text = emotional_history_to_json(h);
  auto back = emotional_history_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Many of the valences, such as 0.01f times 7, have no exact decimal form, so equality holds
  // only if the written digits read back to the same float.
  EXPECT_EQ(*back, h);
  EXPECT_EQ(back->state_history.size(), 150u);
  EXPECT_EQ(emotional_history_to_json(*back), text);
  EXPECT_NE(text.find("{\"valence\":-0.25,\"arousal\":0.125,\"timestamp\":1000,\"emotional_impact\":0.75}"),
            std::string::npos);
  // This is the entry for i = 0: timestamp 0 - 75, the even-index mood "sad" and valence 0.0.
  EXPECT_NE(text.find("{\"timestamp\":-75,\"mood\":\"sad\",\"valence\":0.0,\"arousal\":0.5,\"dominant_emotion\":\"joy\"}"),
            std::string::npos);
}

TEST(EmotionalHistoryTest, RefusesMalformedHistories) {
  // Errors carry the path to the fault, with the index inside a list. The last text is 67 bytes
  // long, so byte 67 is the position just past its end, where the closing brace was expected.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"recent_memories\":[],\"running_average_window\":-1,\"state_history\":[]}",
       "emotional_history.running_average_window: expected an integer from 0 to 18446744073709551615, found -1"},
      {"{\"recent_memories\":[],\"state_history\":[]}", "emotional_history: missing field `running_average_window`"},
      {"{\"recent_memories\":[{\"valence\":1,\"arousal\":1,\"timestamp\":1}],\"running_average_window\":1,"
       "\"state_history\":[]}",
       "emotional_history.recent_memories[0]: missing field `emotional_impact`"},
      {"{\"recent_memories\":[],\"running_average_window\":1,\"state_history\":[[1,\"m\",0,0]]}",
       "emotional_history.state_history[0]: expected an array of 5 values, found 4"},
      {"{\"recent_memories\":{},\"running_average_window\":1,\"state_history\":[]}",
       "emotional_history.recent_memories: expected an array, found an object"},
      {"{\"recent_memories\":[],\"running_average_window\":1,\"state_history\":[]",
       "emotional_history: invalid JSON at byte 67: unexpected end of text inside an object"},
  };
  for (const auto& c : cases) {
    auto r = emotional_history_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Array and object forms may be mixed at each level. Here the outer history and the memory are
  // arrays, while the state entry is an object with an unknown key. The memory's third value is
  // its timestamp, 3.
  auto arr = emotional_history_from_json("[[[0.5,0.5,3,1]],7,[{\"timestamp\":1,\"mood\":\"m\",\"valence\":0,"
                                         "\"arousal\":0,\"dominant_emotion\":\"d\",\"extra\":1}]]");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->running_average_window, 7u);
  EXPECT_EQ(arr->recent_memories[0].timestamp, 3);
}
