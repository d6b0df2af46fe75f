/*
 * Checks how a memory's text becomes a named entity with a kind. The first tests feed strings to
 * the naming, slug and kind helpers and compare exact results; a relation word such as "dog" is
 * looked up through RelationNames in the record and content maps. The fixture tests open an
 * engine, insert memories and graph links by hand, then ask resolve_entity_kind for the winner.
 * Evidence from the memory and its linked neighbours adds up per kind, and a kind is given only
 * from a score of 0.75.
 */
#include "mas/context/context_entity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/graph_store.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

// The id is fixed because a text that yields no name falls back to "Memory" plus the first eight
// hex digits of the id, which the tables below spell out.
RecallHit text_hit(std::string_view text, std::optional<std::string> user = std::nullopt) {
  RecallHit h;
  h.content = Bytes(text.begin(), text.end());
  h.record.user_id = std::move(user);
  h.id = *MemoryId::parse("1a2b3c4d-0000-4000-8000-000000000001");
  return h;
}

// Ids differ only in the last byte, so a test must use a different n for each memory it stores.
MemoryId id_n(uint8_t n) {
  MemoryId id;
  id.bytes[0] = 0x40;
  id.bytes[15] = n;
  return id;
}

// Both maps stay empty here, so a relation word has no stored name behind it and stands for
// itself: "rex is my dog" gives "dog". An all-capitals word is passed over, which is why "Paris"
// wins over "NASA".
TEST(MasContextEntity, NameEntity) {
  RecordsPart records;
  ContentsPart contents;
  struct Case {
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {"My dog named Rex loves the beach", "Rex"},
      {"rex is my dog", "dog"},
      {"I moved to Berlin", "Berlin"},
      {"the weather was nice", "weather"},
      {"we called Bo yesterday", "Bo"},
      {"my name is Sam", "Sam"},
      {"I like NASA and Paris", "Paris"},
      {"The cat sleeps", "cat"},
      {"my dog's name is Rex", "Rex"},
      {"the a is", "Memory 1a2b3c4d"},
      {"", "Memory 1a2b3c4d"},
  };
  RelationNames names(records, contents);
  for (const Case& c : cases) EXPECT_EQ(name_entity(names, c.text, text_hit(c.text)), c.name) << c.text;
}

// The hit's own id is never stored, so a name can only come from the two memories put in below.
TEST(MasContextEntity, RelationNamedByAnEarlierMemoryOfTheSameUser) {
  RecordsPart records;
  ContentsPart contents;
  auto put = [&](uint8_t n, const char* user, std::string_view text, int64_t t) {
    MemoryRecord r;
    r.user_id = user;
    r.created_at = r.updated_at = t;
    // emplace keeps an existing entry, so a second put with the same n would leave the first
    // record and text in place.
    records.lock()->emplace(id_n(n), r);
    contents.lock()->emplace(id_n(n), Bytes(text.begin(), text.end()));
  };
  put(1, "u", "My dog named Rex", 10);
  put(2, "other", "my dog called Bo", 20);
  RelationNames names(records, contents);
  // The same text names a different dog for each user: "u" finds Rex, "other" finds Bo, and
  // "nobody" owns no memory and keeps the bare word. In the last case "cats" is reduced to "cat",
  // and no stored memory names one.
  EXPECT_EQ(name_entity(names, "rex is my dog", text_hit("rex is my dog", "u")), "Rex");
  EXPECT_EQ(name_entity(names, "rex is my dog", text_hit("rex is my dog", "other")), "Bo");
  EXPECT_EQ(name_entity(names, "rex is my dog", text_hit("rex is my dog", "nobody")), "dog");
  EXPECT_EQ(name_entity(names, "our cats are asleep", text_hit("our cats are asleep", "u")), "cat");
}

// A single ASCII capital passes, but the two bytes of a lone accented capital do not; that letter
// needs lower-case text after it, as in the fourth word.
TEST(MasContextEntity, CapitalizedAndSlug) {
  for (const char* w : {"Alice", "McDonald", "X", "\xc3\x89lan"}) EXPECT_TRUE(is_capitalized(w)) << w;
  for (const char* w : {"NASA", "alice", "", "A1", "\xc3\x89", "1st"}) EXPECT_FALSE(is_capitalized(w)) << w;

  struct Case {
    const char* name;
    const char* slug;
  };
  // A run of punctuation or spaces becomes one underscore, and none is left at either end. Only
  // ASCII letters are lower-cased: the accented capital keeps its bytes while "Zola" becomes
  // "zola".
  const Case cases[] = {
      {"Rex's toy", "rex_s_toy"},   {"Anna", "anna"},
      {"  --Hello  World!!", "hello_world"}, {"\xc3\x89mile Zola", "\xc3\x89mile_zola"},
      {"", ""},                     {"Memory 1a2b3c4d", "memory_1a2b3c4d"},
      {"---", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(slugify_entity(c.name), c.slug) << c.name;
}

// Entities are passed in lower case while the texts are mixed, so matching ignores case. A phrase
// after the entity drops small words, stops at punctuation and keeps two words: "an engineer at
// Google; she races" gives "engineer_google", and "Red Bull driver" gives "red_bull".
TEST(MasContextEntity, ExtractKindNames) {
  struct Case {
    const char* text;
    const char* entity;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"Rex is a golden retriever.", "rex", {"dog", "golden_retriever"}},
      {"Bo, the cat of my sister", "bo", {"cat", "cat_sister"}},
      {"Anna is an engineer at Google; she races", "anna", {"engineer_google", "google"}},
      {"Rex is a . Rex the puppy", "rex", {"dog", "puppy"}},  // an empty phrase gives way to the next
      {"We went on vacation", "we", {"cat"}},                // substring match, as the heuristic is
      {"nothing here", "x", {}},
      {"MAX IS A Red Bull driver", "max", {"f1", "red_bull"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_kind_names(c.text, c.entity), c.kinds) << c.text;
}

TEST(MasContextEntity, KindCandidatesAndBestKind) {
  MemoryRecord r;
  r.category = "personal/location";
  r.tags = {"user:alice", "session:s1", "category:work", "topic:jazz"};
  KindScores scores;
  // The text is empty, so only the record adds scores: the category leaf gives 1.6 x 2.5 = 4 and
  // the topic tag 1.2 x 2.5 = 3. The user, session and category tags add nothing.
  collect_kind_candidates(scores, &r, "", "x", kSelfKindWeight);
  EXPECT_EQ(scores, (KindScores{{"location", 1.6f * 2.5f}, {"jazz", 1.2f * 2.5f}}));
  EXPECT_EQ(best_kind(scores), "location");

  // Equal scores are settled by the names, so the result does not depend on the order of
  // insertion: "ab" wins although "cd" is listed first.
  EXPECT_EQ(best_kind({{"dog", 2.5f}, {"golden_retriever", 2.5f}}), "dog");
  EXPECT_EQ(best_kind({{"cd", 1.0f}, {"ab", 1.0f}}), "ab");
  // The threshold includes its own value: 0.74 yields no kind, 0.75 does.
  EXPECT_EQ(best_kind({{"dog", 0.74f}}), std::nullopt);
  EXPECT_EQ(best_kind({{"dog", 0.75f}}), "dog");
  EXPECT_EQ(best_kind({}), std::nullopt);
}

class MasContextKind : public ::testing::Test {
 protected:
  void SetUp() override { engine = open_engine(small_config(dir.path())); }
  // Writes straight into the two maps, so the only graph links a test sees are those it adds with
  // link.
  void put(const MemoryId& id, std::string_view text, std::optional<std::string> category = std::nullopt,
           std::string_view user = "alice") {
    MemoryRecord r;
    r.user_id = user;
    r.category = std::move(category);
    engine->records.lock()->emplace(id, r);
    engine->contents.lock()->emplace(id, Bytes(text.begin(), text.end()));
  }
  void link(const MemoryId& from, const MemoryId& to, EdgeType type, float strength) {
    ASSERT_TRUE((*engine->graph.lock())->add_edge(from, to, type, strength).ok());
  }
  // Declared before the engine, so it is destroyed after it and the directory outlives the
  // fixture's hold on the engine.
  TempDir dir;
  std::shared_ptr<MasEngine> engine;
};

TEST_F(MasContextKind, FromTheMemoryItself) {
  put(id_n(1), "I moved to Berlin", "personal/location");
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(1), "Berlin", "alice"), "location");
  put(id_n(2), "Rex is a golden retriever.");
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(2), "Rex", "alice"), "dog");
  put(id_n(3), "Rex sleeps");
  // A known entity with a stored text still has no kind when nothing in the text, category or
  // links hints at one.
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(3), "Rex", "alice"), std::nullopt);
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(99), "Ghost", "alice"), std::nullopt);  // no record, no text
}

// One memory is asked about three times while the graph grows, so the answer has to follow the
// links present at each call.
TEST_F(MasContextKind, FromGraphNeighbours) {
  put(id_n(1), "Rex sleeps");
  put(id_n(2), "puppy pictures");
  put(id_n(3), "a kitten video");
  put(id_n(4), "another puppy");
  link(id_n(1), id_n(2), 0, 0.5f);  // 0.425, raised to 0.45: not enough alone
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(1), "Rex", "alice"), std::nullopt);
  link(id_n(3), id_n(4), 7, 1.0f);  // a link of a neighbour's neighbour does not count
  link(id_n(1), id_n(3), 1, 0.9f);  // type 1 carries nothing: 0.45 for "cat"
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(1), "Rex", "alice"), std::nullopt);
  link(id_n(1), id_n(4), 7, 0.4f);  // 0.45 + 0.45 for "dog"
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(1), "Rex", "alice"), "dog");
}

TEST_F(MasContextKind, StrongestLinkPerTypeWeighted) {
  put(id_n(1), "Rex sleeps");
  put(id_n(2), "a puppy");
  link(id_n(1), id_n(2), 4, 1.0f);  // 0.6
  link(id_n(1), id_n(2), 6, 0.7f);  // 0.665
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(1), "Rex", "alice"), std::nullopt);
  link(id_n(1), id_n(2), 6, 0.8f);  // 0.76 for one neighbour
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(1), "Rex", "alice"), "dog");
}

// Kinds come from the asking user's memories only: a link to another user's
// memory (an association, an old link across users) names nothing here.
TEST_F(MasContextKind, NeighboursOfAnotherUserNameNoKind) {
  put(id_n(1), "Rex barks at night");
  put(id_n(2), "Rex is a covert informant", "secret/informant", "bob");
  // Has the same type and strength as the later link to memory 3, which is enough to name the
  // kind, so the owner decides the outcome.
  link(id_n(1), id_n(2), 7, 1.0f);
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(1), "Rex", "alice"), std::nullopt);
  put(id_n(3), "Rex the informant", "secret/informant");
  link(id_n(1), id_n(3), 7, 1.0f);  // the user's own neighbour still counts
  EXPECT_EQ(resolve_entity_kind(*engine, id_n(1), "Rex", "alice"), "informant");
}

}  // namespace
}  // namespace brain_core
