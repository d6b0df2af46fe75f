// Per-user views and profile facts: who sees which memory, the orders and
// texts of each view, the export, and the profile-fact upsert with its logged
// rewrite (kept across a restart, refused with the log, never matching
// another user's or a non-live fact).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/text/json_text.hpp"
#include "core/text/time_text.hpp"
#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/batched_read.hpp"
#include "mas/read/views.hpp"
#include "mas/text.hpp"
#include "mas_test_support.hpp"
#include "semantic/embedding_fit.hpp"
#include "test_support.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {
namespace {

using ::testing::ElementsAre;

// The ages in Mem are subtracted from this instant, and the expected timestamps in the export test
// are worked out from it, so a different value would break those literals.
constexpr int64_t kViewsNow = 1'750'000'000'000'000;  // 2025-06-15T15:06:40+00:00


// One memory put straight into the maps, with every field a view reads.
struct Mem {
  std::string text;
  // An empty optional gives a record that belongs to no user, which is a different case from a
  // record with another user's id.
  std::optional<std::string> user = "alice";
  float importance = 0.5f;
  float arousal = 0.0f;
  int64_t created_ago = 0;  // microseconds before kViewsNow
  // A negative age puts the time after kViewsNow: the export test uses -1 for an update one
  // microsecond in the future.
  int64_t updated_ago = 0;
  uint16_t flags = 0;
  std::optional<int64_t> ttl_days = std::nullopt;
  uint8_t emotion = 0;
  // When false, put() writes the record but no entry in the contents map. The export leaves such a
  // memory out, while the other views show it with an empty text.
  bool has_content = true;
  float valence = 0.0f;
  float dominance = 0.5f;
};

// The views only read the maps: one engine serves every view test, its maps
// emptied and its clock reset before each (building an engine is the slow part).
class MasViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    clock_ = std::make_shared<ManualClock>(kViewsNow);
    auto opened = mas_new(small_config(dir_->path()), clock_);
    // A failure here leaves engine_ null, which the check in SetUp turns into a failure of each
    // test instead of a null dereference.
    ASSERT_TRUE(opened.ok()) << opened.error();
    engine_ = *opened;
  }
  static void TearDownTestSuite() {
    // The engine goes before its folder, because it was opened on files under that path.
    engine_.reset();
    clock_.reset();
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(engine_);
    clock_->set_micros(kViewsNow);
    // Records and contents are the two maps that put() fills, so emptying them is enough to
    // isolate one view test from the next. Each lock lives for its own statement.
    engine_->records.lock()->clear();
    engine_->contents.lock()->clear();
  }

  // Bypasses the store path: no log entry, no embedding and no duplicate check. That lets a test
  // build states directly, such as an already expired or superseded memory, and keep several
  // memories with the same text.
  MemoryId put(const Mem& m) {
    const MemoryId id = MemoryId::random_v4();
    MemoryRecord r;
    r.user_id = m.user;
    // The tag is derived from the text, so a test can tell that a view took the tags from the
    // right record even after the content bytes have been replaced.
    r.tags = {"t:" + m.text};
    r.category = "misc";
    r.importance = m.importance;
    r.arousal = m.arousal;
    r.valence = m.valence;
    r.dominance = m.dominance;
    r.created_at = kViewsNow - m.created_ago;
    r.updated_at = kViewsNow - m.updated_ago;
    r.flags = m.flags;
    r.ttl_days = m.ttl_days;
    r.primary_emotion = m.emotion;
    // A fixed non-zero count, which the export test expects to find again in the exported memory.
    r.access_count = 3;
    engine_->records.lock()->insert_or_assign(id, r);
    if (m.has_content) engine_->contents.lock()->insert_or_assign(id, bytes_of(m.text));
    return id;
  }

  // The default limit is larger than the number of memories in the tests that rely on it, so
  // leaving it out means the whole list.
  std::vector<std::string> highlight_texts(std::string_view user, uint64_t limit = 100) {
    std::vector<std::string> out;
    for (const MemoryHighlight& h : mas_user_highlights(*engine_, user, limit)) out.push_back(h.content);
    return out;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::shared_ptr<ManualClock> clock_;
  static inline std::shared_ptr<MasEngine> engine_;
};

// The profile-fact upsert writes the log: a fresh engine per test, restartable.
class MasProfileFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>(kViewsNow);
    auto opened = mas_new(small_config(dir_.path()), clock_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    engine_ = *opened;
  }
  void TearDown() override {
    // Background writes have to finish while the engine and its folder still exist. The null check
    // covers a SetUp or a restart that failed to open an engine.
    if (engine_) mas_wait_pending_writes(*engine_);
  }

  // Restarts the engine on the same folder (the maps come back from the log).
  void restart() {
    // A write still pending when the engine is dropped might be missing from the log, and the
    // reopened engine could then differ for reasons the test is not about.
    mas_wait_pending_writes(*engine_);
    // The old engine is released before the new one opens, so that two engines do not work on the
    // same folder and log at once.
    engine_.reset();
    auto opened = mas_new(small_config(dir_.path()), clock_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    engine_ = *opened;
  }

  // Declared before engine_, so it is destroyed after it: members are destroyed in reverse order,
  // and the folder outlives the engine using it.
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<MasEngine> engine_;
};

// ---------------------------------------------------------------- visibility

struct VisibilityCase {
  const char* name;
  Mem mem;
  bool visible;
};

// Each case puts one memory alone into the maps and asks five views about it as alice. A visible
// memory must appear in all five and a hidden one in none, which keeps the views' filters in
// agreement with each other.
TEST_F(MasViews, EveryViewShowsOnlyTheUsersLiveUnexpiredMemories) {
  // An age of ten days lies between the times to live used below: 5 days have run out, 11 days
  // have not.
  const int64_t ten_days = 10 * kMicrosPerDay;
  const VisibilityCase cases[] = {
      {"own live memory", {.text = "own"}, true},
      {"another user's", {.text = "other", .user = "bob"}, false},
      {"a prefix of the user id", {.text = "prefix", .user = "alic"}, false},
      {"the user id with a suffix", {.text = "suffix", .user = "alice2"}, false},
      {"no user id", {.text = "nobody", .user = std::nullopt}, false},
      {"superseded", {.text = "superseded", .flags = kFlagSuperseded}, false},
      {"deleted", {.text = "deleted", .flags = kFlagDeleted}, false},
      {"unpinned, time to live run out", {.text = "expired", .created_ago = ten_days, .ttl_days = 5}, false},
      {"pinned, time to live run out",
       {.text = "pinned", .created_ago = ten_days, .flags = kFlagPinned, .ttl_days = 5},
       true},
      {"time to live not yet run out", {.text = "young", .created_ago = ten_days, .ttl_days = 11}, true},
      {"time to live 0 never runs out", {.text = "zero ttl", .created_ago = ten_days, .ttl_days = 0}, true},
  };
  for (const VisibilityCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->records.lock()->clear();
    engine_->contents.lock()->clear();
    Mem m = c.mem;
    // Arousal 0.9 passes the strong-event threshold of 0.5 used below, and code 3 gives the label
    // Anger. A memory missing from either view is then missing because of its visibility and not
    // because of its values.
    m.arousal = 0.9f;
    m.emotion = 3;
    // The age has to stay inside the 30-day window of the summary call below, otherwise a visible
    // memory would drop out of the summary for being old.
    m.created_ago = std::min<int64_t>(m.created_ago, ten_days);
    const MemoryId id = put(m);

    const auto highlights = mas_user_highlights(*engine_, "alice", 10);
    EXPECT_EQ(highlights.size(), c.visible ? 1u : 0u);
    // With nothing to show, the summary is this fixed sentence and not an empty string.
    EXPECT_EQ(mas_recent_summary(*engine_, "alice", 30, 10), c.visible ? m.text : "No recent memories.");
    const auto strong = mas_last_strong_event(*engine_, "alice", 0.5f);
    EXPECT_EQ(strong.has_value(), c.visible);
    if (strong) {
      EXPECT_EQ(strong->id, id);
    }
    const auto emotion = mas_user_emotion_summary(*engine_, "alice");
    EXPECT_EQ(emotion.has_value(), c.visible);
    if (emotion) {
      EXPECT_EQ(emotion->dominant_emotion, "Anger");
    }
    EXPECT_EQ(mas_export_user_profile(*engine_, "alice").memories.size(), c.visible ? 1u : 0u);
  }
}

TEST_F(MasViews, UnknownUserGetsEmptyViews) {
  // Alice has a memory with the highest arousal, so the empty results below come from the user
  // filter and not from empty maps.
  put({.text = "a", .arousal = 1.0f});
  EXPECT_TRUE(mas_user_highlights(*engine_, "nobody", 10).empty());
  EXPECT_EQ(mas_recent_summary(*engine_, "nobody", 7, 10), "No recent memories.");
  // Threshold 0 would accept the arousal of 1.0 stored above, which leaves the user id as the
  // reason for finding nothing.
  EXPECT_FALSE(mas_last_strong_event(*engine_, "nobody", 0.0f).has_value());
  EXPECT_FALSE(mas_user_emotion_summary(*engine_, "nobody").has_value());
  // The export of an unknown user is not an error: it is a complete head with the asked user id, a
  // zero count and no earliest or latest time.
  const PortableUserProfile p = mas_export_user_profile(*engine_, "nobody");
  EXPECT_EQ(p.schema_version, 1u);
  EXPECT_EQ(p.user_id, "nobody");
  EXPECT_TRUE(p.memories.empty());
  EXPECT_EQ(p.stats.total_memories, 0u);
  EXPECT_FALSE(p.stats.earliest_memory.has_value());
  EXPECT_FALSE(p.stats.latest_memory.has_value());
}

// ---------------------------------------------------------------- highlights and summary

TEST_F(MasViews, HighlightsAreTheMostImportantFirstWithNaNLast) {
  put({.text = "low", .importance = 0.3f});
  // NaN compares false with every number, so a plain greater-than is not a valid sort order once
  // it is present. The view has to give it a definite place, which is the end.
  put({.text = "nan", .importance = std::numeric_limits<float>::quiet_NaN()});
  put({.text = "high1", .importance = 0.9f});
  put({.text = "high2", .importance = 0.9f});
  put({.text = "mid", .importance = 0.5f});

  auto two = highlight_texts("alice", 2);
  // The two memories tie at 0.9 and the test fixes no order between them, so the texts are sorted
  // before they are compared.
  std::sort(two.begin(), two.end());
  EXPECT_THAT(two, ElementsAre("high1", "high2"));
  const auto all = highlight_texts("alice");
  ASSERT_EQ(all.size(), 5u);
  // Positions 0 and 1 belong to the tied pair checked above, so the exact order is checked from
  // position 2 on.
  EXPECT_EQ(all[2], "mid");
  EXPECT_EQ(all[3], "low");
  EXPECT_EQ(all[4], "nan");
  EXPECT_TRUE(mas_user_highlights(*engine_, "alice", 0).empty());
}

TEST_F(MasViews, HighlightCarriesTheRecordsFieldsAndTheDecodedText) {
  const MemoryId id = put({.text = "x", .importance = 0.7f, .arousal = 0.4f, .valence = -0.25f});
  // The byte 0xFF cannot occur in UTF-8. The view must decode it to the replacement character
  // U+FFFD, whose bytes are EF BF BD, and must not hand out invalid text.
  engine_->contents.lock()->at(id) = Bytes{'o', 'k', 0xFF};
  const auto h = mas_user_highlights(*engine_, "alice", 1);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].content, "ok\xEF\xBF\xBD");
  EXPECT_EQ(h[0].tags, std::vector<std::string>{"t:x"});
  EXPECT_EQ(h[0].id, id);
  EXPECT_EQ(h[0].importance, 0.7f);
  EXPECT_EQ(h[0].valence, -0.25f);
  EXPECT_EQ(h[0].arousal, 0.4f);
}

struct SummaryCase {
  const char* name;
  uint64_t days;
  uint64_t limit;
  const char* expected;
};

// The window chooses by creation time, but the order is by importance: for seven days b (0.8)
// comes before a (0.2) and now (0.1), although now is the newest. The limit is applied after that
// order, so a limit of two keeps b and a.
TEST_F(MasViews, RecentSummaryWindowOrderAndLimit) {
  put({.text = "a", .importance = 0.2f, .created_ago = 2 * kMicrosPerDay});
  put({.text = "b", .importance = 0.8f, .created_ago = 2 * kMicrosPerDay - 1});
  // Created exactly ten days ago, so the ten-day case shows that the start of the window is
  // inclusive.
  put({.text = "old", .importance = 0.9f, .created_ago = 10 * kMicrosPerDay});
  put({.text = "now", .importance = 0.1f, .created_ago = 0});
  // The highest importance of the set, so it would lead the summaries if deleted memories were not
  // filtered out.
  put({.text = "gone", .importance = 1.0f, .flags = kFlagDeleted});
  // With zero days the window starts at the present moment, which still admits a memory created in
  // that same microsecond. The largest day count would overflow when turned into microseconds, so
  // it must act as a window without a start.
  const SummaryCase cases[] = {
      {"last week", 7, 10, "b | a | now"},
      {"limit two", 7, 2, "b | a"},
      {"limit zero", 7, 0, "No recent memories."},
      {"days zero: created at or after now", 0, 10, "now"},
      {"ten days reach the old one", 10, 10, "old | b | a | now"},
      {"a span beyond the clock saturates", std::numeric_limits<uint64_t>::max(), 10, "old | b | a | now"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mas_recent_summary(*engine_, "alice", c.days, c.limit), c.expected);
  }
}

// ---------------------------------------------------------------- strongest event

TEST_F(MasViews, LastStrongEventIsTheLatestUpdatedAboveTheThreshold) {
  // The threshold is inclusive and the latest update wins over the higher arousal: this memory has
  // 0.5 and was updated 10 microseconds ago, so it beats the one with 0.9 updated 20 microseconds
  // ago.
  const MemoryId at = put({.text = "at threshold", .arousal = 0.5f, .updated_ago = 10});
  const MemoryId above = put({.text = "above", .arousal = 0.9f, .updated_ago = 20});
  // This and the NaN memory have the newest update times, so either would win if the arousal test
  // let it through.
  put({.text = "below", .arousal = 0.49f, .updated_ago = 0});
  put({.text = "nan", .arousal = std::numeric_limits<float>::quiet_NaN(), .updated_ago = 0});

  auto strong = mas_last_strong_event(*engine_, "alice", 0.5f);
  ASSERT_TRUE(strong.has_value());
  EXPECT_EQ(strong->id, at);
  EXPECT_EQ(strong->content, "at threshold");

  // Moves the 0.9 memory to 5 microseconds ago, ahead of the other at 10, and the answer must
  // change with it.
  engine_->records.lock()->at(above).updated_at = kViewsNow - 5;
  strong = mas_last_strong_event(*engine_, "alice", 0.5f);
  ASSERT_TRUE(strong.has_value());
  EXPECT_EQ(strong->id, above);

  EXPECT_FALSE(mas_last_strong_event(*engine_, "alice", 0.95f).has_value());
  // No arousal is greater than or equal to NaN, so a NaN threshold finds nothing instead of
  // accepting everything.
  EXPECT_FALSE(mas_last_strong_event(*engine_, "alice", std::numeric_limits<float>::quiet_NaN()).has_value());
}

// ---------------------------------------------------------------- emotion aggregate

TEST_F(MasViews, EmotionSummaryCountsMeansAndDominantLabel) {
  // Codes 1 and 0 occur twice each and code 2 once, which sets up a tie for the dominant label.
  const uint8_t emotions[] = {1, 1, 2, 0, 0};
  // The valences add up to 0.5, and 0.5 / 5 gives the expected mean of 0.1.
  const float valences[] = {0.5f, 0.5f, -0.5f, 0.0f, 0.0f};
  for (size_t i = 0; i < 5; ++i) {
    // Arousal runs 0, 0.2, 0.4, 0.6, 0.8, with sum 2.0 and mean 0.4. Dominance is 1.0 because the
    // default of 0.5 would not show whether the field was carried over.
    put({.text = "e" + std::to_string(i), .arousal = 0.2f * static_cast<float>(i), .emotion = emotions[i],
         .valence = valences[i], .dominance = 1.0f});
  }
  // If bob's memory were counted, code 2 would also reach two and win the tie as the greatest
  // code, and the label would be Sadness.
  put({.text = "other user", .user = "bob", .emotion = 2});
  auto s = mas_user_emotion_summary(*engine_, "alice");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->count, 5u);
  // Joy and None tie at two each; the greater code wins the tie.
  EXPECT_EQ(s->dominant_emotion, "Joy");
  EXPECT_FLOAT_EQ(s->mean_valence, 0.1f);
  EXPECT_FLOAT_EQ(s->mean_arousal, 0.4f);
  EXPECT_FLOAT_EQ(s->mean_dominance, 1.0f);

  engine_->records.lock()->clear();
  // Both new memories have code 0. None is then the dominant label itself, and the summary still
  // exists, with a count of 2.
  put({.text = "calm"});
  put({.text = "calm too"});
  s = mas_user_emotion_summary(*engine_, "alice");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->dominant_emotion, "None");
  EXPECT_EQ(s->count, 2u);
}

TEST(MasViewsLabels, PrimaryEmotionLabels) {
  const std::pair<uint8_t, const char*> cases[] = {{0, "None"},     {1, "Joy"},     {2, "Sadness"},
                                                   {3, "Anger"},    {4, "Fear"},    {5, "Surprise"},
                                                   {6, "Disgust"},  {7, "Trust"},   {8, "None"},
                                                   {255, "None"}};
  // Codes above 7 fall back to None: 8 is the first one past the table and 255 the largest a
  // uint8_t holds. The cast to int prints the code as a number, since a uint8_t would be streamed
  // as a character.
  for (const auto& [code, label] : cases) EXPECT_EQ(primary_emotion_label(code), label) << int(code);
}

// ---------------------------------------------------------------- export

TEST_F(MasViews, ExportListsMemoriesOldestFirstAndLeavesOutThoseWithoutContent) {
  // The memories are put in an order that is not their order of age, so the oldest-first result
  // has to come from sorting.
  const MemoryId newest = put({.text = "newest", .importance = 0.7f, .created_ago = 0});
  // Three days and a quarter second before 15:06:40 is 15:06:39.750 three days earlier. The
  // expected texts also show how fractions are written: none for a whole second, three digits for
  // whole milliseconds, six otherwise.
  const MemoryId oldest = put({.text = "oldest", .importance = 0.9f, .created_ago = 3 * kMicrosPerDay + 250'000});
  put({.text = "middle", .importance = 0.8f, .created_ago = kMicrosPerDay + 1});
  // Arousal 1.0 and an update time one microsecond after kViewsNow make this the answer of the
  // strong-event view at the end of the test, while its missing content keeps it out of the
  // export.
  put({.text = "no content", .importance = 0.1f, .arousal = 1.0f, .created_ago = 2 * kMicrosPerDay,
       .updated_ago = -1, .has_content = false});
  // A record without a category must be exported without one, not with an empty string.
  engine_->records.lock()->at(newest).category.reset();

  // Moves the clock 1.5 milliseconds on, so that the export time, .001500, can be told apart from
  // the creation time of the newest memory.
  clock_->advance_micros(1'500);
  const PortableUserProfile p = mas_export_user_profile(*engine_, "alice");
  EXPECT_EQ(p.schema_version, 1u);
  EXPECT_EQ(p.exported_at, "2025-06-15T15:06:40.001500+00:00");
  ASSERT_EQ(p.memories.size(), 3u);
  EXPECT_EQ(p.memories[0].content, "oldest");
  EXPECT_EQ(p.memories[1].content, "middle");
  EXPECT_EQ(p.memories[2].content, "newest");
  // The statistics count what is exported: three memories, not the four records alice has.
  EXPECT_EQ(p.stats.total_memories, 3u);
  EXPECT_EQ(p.stats.earliest_memory, "2025-06-12T15:06:39.750+00:00");
  EXPECT_EQ(p.stats.latest_memory, "2025-06-15T15:06:40+00:00");
  EXPECT_EQ(p.memories[1].created_at, "2025-06-14T15:06:39.999999+00:00");

  const PortableProfileMemory& first = p.memories[0];
  EXPECT_EQ(first.id, oldest.to_string());
  EXPECT_EQ(first.tags, std::vector<std::string>{"t:oldest"});
  EXPECT_EQ(first.category, "misc");
  EXPECT_EQ(first.access_count, 3u);
  EXPECT_FALSE(p.memories[2].category.has_value());

  // The other views show the content-less memory with an empty text.
  EXPECT_EQ(highlight_texts("alice").size(), 4u);
  // Ordered by importance, the memory without content (0.1) comes last. Its empty text leaves a
  // trailing separator in the summary.
  EXPECT_EQ(mas_recent_summary(*engine_, "alice", 7, 10), "oldest | middle | newest | ");
  const auto strong = mas_last_strong_event(*engine_, "alice", 0.9f);
  ASSERT_TRUE(strong.has_value());
  EXPECT_EQ(strong->content, "");
}

TEST_F(MasViews, ExportLeavesOutACreationTimeWithoutText) {
  const MemoryId far = put({.text = "far"});
  put({.text = "near"});
  // The smallest int64_t lies too far in the past to be written as a timestamp. The export drops
  // such a memory instead of giving it an empty or invalid creation time.
  engine_->records.lock()->at(far).created_at = std::numeric_limits<int64_t>::min();
  const auto items = collect_user_export_items(*engine_, "alice");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content, "near");
}

// ---------------------------------------------------------------- batched reads

// Real stores and forgets run between batches: a fresh engine per test.
class MasBatchedRead : public MasProfileFacts {
 protected:
  MemoryId store(const std::string& text, const std::string& user = "alice") {
    auto id = mas_store_allow_duplicates(*engine_, input_for(text, user));
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the caller gets a default id.
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error());
    // Waiting here keeps a background write of an earlier store from competing with a batch for
    // the maps, which could end that batch early and change the batch counts the tests expect.
    mas_wait_pending_writes(*engine_);
    return id.ok() ? *id : MemoryId{};
  }

  // The texts a reader hands out, batch by batch.
  static std::vector<std::vector<std::string>> read_texts(BatchedReader& reader) {
    std::vector<std::vector<std::string>> batches;
    // One call of next() fills one inner vector, so the result shows where the reader placed its
    // batch boundaries and not just the order of the texts.
    while (!reader.done()) {
      std::vector<std::string> batch;
      // The content pointer is null when a memory has no content or contents were not asked for.
      // The marker keeps that case apart from an empty text.
      reader.next([&](const MemoryId&, const MemoryRecord&, const Bytes* content, const SharedEmbedding*) {
        batch.push_back(content ? bytes_to_text(*content) : "<none>");
      });
      batches.push_back(std::move(batch));
    }
    return batches;
  }
};

// The user's snapshot is the map's list (every version, tombstones too),
// copied without visiting the records; the reader drops what is forgotten
// and hands superseded versions to its visitor, which decides.
TEST_F(MasBatchedRead, UserReaderSeesTheUsersMemoriesButNoTombstones) {
  const MemoryId a = store("a");
  const MemoryId b = store("b");
  const MemoryId gone = store("gone");
  store("bob's", "bob");
  const MemoryId old_version = store("old version");
  link_versions(*engine_, old_version, b);
  ASSERT_TRUE(mas_forget_default(*engine_, gone, "test"));

  std::vector<MemoryId> read;
  BatchedReader::of_user(*engine_, "alice").read_all([&](const MemoryId& id, const MemoryRecord&, const Bytes*,
                                                         const SharedEmbedding*) { read.push_back(id); });
  // The test fixes which ids are read, not their order. The superseded version is among them,
  // unlike in the views, and bob's memory and the forgotten one are not.
  EXPECT_THAT(read, ::testing::UnorderedElementsAre(a, b, old_version));
  // Five memories were stored. The engine-wide snapshot leaves out the forgotten and the
  // superseded one, which gives a, b and bob's. It therefore filters more strictly than the reader
  // above.
  EXPECT_EQ(snapshot_memory_ids(*engine_).size(), 3u);
  EXPECT_TRUE(snapshot_user_memory_ids(*engine_, "nobody").empty());
}

TEST_F(MasBatchedRead, BatchesFollowTheListAndCarryContentsAndEmbeddingsWhenAsked) {
  std::vector<MemoryId> ids;
  for (const char* t : {"m0", "m1", "m2", "m3", "m4"}) ids.push_back(store(t));
  // Five ids in batches of two give 2, 2 and 1: the last batch is short, and the order of the list
  // given is kept.
  BatchedReader reader(*engine_, ids, {.batch_size = 2});
  EXPECT_THAT(read_texts(reader), ElementsAre(ElementsAre("m0", "m1"), ElementsAre("m2", "m3"), ElementsAre("m4")));

  size_t visited = 0;
  // Contents are switched off and embeddings on, the reverse of what the texts above needed. The
  // visitor must then get a null content pointer and a real embedding for each memory.
  BatchedReader bare(*engine_, ids, {.batch_size = 10, .contents = false, .embeddings = true});
  bare.read_all([&](const MemoryId&, const MemoryRecord&, const Bytes* content, const SharedEmbedding* emb) {
    ++visited;
    EXPECT_EQ(content, nullptr);
    ASSERT_NE(emb, nullptr);
    EXPECT_EQ(emb->size(), 8u);
  });
  EXPECT_EQ(visited, 5u);
}

// The gate runs where the reader stands between two batches: a store there
// completes (no map is held; a held one would deadlock or trip the rank
// checker), and a forget there drops the id from the batch that follows.
TEST_F(MasBatchedRead, StoresCompleteAndForgetsTakeEffectBetweenBatches) {
  std::vector<MemoryId> ids;
  for (const char* t : {"m0", "m1", "m2", "m3", "m4", "m5"}) ids.push_back(store(t));
  std::vector<MemoryId> gate_ids;
  std::optional<MemoryId> stored_between;
  engine_->test_hook = [&](MasTestPoint point, const MemoryId& next) {
    // The hook is called at several points of the engine's work. The others are ignored, so
    // gate_ids counts nothing but the gaps between batches.
    if (point != MasTestPoint::kBetweenReadBatches) return;
    gate_ids.push_back(next);
    // The store and the forget run in the first gap alone. The id forgotten is the one passed to
    // the hook, which the reader has not handed out yet.
    if (gate_ids.size() == 1) {
      auto id = mas_store_allow_duplicates(*engine_, input_for("stored between", "alice"));
      ASSERT_TRUE(id.ok());
      stored_between = *id;
      ASSERT_TRUE(mas_forget_default(*engine_, next, "between batches"));
      // The store's durable write, left running, could wait for the next
      // batch's maps and end that batch early (one gap more).
      mas_wait_pending_writes(*engine_);
    }
  };
  // The user's list of ids is fixed here, before the hook runs, which is why the memory stored in
  // the gap does not show up in this read.
  BatchedReader reader = BatchedReader::of_user(*engine_, "alice", {.batch_size = 2});
  std::vector<MemoryId> read;
  reader.read_all([&](const MemoryId& id, const MemoryRecord&, const Bytes*, const SharedEmbedding*) {
    read.push_back(id);
  });
  // The hook holds references to local variables of this test, so it is removed before they go out
  // of scope.
  engine_->test_hook = nullptr;
  mas_wait_pending_writes(*engine_);

  ASSERT_EQ(gate_ids.size(), 2u);  // three batches, two gaps
  ASSERT_TRUE(stored_between.has_value());
  EXPECT_EQ(read.size(), 5u);  // six in the snapshot, one forgotten before its batch
  EXPECT_EQ(std::count(read.begin(), read.end(), gate_ids[0]), 0);
  EXPECT_EQ(std::count(read.begin(), read.end(), *stored_between), 0);  // stored after the snapshot
  EXPECT_TRUE(engine_->records.lock()->contains(*stored_between));
}

// A store that finds a batch holding the maps waits for the memory being
// read, not for the rest of the batch: the batch ends there and the next
// gap comes after one memory, where the store completes.
TEST_F(MasBatchedRead, ABatchEndsForAStoreWaitingForItsMaps) {
  std::vector<MemoryId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(store("m" + std::to_string(i)));
  std::thread storing;
  std::optional<MemoryId> stored;
  std::vector<MemoryId> read;
  size_t read_before_gap = 0;
  engine_->test_hook = [&](MasTestPoint point, const MemoryId&) {
    // Starts the store from inside a batch. While that thread has not been joined, further calls
    // in the same batch do not start another one.
    if (point == MasTestPoint::kInReadBatch && !storing.joinable()) {
      storing = std::thread([&] {
        auto id = mas_store_allow_duplicates(*engine_, input_for("stored during a batch", "bob"));
        if (id) stored = *id;
      });
      // Deterministic: the store is blocked on a map this batch holds.
      while (!engine_->records.has_waiters()) std::this_thread::yield();
    }
    // A count of 0 marks the first gap, since at least one memory has been read by then. Later
    // gaps must not overwrite the number or join again.
    if (point == MasTestPoint::kBetweenReadBatches && read_before_gap == 0) {
      read_before_gap = read.size();
      storing.join();  // nothing is held here, so the store completes
    }
  };
  // The batch size is far above the six ids, so a gap can only come from the batch ending early
  // for the waiting store.
  BatchedReader reader(*engine_, ids, {.batch_size = 100});
  reader.read_all([&](const MemoryId& id, const MemoryRecord&, const Bytes*, const SharedEmbedding*) {
    read.push_back(id);
  });
  engine_->test_hook = nullptr;
  // After the join in the gap the thread is no longer joinable, so a later batch can start another
  // store, and this line collects it. Destroying a joinable std::thread would terminate the
  // program, and stored may be read safely only after the join.
  if (storing.joinable()) storing.join();
  mas_wait_pending_writes(*engine_);

  EXPECT_EQ(read_before_gap, 1u);  // one batch of 100 would have read all six first
  // Ending a batch early must neither skip nor repeat a memory, nor change the order.
  EXPECT_EQ(read, ids);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(engine_->records.lock()->contains(*stored));
}

// The export as it was built before it was read in batches: one walk of the
// whole records and contents maps under both locks. The reference the
// batched export must match.
std::vector<PortableProfileMemory> whole_walk_export(MasEngine& engine, std::string_view user_id) {
  const int64_t now = engine.clock->now_micros();
  std::vector<std::pair<int64_t, PortableProfileMemory>> keyed;
  // Both locks are held until the function returns, so the reference describes one single state of
  // the two maps.
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  for (const auto& [id, rec] : *records) {
    // The same filter the visibility cases describe: the right user, live, and not expired at the
    // time read once at the start.
    if (!rec.user_id || *rec.user_id != user_id || !is_live(rec) || is_expired(rec, now)) continue;
    auto content = contents->find(id);
    if (content == contents->end()) continue;
    std::optional<std::string> created = micros_to_rfc3339(rec.created_at);
    if (!created) continue;
    PortableProfileMemory m{.id = id.to_string(), .content = bytes_to_text(content->second), .tags = rec.tags,
                            .created_at = std::move(*created), .category = rec.category,
                            .importance = rec.importance, .valence = rec.valence, .arousal = rec.arousal,
                            .access_count = rec.access_count};
    keyed.emplace_back(rec.created_at, std::move(m));
  }
  // Sorts by creation time alone, so equal times would keep the arbitrary order of the map walk.
  // The comparison with the batched export therefore needs distinct times.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PortableProfileMemory> out;
  for (auto& [key, m] : keyed) out.push_back(std::move(m));
  return out;
}

// The whole export read in batches of `batch`: the head and every memory.
PortableUserProfile export_in_batches(MasEngine& engine, std::string_view user, size_t batch) {
  UserExportReader reader(engine, user, batch);
  PortableUserProfile p = reader.head();
  // Each call appends one batch to the vector, and the loop ends when next() returns false. The
  // body is empty because the call in the condition does the work.
  while (reader.next(p.memories)) {
  }
  return p;
}

TEST_F(MasViews, BatchedExportGivesTheWholeWalksDocument) {
  // Distinct creation times: the one order every walk agrees on.
  for (int i = 0; i < 300; ++i) {
    Mem m{.text = "memory " + std::to_string(i), .importance = 0.001f * static_cast<float>(i)};
    // 7919 leaves 919 modulo 1000, which shares no factor with 1000, so the 300 remainders are all
    // different. The creation times are then distinct but far from the order of insertion, and
    // they span less than 17 minutes.
    m.created_ago = ((i * 7919) % 1000) * 1'000'003 + 1;
    // One record in five goes to bob, which leaves alice with 240 records before the other filters
    // apply.
    m.user = i % 5 == 0 ? std::optional<std::string>("bob") : std::optional<std::string>("alice");
    // A number divisible by both 11 and 13, such as 143, is marked as deleted.
    m.flags = i % 11 == 0 ? kFlagDeleted : (i % 13 == 0 ? kFlagSuperseded : 0);
    m.has_content = i % 17 != 0;
    // A time to live of one day with an age of more than two days makes the memory expired. The
    // two-day shift is larger than the whole span of the other ages, so the times stay distinct.
    // The comma puts both assignments under the if.
    if (i % 19 == 0) m.ttl_days = 1, m.created_ago += 2 * kMicrosPerDay;
    put(m);
  }
  const std::vector<PortableProfileMemory> whole = whole_walk_export(*engine_, "alice");
  // Makes sure that the filters above leave enough memories for the comparison to mean something;
  // two empty exports would be equal as well.
  ASSERT_GT(whole.size(), 150u);
  // Size 1 makes a gap after each memory and 7 cuts the list at uneven places, while 256 and 1000
  // are both larger than alice's 240 records and need no second batch.
  for (size_t batch : {1u, 7u, 256u, 1000u}) {
    SCOPED_TRACE(batch);
    const PortableUserProfile batched = export_in_batches(*engine_, "alice", batch);
    EXPECT_EQ(batched.memories, whole);
    EXPECT_EQ(batched.user_id, "alice");
    EXPECT_EQ(batched.stats.total_memories, whole.size());
    EXPECT_EQ(batched.stats.earliest_memory, whole.front().created_at);
    EXPECT_EQ(batched.stats.latest_memory, whole.back().created_at);
  }
  EXPECT_EQ(mas_export_user_profile(*engine_, "alice").memories, whole);
  EXPECT_EQ(collect_user_export_items(*engine_, "alice"), whole);
}

TEST_F(MasViews, ExportOrdersEqualCreationTimesById) {
  std::vector<std::string> ids;
  // Twenty memories share one creation time, so the sort by time decides nothing and the id has to
  // break the tie, also across batches of three.
  for (int i = 0; i < 20; ++i) ids.push_back(put({.text = "same time", .created_ago = 5}).to_string());
  std::sort(ids.begin(), ids.end());  // hyphenated lower-case hex sorts as the id does
  std::vector<std::string> exported;
  for (const auto& m : export_in_batches(*engine_, "alice", 3).memories) exported.push_back(m.id);
  EXPECT_EQ(exported, ids);
}

TEST_F(MasBatchedRead, ExportWhileStoresForgetsAndUpdatesRun) {
  std::vector<MemoryId> ids;
  for (int i = 0; i < 9; ++i) {
    // One millisecond between stores gives each memory its own creation time, so the export order
    // is the store order, m0 to m8.
    clock_->advance_micros(1'000);
    ids.push_back(store("m" + std::to_string(i)));
  }
  int gaps = 0;
  std::optional<MemoryId> stored_between, new_version;
  engine_->test_hook = [&](MasTestPoint point, const MemoryId&) {
    if (point != MasTestPoint::kBetweenReadBatches) return;
    ++gaps;
    if (gaps == 1) {  // in the first walk: a store, kept out of this export
      auto id = mas_store_allow_duplicates(*engine_, input_for("stored between", "alice"));
      ASSERT_TRUE(id.ok());
      stored_between = *id;
    }
  };
  UserExportReader reader(*engine_, "alice", 2);
  // The head is computed in the first walk and not corrected afterwards: it says nine, although
  // the second walk below delivers eight after m1 is forgotten.
  EXPECT_EQ(reader.head().stats.total_memories, 9u);
  // Between the walks: m1 is forgotten, m2 is replaced by a new version.
  ASSERT_TRUE(mas_forget_default(*engine_, ids[1], "between walks"));
  // The update creates a new version under another id. That id is not in the list from the first
  // walk, so the new text stays out of this export.
  auto updated = mas_update(*engine_, ids[2], json_parse(R"({"content": "m2 new"})").value());
  ASSERT_TRUE(updated.ok()) << updated.error();
  std::vector<PortableProfileMemory> items;
  while (reader.next(items)) {
  }
  engine_->test_hook = nullptr;
  mas_wait_pending_writes(*engine_);

  ASSERT_TRUE(stored_between.has_value());
  std::vector<std::string> texts;
  for (const auto& m : items) texts.push_back(m.content);
  EXPECT_THAT(texts, ElementsAre("m0", "m2", "m3", "m4", "m5", "m6", "m7", "m8"));
  // m2 keeps its place with its old id and old text, although it has been superseded since the
  // first walk. A forgotten memory drops out of a running export, a replaced one does not.
  EXPECT_EQ(items[1].id, ids[2].to_string());
}

// ---------------------------------------------------------------- profile facts

const std::vector<float> kEmb = {1, 0, 0, 0, 0, 0, 0, 0};

// at() throws when the memory has no content, so a missing entry fails the test instead of reading
// as an empty text.
std::string text_of(MasEngine& e, const MemoryId& id) { return bytes_to_text(e.contents.lock()->at(id)); }

// Counts the tags that name a fact's key. The plain tag "profile" has no colon and
// "category:profile" does not start with the prefix, so neither is counted.
size_t profile_key_tags(const MemoryRecord& r) {
  return static_cast<size_t>(
      std::count_if(r.tags.begin(), r.tags.end(), [](const std::string& t) { return t.starts_with("profile:"); }));
}

TEST_F(MasProfileFacts, UpsertCreatesThenRewritesTheSameFact) {
  auto created = mas_upsert_profile_fact(*engine_, "alice", "city", "Paris", std::nullopt, std::nullopt, kEmb);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(created->created);
  const MemoryId id = created->id;
  {
    // Copies the record, so the lock is released at the end of the statement and the checks work
    // on a stable copy.
    const MemoryRecord r = engine_->records.lock()->at(id);
    EXPECT_EQ(r.tags, (std::vector<std::string>{"profile", "profile:city", "user:alice", "category:profile"}));
    EXPECT_EQ(r.category, "profile");
    EXPECT_EQ(r.memory_type, 2);
    // A pinned memory stays visible after its time to live has run out, as the visibility cases
    // show.
    EXPECT_TRUE(is_pinned(r));
    EXPECT_EQ(r.modality, kModalityText);
  }
  EXPECT_EQ(text_of(*engine_, id), "city: Paris");

  clock_->advance_secs(60);
  auto updated = mas_upsert_profile_fact(*engine_, "alice", "city", "Rome", 0.75f, 30, {0, 2, 0});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_FALSE(updated->created);
  // The rewrite works in place: same id, and the version number checked below stays at 1. This
  // differs from mas_update, which gives the new text an id of its own.
  EXPECT_EQ(updated->id, id);
  const MemoryRecord r = engine_->records.lock()->at(id);
  EXPECT_EQ(profile_key_tags(r), 1u);
  // The key tag was second when the fact was created and is last now: the rewrite removes the old
  // key tag and appends it again, which keeps it from piling up.
  EXPECT_EQ(r.tags.back(), "profile:city");
  EXPECT_EQ(r.importance, 0.75f);
  EXPECT_EQ(r.ttl_days, 30);
  EXPECT_EQ(r.updated_at, kViewsNow + 60'000'000);
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(text_of(*engine_, id), "city: Rome");
  // The embedding is fitted to the engine's dimension, as a store fits it.
  EXPECT_EQ(engine_->embeddings.lock()->at(id), resize_embedding(std::vector<float>{0, 2, 0}, kDim));
  EXPECT_EQ(mas_recent_summary(*engine_, "alice", 1, 10), "city: Rome");

  // Without importance or time to live the rewrite keeps them; importance is clamped like a store's.
  ASSERT_TRUE(mas_upsert_profile_fact(*engine_, "alice", "city", "Oslo", std::nullopt, std::nullopt, kEmb).ok());
  EXPECT_EQ(engine_->records.lock()->at(id).importance, 0.75f);
  EXPECT_EQ(engine_->records.lock()->at(id).ttl_days, 30);
  // 7.0 is above the allowed range and is stored as 1.0.
  ASSERT_TRUE(mas_upsert_profile_fact(*engine_, "alice", "city", "Oslo", 7.0f, std::nullopt, kEmb).ok());
  EXPECT_EQ(engine_->records.lock()->at(id).importance, 1.0f);
  // Four upserts of the same key have left one record.
  EXPECT_EQ(engine_->records.lock()->size(), 1u);
}

TEST_F(MasProfileFacts, RewrittenFactSurvivesARestart) {
  auto created = mas_upsert_profile_fact(*engine_, "alice", "city", "Paris", 0.4f, std::nullopt, kEmb);
  ASSERT_TRUE(created.ok()) << created.error();
  // Five seconds between the two writes make the update time differ from the creation time, so the
  // checks after the restart can tell if one was restored in place of the other.
  clock_->advance_secs(5);
  auto updated = mas_upsert_profile_fact(*engine_, "alice", "city", "Rome", 0.6f, std::nullopt, {0, 1});
  ASSERT_TRUE(updated.ok()) << updated.error();
  const MemoryId id = created->id;
  const MemoryRecord before = engine_->records.lock()->at(id);

  restart();
  const MemoryRecord after = engine_->records.lock()->at(id);
  EXPECT_EQ(text_of(*engine_, id), "city: Rome");
  EXPECT_EQ(after.tags, before.tags);
  EXPECT_EQ(after.category, "profile");
  EXPECT_EQ(after.user_id, "alice");
  EXPECT_EQ(after.importance, 0.6f);
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_TRUE(is_pinned(after));
  EXPECT_EQ(engine_->embeddings.lock()->at(id), resize_embedding(std::vector<float>{0, 1}, kDim));

  // The restarted engine finds the same fact again.
  auto again = mas_upsert_profile_fact(*engine_, "alice", "city", "Lyon", std::nullopt, std::nullopt, kEmb);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->id, id);
  EXPECT_FALSE(again->created);
}

TEST_F(MasProfileFacts, RewriteOfAFactStoredWithAnotherCategoryKeepsCategoryAcrossRestart) {
  // This fact comes in through the ordinary store, with two key tags and a category of its own.
  // The upsert has to recognise it by its user and the tag profile:city alone.
  MemoryInput in = input_for("i live in paris", "alice");
  in.tags = {"profile:city", "profile:home"};
  in.category = "notes";
  auto stored = mas_store(*engine_, std::move(in));
  ASSERT_TRUE(stored.ok()) << stored.error();
  auto updated = mas_upsert_profile_fact(*engine_, "alice", "city", "Rome", std::nullopt, std::nullopt, kEmb);
  ASSERT_TRUE(updated.ok()) << updated.error();
  ASSERT_FALSE(updated->created);
  // The rewrite takes the fact over: the category changes from notes to profile, and profile:home
  // is removed together with the old key tag. The restarted engine must rebuild the same tags and
  // category from the log.
  const std::vector<std::string> tags = {"user:alice", "category:profile", "profile:city"};
  EXPECT_EQ(engine_->records.lock()->at(*stored).tags, tags);
  EXPECT_EQ(engine_->records.lock()->at(*stored).category, "profile");
  restart();
  EXPECT_EQ(engine_->records.lock()->at(*stored).tags, tags);
  EXPECT_EQ(engine_->records.lock()->at(*stored).category, "profile");
}

struct NoMatchCase {
  const char* name;
  std::optional<std::string> user;
  uint16_t flags;
  std::optional<int64_t> ttl_days;
};

TEST_F(MasProfileFacts, UpsertNeverMatchesAnotherUsersOrANonLiveFact) {
  // Each case breaks one condition of a match, while the tag profile:city fits in all of them. The
  // upsert must then create a new fact instead of rewriting the old one.
  const NoMatchCase cases[] = {
      {"another user's fact", "bob", 0, std::nullopt},
      {"a fact without user", std::nullopt, 0, std::nullopt},
      {"a forgotten fact", "alice", kFlagDeleted, std::nullopt},
      {"a superseded fact", "alice", kFlagSuperseded, std::nullopt},
      {"an expired fact", "alice", 0, 1},
  };
  for (const NoMatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->records.lock()->clear();
    engine_->contents.lock()->clear();
    const MemoryId old = MemoryId::random_v4();
    MemoryRecord r;
    r.user_id = c.user;
    r.tags = {"profile", "profile:city"};
    r.category = "profile";
    r.flags = c.flags;
    r.ttl_days = c.ttl_days;
    // Two days old, which exceeds the time to live of one day in the last case and also lies
    // outside the one-day summary at the end, so the old text cannot appear there.
    r.created_at = r.updated_at = kViewsNow - 2 * kMicrosPerDay;
    engine_->records.lock()->insert_or_assign(old, r);
    engine_->contents.lock()->insert_or_assign(old, bytes_of("city: Paris"));

    // A distinct embedding, so the store's near-duplicate check cannot take the old fact either.
    auto result = mas_upsert_profile_fact(*engine_, "alice", "city", "Rome", std::nullopt, std::nullopt,
                                          {0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->created);
    EXPECT_NE(result->id, old);
    // The old fact is not rewritten (the store may mark it superseded by the new one).
    const MemoryRecord kept = engine_->records.lock()->at(old);
    EXPECT_EQ(kept.tags, r.tags);
    EXPECT_EQ(kept.user_id, r.user_id);
    // After the upsert the old record must not count as a live fact of alice, or she would have
    // two facts for one key.
    EXPECT_FALSE(kept.user_id == "alice" && is_live(kept) && !is_expired(kept, clock_->now_micros()));
    EXPECT_EQ(text_of(*engine_, old), "city: Paris");
    EXPECT_EQ(mas_recent_summary(*engine_, "alice", 1, 10), "city: Rome");
  }
}

// Refuses every append, as a log poisoned by a failed flush does.
class RefusingFiles : public WalFileLayer {
 public:
  Status append(File& f, std::span<const struct iovec>) override {
    // Fails before anything is written, so the file keeps the entries it already had and can still
    // be read by a later restart.
    return fail("write " + f.path().string() + ": No space left on device");
  }
};

void refuse_wal_appends(MasEngine& engine) {
  // The lock is held until the new log is in place, so no other thread can find the slot empty in
  // between.
  auto log = engine.wal.lock();
  // The path is copied because the next line destroys the log object it is read from, which has to
  // be closed before the same file is opened again.
  const std::filesystem::path path = (*log)->path();
  log->reset();
  WalOptions options;
  options.files = std::make_shared<RefusingFiles>();
  auto reopened = wal_open(path, options);
  ASSERT_TRUE(reopened.ok());
  *log = std::move(*reopened);
}

TEST_F(MasProfileFacts, RewriteRefusedByTheLogChangesNothing) {
  auto created = mas_upsert_profile_fact(*engine_, "alice", "city", "Paris", 0.4f, std::nullopt, kEmb);
  ASSERT_TRUE(created.ok()) << created.error();
  const MemoryId id = created->id;
  const MemoryRecord record = engine_->records.lock()->at(id);
  const std::vector<float> embedding = engine_->embeddings.lock()->at(id);
  // The first write has to be in the log before the log is swapped, otherwise it could itself be
  // refused and the restart below would have nothing to bring back.
  mas_wait_pending_writes(*engine_);
  refuse_wal_appends(*engine_);

  clock_->advance_secs(1);
  // Text, importance, time to live and embedding all differ from the stored fact, and the clock
  // has moved, so a change of any one of them before the refusal would show up below.
  auto refused = mas_upsert_profile_fact(*engine_, "alice", "city", "Rome", 0.9f, 3, {0, 1});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), ::testing::StartsWith("wal append failed: "));
  // Compares the whole record, so tags, update time and time to live are covered too.
  EXPECT_EQ(engine_->records.lock()->at(id), record);
  EXPECT_EQ(text_of(*engine_, id), "city: Paris");
  EXPECT_EQ(engine_->embeddings.lock()->at(id), embedding);

  // The restarted engine opens the log without the refusing layer. It must find the first text,
  // which shows that the refused rewrite left nothing in the file.
  restart();
  EXPECT_EQ(text_of(*engine_, id), "city: Paris");
}

TEST_F(MasProfileFacts, ConcurrentUpsertsOfOneFactKeepOneFactWithOneKeyTag) {
  // The fact exists before the threads start, so each of their upserts is a rewrite and must
  // report the same id with created false.
  auto created = mas_upsert_profile_fact(*engine_, "alice", "city", "Paris", std::nullopt, std::nullopt, kEmb);
  ASSERT_TRUE(created.ok()) << created.error();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Thread number times 100 plus the round gives 80 different values, from c0 to c319, so
        // the final text identifies a single write.
        auto r = mas_upsert_profile_fact(*engine_, "alice", "city", "c" + std::to_string(t * 100 + i), std::nullopt,
                                         std::nullopt, kEmb);
        EXPECT_TRUE(r.ok() && r->id == created->id && !r->created);
        (void)mas_user_highlights(*engine_, "alice", 5);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which thread writes last is open. What must hold is that the log has the rewrites in the order
  // the maps took them, so that a restart ends with the same text.
  const std::string last = text_of(*engine_, created->id);
  EXPECT_EQ(profile_key_tags(engine_->records.lock()->at(created->id)), 1u);
  restart();
  EXPECT_EQ(text_of(*engine_, created->id), last);
}

}  // namespace
}  // namespace brain_core
