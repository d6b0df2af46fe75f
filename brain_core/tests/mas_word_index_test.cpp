#include "mas/state/word_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/consolidation/pass.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/read/views.hpp"
#include "mas/workers/workers.hpp"
#include "mas/write/word_upkeep.hpp"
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

// A start from a maps snapshot with pieces and a log tail after them builds
// the index from the maps once the tail is in (beside the tiers' tasks):
// what it finds is what the live engine found, and what a start from the
// whole log finds.
TEST(MasWordIndexUpkeep, AStartFromPiecesAndATailFindsWhatTheLiveEngineFound) {
  WordsFixture f;
  const std::vector<std::string> vocabulary = {"lighthouse", "harbour", "keeper", "ferry",  "bergen",
                                               "granite",    "orchard", "violin", "master", "glacier"};
  const MemoryId keeper = f.store("the lighthouse keeper");
  const MemoryId wall = f.store("the harbour wall of granite");
  ASSERT_TRUE(mas_checkpoint(*f.engine));
  // The next checkpoint adds a piece: an update, a forget and a store.
  f.engine->delta_policy = DeltaPolicy{100.0, 0};
  ASSERT_TRUE(mas_update(*f.engine, keeper, json(R"({"content": "the harbour master"})")));
  ASSERT_TRUE(mas_forget_default(*f.engine, wall, "test"));
  f.store("the ferry to Bergen");
  mas_wait_pending_writes(*f.engine);
  ASSERT_TRUE(mas_checkpoint(*f.engine));
  const std::filesystem::path log_folder = std::filesystem::path(f.engine->config.wal_path).parent_path();
  ASSERT_GT(std::filesystem::file_size(log_folder / "brain.maps.snap.delta"), 0u);
  // The tail: logged after the last checkpoint.
  f.store("an orchard beside the glacier");
  f.store("a violin in the orchard", "bob");
  const std::vector<IdSet> kept = finds(f, vocabulary);
  ASSERT_EQ(kept[1].size(), 1u);  // "harbour": the master, not the forgotten wall
  const size_t held = f.engine->words.read([](const WordIndex& w) { return w.size(); });

  f.reopen();
  EXPECT_EQ(finds(f, vocabulary), kept);
  EXPECT_EQ(f.engine->words.read([](const WordIndex& w) { return w.size(); }), held);
  EXPECT_EQ(f.by_words("violin", "bob").size(), 1u);

  mas_wait_pending_writes(*f.engine);
  f.engine.reset();
  std::filesystem::remove(log_folder / "brain.maps.snap.mark");
  f.open();
  EXPECT_EQ(finds(f, vocabulary), kept);
  EXPECT_EQ(f.engine->words.read([](const WordIndex& w) { return w.size(); }), held);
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

// A client's query vector (not the hash embedding of any text: its slots are
// not those of a text's bytes) whose cosine to every vector of the cases is
// positive, and a query word no memory holds.
const std::vector<float> kClientQuery = {0.5f, 0.4f, 0.3f, 0.6f, 0.2f, 0.7f, 0.1f, 0.8f};
constexpr const char* kForeignWord = "zeppelin";

// Two texts whose hash embeddings are near enough to generalise (cosine
// about 0.99 at dimension 8) and share four words.
constexpr const char* kTomatoes = "Erin waters the tomato garden";
constexpr const char* kTomatoesAgain = "erin waters her tomato garden";
constexpr const char* kTomatoFact = "Generalized fact: erin garden tomato waters";

std::vector<float> scaled(std::vector<float> v, float by) {
  for (float& x : v) x *= by;
  return v;
}

// Memories stored and changed as a client's requests make them, and what
// recall and the index make of their vectors.
struct StandInFixture : WordsFixture {
  // Important and recent, so that consolidation considers it.
  MemoryId store_important(const std::string& text, std::vector<float> embedding) {
    MemoryInput in = input_for(text, "alice", std::move(embedding));
    in.importance = 0.8f;
    auto id = mas_store_allow_duplicates(*engine, std::move(in));
    EXPECT_TRUE(id) << id.error();
    mas_wait_pending_writes(*engine);
    return id ? *id : MemoryId{};
  }
  MemoryId store_text_only(const std::string& text) { return store_important(text, hash_embedding(text, kDim)); }

  MemoryId update(const MemoryId& id, std::string_view changes) {
    auto updated = mas_update(*engine, id, json(changes));
    EXPECT_TRUE(updated) << updated.error();
    mas_wait_pending_writes(*engine);
    return updated ? *updated : MemoryId{};
  }

  // The one generalised fact a pass makes.
  MemoryId consolidate() {
    EXPECT_EQ(consolidation_run(*engine).facts, 1u);
    mas_wait_pending_writes(*engine);
    for (const auto& [id, record] : *engine->records.lock()) {
      if (record.memory_type == kMemoryTypeGeneralized) return id;
    }
    ADD_FAILURE() << "no generalised fact";
    return MemoryId{};
  }

  std::vector<float> vector_of(const MemoryId& id) {
    auto embeddings = engine->embeddings.lock();
    auto it = embeddings->find(id);
    return it == embeddings->end() ? std::vector<float>{} : std::vector<float>(it->second);
  }
  bool stand_in_by_its_text(const MemoryId& id) {
    const Bytes content = engine->contents.lock()->at(id);
    const std::vector<std::string> tags = engine->records.lock()->at(id).tags;
    return is_stand_in_vector(content, tags, vector_of(id));
  }
  bool stand_in_in_the_word_index(const MemoryId& id) {
    const std::optional<IndexedWords> entry = entry_of(*this, id);
    EXPECT_TRUE(entry.has_value());
    return entry && entry->stand_in_vector;
  }
  // S of the memory for a client's vector and a word it does not hold: the
  // hit's score above what it scores with S = 0.
  float similarity_term(const MemoryId& id) {
    RecallQuery q;
    q.text = kForeignWord;
    q.embedding = kClientQuery;
    q.k = 50;
    auto hits = mas_recall(*engine, q);
    EXPECT_TRUE(hits) << hits.error();
    for (const RecallHit& hit : hits ? *hits : std::vector<RecallHit>{}) {
      if (hit.id != id) continue;
      const std::optional<QueryEmotion> emotion = query_emotion(engine->emotion_engine, q.text);
      return hit.score - recall_score(hit.record, 0.0f, emotion, std::nullopt, engine->clock->now_micros());
    }
    ADD_FAILURE() << "not recalled";
    return -1.0f;
  }
};

struct StandInCase {
  const char* name;
  // Makes the memory the case is about and returns its id.
  std::function<MemoryId(StandInFixture&)> make;
  bool stand_in;
  // The vector the memory must carry.
  std::function<std::vector<float>(StandInFixture&)> vector;
};

// A memory stored without an embedding carries the hash embedding of its
// text, and every reader tells that stand-in from a client's vector by
// building it again from the text. The memories that updates and
// consolidation make from such memories stay recognisable the same way,
// also after a restart that replays the log.
TEST(MasWordSearch, UpdatesAndGeneralisedFactsKeepTheStandInRule) {
  const std::vector<float> client = at_cosine(0.6f);
  const std::vector<float> near_client = at_cosine(0.55f);
  const StandInCase cases[] = {
      {"text-only memory, new text", [](StandInFixture& f) {
         return f.update(f.store_text_only("the lighthouse keeper"), R"({"content": "a quiet harbour at dusk"})");
       },
       true, [](StandInFixture&) { return hash_embedding("a quiet harbour at dusk", kDim); }},
      {"text-only memory, new text and a client's vector", [&](StandInFixture& f) {
         return f.update(f.store_text_only("the lighthouse keeper"),
                         R"({"content": "a quiet harbour", "embedding": [0.6, 0.8, 0, 0, 0, 0, 0, 0]})");
       },
       false, [](StandInFixture&) { return std::vector<float>{0.6f, 0.8f, 0, 0, 0, 0, 0, 0}; }},
      {"text-only memory, new tags only", [](StandInFixture& f) {
         return f.update(f.store_text_only("the lighthouse keeper"), R"({"tags": ["sea"]})");
       },
       true, [](StandInFixture&) { return hash_embedding("the lighthouse keeper", kDim); }},
      {"client's vector, new text without one", [&](StandInFixture& f) {
         return f.update(f.store_important("the lighthouse keeper", client), R"({"content": "a quiet harbour"})");
       },
       false, [&](StandInFixture&) { return client; }},
      {"fact of two stand-ins", [](StandInFixture& f) {
         f.store_text_only(kTomatoes);
         f.store_text_only(kTomatoesAgain);
         return f.consolidate();
       },
       true, [](StandInFixture&) { return hash_embedding(kTomatoFact, kDim); }},
      {"fact of a stand-in and a client's vector", [](StandInFixture& f) {
         f.store_text_only(kTomatoes);
         f.store_important(kTomatoesAgain, scaled(hash_embedding(kTomatoes, kDim), 0.9f));
         return f.consolidate();
       },
       false, [](StandInFixture&) { return scaled(hash_embedding(kTomatoes, kDim), 0.9f); }},
      {"fact of two clients' vectors", [&](StandInFixture& f) {
         f.store_important(kTomatoes, client);
         f.store_important(kTomatoesAgain, near_client);
         return f.consolidate();
       },
       false, [&](StandInFixture&) {
         std::vector<float> mean(kDim);
         for (size_t i = 0; i < kDim; ++i) mean[i] = (client[i] + near_client[i]) * 0.5f;
         return mean;
       }},
  };
  for (const StandInCase& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFixture f;
    const MemoryId id = c.make(f);
    for (const char* when : {"live", "after a restart"}) {
      SCOPED_TRACE(when);
      EXPECT_EQ(f.vector_of(id), c.vector(f));
      EXPECT_EQ(f.stand_in_by_its_text(id), c.stand_in);
      EXPECT_EQ(f.stand_in_in_the_word_index(id), c.stand_in);
      if (c.stand_in) {
        EXPECT_EQ(f.similarity_term(id), 0.0f);
      } else {
        EXPECT_GT(f.similarity_term(id), 0.01f);
      }
      f.reopen();
    }
  }
}

}  // namespace
}  // namespace brain_core
