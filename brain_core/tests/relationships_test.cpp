// Tests of the relationship tracker: interactions, bonds, tone labels, caregiver election, JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/clock.hpp"
#include "persona/relationships.hpp"

using namespace brain_core;

namespace {

// Feeds messages to a relationship tracker through the fixture's talk and checks the fields they
// change. Several tests first write a count, bond or label list straight into the tracker, so that
// one further message shows a rule at a chosen value. Each message also elects the caregiver anew,
// so such edits can change who wins. The JSON tests compare exact texts and error messages, which
// ties them to field order and wording.
constexpr int64_t kRelationNow = 1'700'000'000;

// gtest makes a new fixture for each test, so each starts with an empty tracker and the same time.
class RelationshipsTest : public ::testing::Test {
 protected:
  // Past the half second, yet the tests expect kRelationNow: times are cut to whole seconds, not
  // rounded.
  ManualClock clock{kRelationNow * kMicrosPerSec + 600'000};
  RelationshipTracker tracker = relationship_tracker_new();

  void talk(const std::string& id, const std::string& name, float valence) {
    record_interaction(tracker, id, name, valence, clock);
  }
  // Exactly one caregiver, and primary_caregiver names it.
  void expect_caregiver(const std::string& id) {
    // Checks the flag of each person, so a flag left over from an earlier election fails as well.
    for (const auto& [key, p] : tracker.people) EXPECT_EQ(p.is_caregiver, key == id) << key;
    // primary_caregiver holds the display name, not the id that keys `people`.
    EXPECT_EQ(tracker.primary_caregiver, tracker.people.at(id).name);
  }
};

}  // namespace

TEST_F(RelationshipsTest, FirstInteractionCreatesThePersonAndElectsThem) {
  talk("u1", "Ada", 1.0f);
  ASSERT_EQ(tracker.people.size(), 1u);
  const Person& p = tracker.people.at("u1");
  // A new bond starts at 0 and moves by 0.2 x valence, here to 0.2. The values follow the field
  // order of the JSON below.
  EXPECT_EQ(p, (Person{"u1", "Ada", kRelationNow, 1, 0.2f, {"positive"}, kRelationNow, {}, "casual", true}));
  EXPECT_EQ(tracker.primary_caregiver, "Ada");
  EXPECT_EQ(tracker.total_interactions, 1u);
  EXPECT_EQ(tracker.separation_anxiety_threshold_hours, 24u);
  EXPECT_EQ(relationship_tracker_to_json(tracker),
            "{\"people\":{\"u1\":{\"person_id\":\"u1\",\"name\":\"Ada\",\"first_met\":1700000000,"
            "\"interaction_count\":1,\"bond_strength\":0.2,\"associated_emotions\":[\"positive\"],"
            "\"last_interaction\":1700000000,\"preferred_topics\":[],\"communication_style\":\"casual\","
            "\"is_caregiver\":true}},\"primary_caregiver\":\"Ada\",\"separation_anxiety_threshold_hours\":24,"
            "\"total_interactions\":1}");
}

TEST_F(RelationshipsTest, BondMovesByValenceWithAFloorForPositiveMessages) {
  // The bond moves by 0.2 x valence, but by at least 0.08 when the valence is positive: 0.3 would
  // give 0.06 and is raised to 0.08, while 0.6 gives 0.12 and takes 0.5 to 0.62. The result is
  // held between 0 and 1, so 0.95 + 0.2 ends at 1 and 0.05 - 0.2 at 0. A valence that is NaN or
  // infinite leaves the bond alone.
  struct Case {
    float bond, valence, expected;
  } cases[] = {
      {0.0f, 0.1f, 0.08f}, {0.0f, 0.3f, 0.08f}, {0.0f, 0.4f, 0.08f},  {0.0f, 1.0f, 0.2f},
      {0.3f, 0.0f, 0.3f},  {0.5f, -0.5f, 0.4f}, {0.95f, 1.0f, 1.0f},  {0.05f, -1.0f, 0.0f},
      {0.5f, 0.6f, 0.62f}, {0.5f, std::nanf(""), 0.5f}, {0.5f, std::numeric_limits<float>::infinity(), 0.5f},
  };
  for (const auto& c : cases) {
    tracker = relationship_tracker_new();
    // Only creates the person, since a zero valence moves no bond. The starting bond is then set
    // by hand, so the next message alone decides the result.
    talk("p", "P", 0.0f);
    tracker.people.at("p").bond_strength = c.bond;
    talk("p", "P", c.valence);
    EXPECT_FLOAT_EQ(tracker.people.at("p").bond_strength, c.expected) << c.bond << " " << c.valence;
  }
}

TEST_F(RelationshipsTest, ToneLabelsAndTheirBound) {
  // The limits are strict: exactly 0.5 or -0.5 is still neutral, and so is NaN. The same person is
  // used throughout, so the newest label is the last one.
  for (auto [valence, label] : {std::pair{0.5f, "neutral"}, {-0.5f, "neutral"}, {0.51f, "positive"},
                                {-0.51f, "negative"}, {std::nanf(""), "neutral"}}) {
    talk("p", "P", valence);
    EXPECT_EQ(tracker.people.at("p").associated_emotions.back(), label) << valence;
  }
  tracker = relationship_tracker_new();
  talk("p", "P", -1.0f);
  // One negative and 20 positive messages make 21 labels, the most the list grows to; the negative
  // one is still at the front.
  for (int i = 0; i < 20; ++i) talk("p", "P", 1.0f);
  EXPECT_EQ(tracker.people.at("p").associated_emotions.size(), 21u);
  EXPECT_EQ(tracker.people.at("p").associated_emotions.front(), "negative");
  talk("p", "P", 0.0f);  // the 22nd drops the oldest
  const auto& labels = tracker.people.at("p").associated_emotions;
  EXPECT_EQ(labels.size(), 21u);
  EXPECT_EQ(labels.front(), "positive");
  EXPECT_EQ(labels.back(), "neutral");

  // Each message removes at most one label, so an overlong list stays at 30 rather than being cut
  // to 21.
  tracker.people.at("p").associated_emotions.assign(30, "neutral");
  talk("p", "P", 1.0f);  // a longer stored list loses one and gains one
  EXPECT_EQ(tracker.people.at("p").associated_emotions.size(), 30u);
  EXPECT_EQ(tracker.people.at("p").associated_emotions.back(), "positive");
}

TEST_F(RelationshipsTest, PersonKeepsTheFirstNameAndTheCallUpdatesTimes) {
  talk("u1", "Ada", 0.2f);
  clock.advance_secs(90);
  // The id decides who is meant; a different name in a later message is ignored, also for the
  // caregiver's name.
  talk("u1", "Someone Else", 0.2f);
  const Person& p = tracker.people.at("u1");
  EXPECT_EQ(p.name, "Ada");
  EXPECT_EQ(p.first_met, kRelationNow);
  EXPECT_EQ(p.last_interaction, kRelationNow + 90);
  EXPECT_EQ(p.interaction_count, 2u);
  EXPECT_EQ(tracker.primary_caregiver, "Ada");
}

TEST_F(RelationshipsTest, NegativeFirstContactIsStillElected) {
  // The bond would fall to -0.16 and is held at 0, so the score is 1 x 0. A lone person is elected
  // even then: no minimum score is needed.
  talk("grump", "Grump", -0.8f);
  EXPECT_EQ(tracker.people.at("grump").bond_strength, 0.0f);
  expect_caregiver("grump");
}

TEST_F(RelationshipsTest, ElectionPicksTheHighestCountTimesBondWhoeverSpoke) {
  talk("a", "Alice", 0.0f);
  talk("b", "Bob", 0.0f);
  // Set one below the intended count only for Bob, because the next message is his and adds one;
  // its zero valence leaves the bond as set.
  tracker.people.at("a").interaction_count = 9;
  tracker.people.at("a").bond_strength = 0.5f;
  tracker.people.at("b").interaction_count = 19;
  tracker.people.at("b").bond_strength = 0.2f;
  talk("b", "Bob", 0.0f);  // A 9 x 0.5 = 4.5 beats B 20 x 0.2 = 4
  expect_caregiver("a");
  talk("a", "Alice", 0.0f);  // A 5 beats B 4
  expect_caregiver("a");
  // Counts the four messages; the interaction counts written by hand above do not enter into it.
  EXPECT_EQ(tracker.total_interactions, 4u);
}

TEST_F(RelationshipsTest, EqualScoresElectTheLastInIdOrderAndOverwriteAManualCaregiver) {
  talk("bob", "Bob", 1.0f);
  // Lasts only until the next message, whose election writes the winner's name over it.
  tracker.primary_caregiver = "Manual";
  // Alice speaks last, but "bob" comes after "alice" in id order, so the tie goes to Bob.
  talk("alice", "Alice", 1.0f);  // both 1 x 0.2
  expect_caregiver("bob");
  // Carol is last in id order, yet 1 x 0 is below 0.2: the order matters only between equal
  // scores.
  talk("carol", "Carol", 0.0f);  // score 0 is lower
  expect_caregiver("bob");
}

TEST_F(RelationshipsTest, InteractionCountHoldsAtItsLargestValue) {
  talk("p", "P", 0.0f);
  // The next message must leave the count at 4294967295; wrapping to 0 would also turn this
  // person's score to 0.
  tracker.people.at("p").interaction_count = std::numeric_limits<uint32_t>::max();
  talk("p", "P", 0.0f);
  EXPECT_EQ(tracker.people.at("p").interaction_count, std::numeric_limits<uint32_t>::max());
}

TEST_F(RelationshipsTest, JsonOfANewTrackerAndRoundTrip) {
  EXPECT_EQ(relationship_tracker_to_json(tracker),
            "{\"people\":{},\"primary_caregiver\":null,\"separation_anxiety_threshold_hours\":24,"
            "\"total_interactions\":0}");
  // The quote in the id, and the tab and non-ASCII letter in the name, must survive escaping both
  // as a key and as a value.
  talk("z\"1", "Zoë\t", 0.9f);
  talk("a", "A", -0.3f);
  tracker.people.at("a").preferred_topics = {"chess", "tea"};
  tracker.people.at("a").first_met = -10;
  // The largest unsigned 64-bit value. A double cannot hold it exactly, so it returns unchanged
  // only if it is read as an integer.
  tracker.separation_anxiety_threshold_hours = 18446744073709551615ull;
  const std::string text = relationship_tracker_to_json(tracker);
  auto back = relationship_tracker_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, tracker);
  // Writing the reread tracker must give the same bytes, which also covers how floats are printed.
  EXPECT_EQ(relationship_tracker_to_json(*back), text);
}

TEST_F(RelationshipsTest, JsonReaderRules) {
  const std::string person =
      "{\"person_id\":\"u1\",\"name\":\"Ada\",\"first_met\":1,\"interaction_count\":1,\"bond_strength\":0.2,"
      "\"associated_emotions\":[],\"last_interaction\":1,\"preferred_topics\":[],\"communication_style\":\"casual\","
      "\"is_caregiver\":true}";
  // primary_caregiver may be absent and then reads as none; the other tracker fields may not, as
  // the missing total_interactions in the cases below shows.
  auto without_caregiver = relationship_tracker_from_json(
      "{\"people\":{},\"separation_anxiety_threshold_hours\":24,\"total_interactions\":0}");
  ASSERT_TRUE(without_caregiver.ok()) << without_caregiver.error();
  EXPECT_FALSE(without_caregiver->primary_caregiver.has_value());

  // A repeated member inside people: the later wins; the member name is the key whatever person_id says.
  std::string second = person;
  second.replace(second.find("\"Ada\""), 5, "\"Bea\"");
  // Repeats are allowed here because the members of `people` are map entries. A repeated field of
  // the tracker itself is an error, as one of the cases below shows.
  auto repeated = relationship_tracker_from_json("{\"people\":{\"k\":" + person + ",\"k\":" + second +
                                                 "},\"primary_caregiver\":\"Bea\","
                                                 "\"separation_anxiety_threshold_hours\":24,\"total_interactions\":2}");
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  ASSERT_EQ(repeated->people.size(), 1u);
  EXPECT_EQ(repeated->people.at("k").name, "Bea");
  EXPECT_EQ(repeated->people.at("k").person_id, "u1");

  // A record may also be an array of its values in field order, four for the tracker and ten for a
  // person. `people` stays an object, since its keys carry the ids.
  auto arrays = relationship_tracker_from_json(
      "[{\"u1\":[\"u1\",\"Ada\",1,1,0.5,[\"positive\"],2,[],\"casual\",false]},null,24,1]");
  ASSERT_TRUE(arrays.ok()) << arrays.error();
  EXPECT_EQ(arrays->people.at("u1").bond_strength, 0.5f);

  // Swaps the first occurrence of `from` in the valid person, so each case has one defect. `from`
  // must occur there, otherwise replace throws.
  auto with_person = [&](const std::string& from, const std::string& to) {
    std::string p = person;
    p.replace(p.find(from), from.size(), to);
    return "{\"people\":{\"u1\":" + p +
           "},\"primary_caregiver\":null,\"separation_anxiety_threshold_hours\":24,\"total_interactions\":1}";
  };
  // The message starts with the path to the bad value, such as relationships.people.u1, and ends
  // with what was found. The count 4294967296 is one above the 32-bit maximum, and 1.0 is refused
  // as an integer although its value is whole. In the last case byte 75 is the length of the text,
  // the point where the closing brace was expected.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"{\"people\":{},\"primary_caregiver\":null,\"separation_anxiety_threshold_hours\":24}",
       "relationships: missing field `total_interactions`"},
      {"{\"people\":{},\"primary_caregiver\":1,\"separation_anxiety_threshold_hours\":24,\"total_interactions\":0}",
       "relationships.primary_caregiver: expected a string, found 1"},
      {"{\"people\":[],\"separation_anxiety_threshold_hours\":24,\"total_interactions\":0}",
       "relationships.people: expected an object, found an array"},
      {"{\"people\":{},\"people\":{},\"separation_anxiety_threshold_hours\":24,\"total_interactions\":0}",
       "relationships: duplicate field `people`"},
      {with_person(",\"communication_style\":\"casual\"", ""),
       "relationships.people.u1: missing field `communication_style`"},
      {with_person("\"is_caregiver\":true", "\"is_caregiver\":1"),
       "relationships.people.u1.is_caregiver: expected true or false, found 1"},
      {with_person("\"interaction_count\":1", "\"interaction_count\":4294967296"),
       "relationships.people.u1.interaction_count: expected an integer from 0 to 4294967295, found 4294967296"},
      {with_person("\"bond_strength\":0.2", "\"bond_strength\":null"),
       "relationships.people.u1.bond_strength: expected a number, found null"},
      {with_person("\"first_met\":1", "\"first_met\":1.0"),
       "relationships.people.u1.first_met: expected an integer in the signed 64-bit range, found 1.0"},
      {with_person("\"associated_emotions\":[]", "\"associated_emotions\":[1]"),
       "relationships.people.u1.associated_emotions[0]: expected a string, found 1"},
      {"[{},null,24]", "relationships: expected an array of 4 values, found 3"},
      {"{\"people\":{},\"separation_anxiety_threshold_hours\":24,\"total_interactions\":0",
       "relationships: invalid JSON at byte 75: unexpected end of text inside an object"},
  };
  for (const auto& c : cases) {
    auto r = relationship_tracker_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Compared in full, so a change to the reader's wording or path format has to be made here
    // too.
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}
