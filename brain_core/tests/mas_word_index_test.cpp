#include "mas/read/word_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/engine.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/read/views.hpp"
#include "mas/read/word_upkeep.hpp"
#include "mas/startup/checkpoint.hpp"
#include "mas/workers/workers.hpp"
#include "mas_test_support.hpp"
#include "semantic/hash_embedding.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

using IdSet = std::set<MemoryId>;

// An engine whose memories are stored as a client without embeddings stores
// them: each with the hash embedding of its text.
struct WordsFixture {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  BrainConfig config = small_config(dir.path());
  std::shared_ptr<MasEngine> engine;

  WordsFixture() { open(); }
  explicit WordsFixture(BrainConfig c) : config(std::move(c)) { open(); }
  void open() {
    auto made = mas_new(config, clock);
    ASSERT_TRUE(made) << made.error();
    engine = *made;
    engine->recall_leaves_records = true;
  }
  void reopen() {
    mas_wait_pending_writes(*engine);
    engine.reset();
    open();
  }
  ~WordsFixture() {
    if (engine) mas_wait_pending_writes(*engine);
  }

  static MemoryInput text_only(const std::string& text, std::optional<std::string> user) {
    MemoryInput in = input(text, hash_embedding(text, kDim));
    in.user_id = std::move(user);
    return in;
  }
  MemoryId store(const std::string& text, std::optional<std::string> user = "alice") {
    auto id = mas_store_allow_duplicates(*engine, text_only(text, std::move(user)));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : MemoryId{};
  }
  // The memories recall finds by the query's words alone: no vector tier
  // answers (the episodic store refuses the empty embedding, the semantic
  // store's time bound excludes every memory).
  IdSet by_words(const std::string& text, std::optional<std::string> user = "alice") {
    RecallQuery q;
    q.text = text;
    q.user_id = std::move(user);
    q.k = 50;
    q.created_after = std::numeric_limits<int64_t>::max();
    auto hits = mas_recall(*engine, std::move(q));
    EXPECT_TRUE(hits) << hits.error();
    IdSet ids;
    if (hits) {
      for (const RecallHit& h : *hits) ids.insert(h.id);
    }
    return ids;
  }
  // A search as the service makes it for a text without an embedding.
  std::vector<RecallHit> search(const std::string& text, std::optional<std::string> user = "alice", size_t k = 5) {
    mas_wait_pending_writes(*engine);
    RecallQuery q;
    q.text = text;
    q.user_id = std::move(user);
    q.k = k;
    q.max_depth = 2;
    q.embedding = hash_embedding(text, kDim);
    auto hits = mas_recall(*engine, std::move(q));
    EXPECT_TRUE(hits) << hits.error();
    return hits ? std::move(*hits) : std::vector<RecallHit>{};
  }
  // What the index itself finds for the text's stems.
  IdSet indexed(const std::string& text, std::optional<std::string> user = std::nullopt) {
    return engine->words.read([&](const WordIndex& words) {
      IdSet ids;
      for (const WordMatch& m : words.find(words.stem_numbers(recall_word_stems(text)), user)) ids.insert(m.id);
      return ids;
    });
  }
};

// The index's entry of a memory, for no query stems.
std::optional<IndexedWords> entry_of(WordsFixture& f, const MemoryId& id, std::span<const uint32_t> stems = {}) {
  return f.engine->words.read([&](const WordIndex& words) { return words.entry(id, stems); });
}

size_t rank_of(const std::vector<RecallHit>& hits, const MemoryId& id) {
  for (size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].id == id) return i;
  }
  return hits.size();
}

TEST(MasWordStems, KeywordsReducedToTheirStems) {
  struct Case {
    const char* text;
    std::vector<std::string> stems;
  };
  const std::vector<Case> cases = {
      {"Running runs RAN", {"ran", "run"}},
      {"peanuts, Peanut!", {"peanut"}},
      {"Alice's drives", {"alic", "drive"}},
      {"Alice\u2019s", {"alic"}},  // a typographic apostrophe reads as "'"
      {"ÄPFEL äpfel apfel", {"apfel", "äpfel"}},
      {"what is the time?", {"time"}},
      {"an it on", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(recall_word_stems(c.text), c.stems);
  }
}

TEST(MasWordIndexTable, UsersHeldStemsAndTheirRelease) {
  WordIndex index;
  const MemoryId a = MemoryId::random_v4(), b = MemoryId::random_v4(), c = MemoryId::random_v4();
  const std::vector<std::string> tea_time = {"tea", "time"}, tea = {"tea"}, time = {"time"};
  index.put(a, "alice", tea_time, 0);
  index.put(b, "alice", tea, WordIndex::kStandInVector);
  index.put(c, "bob", tea_time, 0);

  auto ids = [](const std::vector<WordMatch>& matches) {
    std::vector<std::pair<MemoryId, uint32_t>> out;
    for (const WordMatch& m : matches) out.emplace_back(m.id, m.held);
    return out;
  };
  const std::vector<uint32_t> both = index.stem_numbers(tea_time);
  ASSERT_EQ(both.size(), 2u);
  // A user's query walks that user's memories only; most stems held first.
  EXPECT_EQ(ids(index.find(both, "alice")), (std::vector<std::pair<MemoryId, uint32_t>>{{a, 2}, {b, 1}}));
  EXPECT_EQ(ids(index.find(both, "bob")), (std::vector<std::pair<MemoryId, uint32_t>>{{c, 2}}));
  EXPECT_TRUE(index.find(both, "carol").empty());
  EXPECT_EQ(index.find(both, std::nullopt).size(), 3u);

  const std::optional<IndexedWords> entry = index.entry(b, both);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->held, 1u);
  EXPECT_TRUE(entry->stand_in_vector);
  EXPECT_FALSE(entry->words_kept_out);

  // A memory put again takes its new words; the last memory of a stem takes
  // the stem with it.
  index.put(a, "alice", tea, 0);
  index.put(c, "bob", tea, 0);
  EXPECT_TRUE(index.stem_numbers(time).empty());
  EXPECT_TRUE(index.erase(b));
  EXPECT_FALSE(index.erase(b));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(ids(index.find(index.stem_numbers(tea), "alice")), (std::vector<std::pair<MemoryId, uint32_t>>{{a, 1}}));
  // A released stem's number is taken again by a new stem.
  index.put(b, "alice", time, 0);
  EXPECT_EQ(ids(index.find(index.stem_numbers(time), std::nullopt)),
            (std::vector<std::pair<MemoryId, uint32_t>>{{b, 1}}));
  EXPECT_EQ(ids(index.find(index.stem_numbers(tea), std::nullopt)).size(), 2u);
}

// Memories of one user as a client without embeddings stores them, with
// decoys that hold the query's letters but not its words.
struct AliceFacts : WordsFixture {
  MemoryId tea = store("Alice prefers green tea in the morning");
  MemoryId team = store("Alice's team meets on Tuesday");
  MemoryId steak = store("Alice ordered a steak instead of fish");
  MemoryId runs = store("Alice runs five kilometres every Sunday");
  MemoryId drive = store("Alice likes to drive her blue Toyota");
  MemoryId peanuts = store("Alice is allergic to peanuts");
  MemoryId apples = store("Alice buys Äpfel at the market");
};

TEST(MasWordSearch, WholeWordsInEitherFormAndNoDecoy) {
  AliceFacts f;
  struct Case {
    const char* query;
    IdSet found;
  };
  const std::vector<Case> cases = {
      {"tea", {f.tea}},  // not "team", "steak" or "instead"
      {"TEAS", {f.tea}},
      {"running on Sunday", {f.runs}},  // the query's longer form
      {"drives", {f.drive}},
      {"peanut", {f.peanuts}},  // the query's shorter form
      {"ÄPFEL", {f.apples}},
      {"äpfel", {f.apples}},
      {"apfel", {}},  // diacritics stay
      {"what is the", {}},  // stop words and short words only
      {"an it on", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(f.by_words(c.query), c.found);
  }
}

TEST(MasWordSearch, TheMemoryHoldingTheWordsComesFirst) {
  AliceFacts f;
  struct Case {
    const char* query;
    MemoryId first;
  };
  const std::vector<Case> cases = {
      {"tea", f.tea},
      {"what car does Alice drive", f.drive},
      {"running on Sunday", f.runs},
      {"is Alice allergic to a peanut", f.peanuts},
      {"Alice's team", f.team},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::vector<RecallHit> hits = f.search(c.query);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].id, c.first);
  }
  // A memory that holds none of the query's words has no similarity: the
  // hash embeddings it was stored and asked with count for nothing.
  const std::vector<RecallHit> hits = f.search("tea");
  for (const MemoryId& decoy : {f.team, f.steak}) EXPECT_GT(rank_of(hits, decoy), rank_of(hits, f.tea));
  for (const RecallHit& h : hits) {
    if (h.id != f.tea) {
      EXPECT_LT(h.score, hits[0].score - 0.1f);
    }
  }
}

TEST(MasWordSearch, AnotherUsersMemoriesAreNeverFoundByWords) {
  WordsFixture f;
  const MemoryId alice = f.store("Alice prefers green tea", "alice");
  const MemoryId bob = f.store("Bob prefers green tea", "bob");
  const MemoryId nobody = f.store("Someone prefers green tea", std::nullopt);
  EXPECT_EQ(f.by_words("green tea", "alice"), IdSet{alice});
  EXPECT_EQ(f.by_words("green tea", "bob"), IdSet{bob});
  EXPECT_EQ(f.by_words("green tea", std::nullopt), (IdSet{alice, bob, nobody}));
  for (const RecallHit& h : f.search("green tea", "alice")) EXPECT_EQ(h.record.user_id, "alice");
}

TEST(MasWordSearch, KeywordCandidatesFillKWithinTheRecordFilters) {
  WordsFixture f;
  // Many memories hold the word; those of the asked category come back.
  std::vector<MemoryId> work;
  for (int i = 0; i < 100; ++i) {
    MemoryInput in = WordsFixture::text_only("meeting notes number " + std::to_string(i), "alice");
    if (i % 10 == 0) in.category = "work";
    auto id = mas_store_allow_duplicates(*f.engine, std::move(in));
    ASSERT_TRUE(id);
    if (i % 10 == 0) work.push_back(*id);
  }
  RecallQuery q;
  q.text = "meeting";
  q.user_id = "alice";
  q.category = "work";
  q.k = 10;
  q.created_after = std::numeric_limits<int64_t>::max();
  auto hits = mas_recall(*f.engine, q);
  ASSERT_TRUE(hits);
  IdSet found;
  for (const RecallHit& h : *hits) found.insert(h.id);
  EXPECT_EQ(found, IdSet(work.begin(), work.end()));
}

// A client's embedding is compared with the memories that have one; a
// memory stored without one is compared by its words, whatever its vector
// happens to be.
TEST(MasWordSearch, AHashEmbeddingIsNeverComparedAsAVector) {
  WordsFixture f;
  const std::vector<float> stand_in = hash_embedding("blue kettle", kDim);
  const MemoryId text_only = f.store("blue kettle", "alice");
  auto with_client = mas_store_allow_duplicates(*f.engine, input_for("red bicycle", "alice", stand_in));
  ASSERT_TRUE(with_client);
  mas_wait_pending_writes(*f.engine);
  EXPECT_TRUE(entry_of(f, text_only)->stand_in_vector);
  EXPECT_FALSE(entry_of(f, *with_client)->stand_in_vector);

  // A client's vector equal to the stand-in: only the client's memory is near.
  RecallQuery q;
  q.text = "nothing alike";
  q.user_id = "alice";
  q.k = 2;
  q.embedding = stand_in;
  auto hits = mas_recall(*f.engine, q);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, *with_client);
  // S 0.4 against 0, weighted by 1 - 0.3 (the default emotion weight).
  EXPECT_NEAR((*hits)[0].score - (*hits)[1].score, 0.4f * 0.7f, 1e-5);

  // A query's own stand-in compares with no vector: the words decide.
  const std::vector<RecallHit> words = f.search("red bicycle");
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words[0].id, *with_client);
  const std::vector<RecallHit> kettle = f.search("kettle");
  ASSERT_FALSE(kettle.empty());
  EXPECT_EQ(kettle[0].id, text_only);
}

TEST(MasWordSearch, AProfileFactsVectorOfItsValueIsAStandIn) {
  WordsFixture f;
  auto fact = mas_upsert_profile_fact(*f.engine, "alice", "city", "Oslo", std::nullopt, std::nullopt,
                                      hash_embedding("Oslo", kDim));
  ASSERT_TRUE(fact);
  mas_wait_pending_writes(*f.engine);
  auto entry = entry_of(f, fact->id);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->stand_in_vector);
  EXPECT_EQ(f.by_words("oslo"), IdSet{fact->id});
}

// The whole index, as the finds of every word the test's memories use.
std::vector<IdSet> finds(WordsFixture& f, const std::vector<std::string>& words) {
  std::vector<IdSet> out;
  for (const std::string& w : words) out.push_back(f.indexed(w));
  return out;
}

TEST(MasWordIndexUpkeep, FollowsEveryChangeAndEveryStart) {
  WordsFixture f;
  const std::vector<std::string> vocabulary = {"lighthouse", "harbour", "keeper", "master", "paris", "berlin",
                                               "oslo",       "bergen",  "ferry",  "ephemeral", "city", "alice"};
  // Store, and a bulk store.
  const MemoryId keeper = f.store("the lighthouse keeper");
  std::vector<MemoryInput> bulk;
  for (const char* text : {"the ferry to Bergen", "the harbour wall", "an ephemeral note"}) {
    bulk.push_back(WordsFixture::text_only(text, "alice"));
  }
  bulk.back().ttl_days = 1;
  std::vector<Result<MemoryId>> stored = mas_store_many(*f.engine, std::move(bulk), true);
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& id : stored) ASSERT_TRUE(id);
  const MemoryId ferry = *stored[0], wall = *stored[1], ephemeral = *stored[2];
  EXPECT_EQ(f.indexed("lighthouse"), IdSet{keeper});
  EXPECT_EQ(f.indexed("bergen"), IdSet{ferry});
  EXPECT_EQ(f.indexed("harbour"), IdSet{wall});

  // An update: the new version's words in, the old version out.
  auto updated = mas_update(*f.engine, keeper, json(R"({"content": "the harbour master"})"));
  ASSERT_TRUE(updated);
  EXPECT_TRUE(f.indexed("lighthouse").empty());
  EXPECT_EQ(f.indexed("master"), IdSet{*updated});
  EXPECT_EQ(f.indexed("harbour"), (IdSet{wall, *updated}));

  // A forget.
  ASSERT_TRUE(mas_forget_default(*f.engine, wall, "test"));
  EXPECT_EQ(f.indexed("harbour"), IdSet{*updated});

  // A store that supersedes the user's older fact of its category.
  auto located = [&](const char* text, size_t axis_at) {
    MemoryInput in = input_for(text, "alice", axis(axis_at));
    in.category = "personal/location";
    auto id = mas_store(*f.engine, std::move(in));
    EXPECT_TRUE(id);
    return id ? *id : MemoryId{};
  };
  const MemoryId paris = located("Alice lives in Paris", 0);
  const MemoryId berlin = located("Alice lives in Berlin", 1);
  ASSERT_TRUE(is_superseded(f.engine->records.lock()->at(paris)));
  EXPECT_TRUE(f.indexed("paris").empty());
  EXPECT_EQ(f.indexed("berlin"), IdSet{berlin});

  // A profile fact rewritten in place: the same memory, its new words.
  auto oslo = mas_upsert_profile_fact(*f.engine, "alice", "city", "Oslo", std::nullopt, std::nullopt,
                                      hash_embedding("Oslo", kDim));
  ASSERT_TRUE(oslo);
  auto bergen = mas_upsert_profile_fact(*f.engine, "alice", "city", "Bergen", std::nullopt, std::nullopt,
                                        hash_embedding("Bergen", kDim));
  ASSERT_TRUE(bergen);
  EXPECT_EQ(bergen->id, oslo->id);
  EXPECT_TRUE(f.indexed("oslo").empty());
  EXPECT_EQ(f.indexed("bergen"), (IdSet{ferry, oslo->id}));

  // Expiry.
  f.clock->set_micros(kNow + 2 * kMicrosPerDay);
  EXPECT_EQ(ttl_expiry_tick(*f.engine), 1u);
  EXPECT_TRUE(f.indexed("ephemeral").empty());
  (void)ephemeral;

  // What the changes left is what a build from the maps gives; a start from
  // the whole log, then one from the snapshot it left, give it again.
  const std::vector<IdSet> kept = finds(f, vocabulary);
  const size_t held = f.engine->words.read([](const WordIndex& w) { return w.size(); });
  EXPECT_EQ(rebuild_word_index(*f.engine), held);
  EXPECT_EQ(finds(f, vocabulary), kept);
  const std::filesystem::path maps_snapshot = std::filesystem::path(f.engine->config.wal_path).parent_path() / "brain.maps.snap";
  ASSERT_FALSE(std::filesystem::exists(maps_snapshot));
  f.reopen();
  EXPECT_EQ(finds(f, vocabulary), kept);
  EXPECT_EQ(f.engine->words.read([](const WordIndex& w) { return w.size(); }), held);
  ASSERT_TRUE(mas_checkpoint(*f.engine));
  ASSERT_TRUE(std::filesystem::exists(maps_snapshot));
  f.reopen();
  EXPECT_EQ(finds(f, vocabulary), kept);
  EXPECT_EQ(f.by_words("bergen"), (IdSet{ferry, oslo->id}));
}

// An update that a second update overtakes between its log records and its
// words never puts its superseded version into the index.
TEST(MasWordIndexUpkeep, AnOvertakenUpdateLeavesNoWordsBehind) {
  WordsFixture f;
  const MemoryId first = f.store("the lighthouse keeper");
  std::optional<MemoryId> second, third;
  bool overtaken = false;
  f.engine->test_hook = [&](MasTestPoint point, const MemoryId& id) {
    if (point != MasTestPoint::kUpdateCommitted || overtaken) return;
    overtaken = true;
    second = id;
    auto later = mas_update(*f.engine, id, json(R"({"content": "the harbour master"})"));
    ASSERT_TRUE(later);
    third = *later;
  };
  auto updated = mas_update(*f.engine, first, json(R"({"content": "the ferry pilot"})"));
  f.engine->test_hook = nullptr;
  ASSERT_TRUE(updated);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(*updated, *second);
  f.engine->words.read([&](const WordIndex& words) {
    EXPECT_FALSE(words.contains(first));
    EXPECT_FALSE(words.contains(*second));
    EXPECT_TRUE(words.contains(*third));
    EXPECT_EQ(words.size(), 1u);
  });
}

TEST(MasWordIndexUpkeep, PersonalDataStrippedFromTheHotBufferStaysOutOfTheIndex) {
  for (const bool strip : {true, false}) {
    SCOPED_TRACE(strip ? "pii_strip_l0 on" : "pii_strip_l0 off");
    TempDir dir;
    BrainConfig c = small_config(dir.path());
    c.archive_key = std::string(64, 'a');
    c.pii_strip_l0 = strip;
    WordsFixture f(c);
    MemoryInput personal = WordsFixture::text_only("my passport number is in the drawer", "alice");
    personal.tags = {"pii:passport"};
    auto secret = mas_store_allow_duplicates(*f.engine, std::move(personal));
    ASSERT_TRUE(secret);
    const MemoryId plain = f.store("the passport office opens at nine");
    const IdSet expected = strip ? IdSet{plain} : IdSet{plain, *secret};
    EXPECT_EQ(f.by_words("passport"), expected);
    f.reopen();
    EXPECT_EQ(f.by_words("passport"), expected);
    EXPECT_EQ(entry_of(f, *secret)->words_kept_out, strip);
  }
}

}  // namespace
}  // namespace brain_core
