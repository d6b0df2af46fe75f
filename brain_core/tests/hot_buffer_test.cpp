// Tests of the hot buffer: capacity, replacement by lowest insertion score
// (ties, NaN, stale heap items), the score formula and the time stamps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hot_buffer.hpp"

using namespace brain_core;

namespace {

// A header whose score is exactly `importance` (emotional factor 1, no accesses).
HotHeader scored(float importance, uint8_t tag = 0) {
  HotHeader h;
  h.memory_id.bytes[0] = tag;
  h.valence = 1.0f;
  h.arousal = 0.0f;
  h.importance = importance;
  return h;
}

struct BufferFixture {
  explicit BufferFixture(uint64_t n) : buffer(std::move(hot_buffer_new(n, clock)).value()) {}
  bool insert(const HotHeader& h, const char* text = "") {
    auto r = hot_buffer_insert(buffer, h, to_bytes(text));
    EXPECT_TRUE(r.ok()) << r.error();
    return *r;
  }
  std::vector<uint8_t> tags() const {
    std::vector<uint8_t> out;
    for (const auto& e : buffer.slots()) out.push_back(e.header.memory_id.bytes[0]);
    return out;
  }
  // Tags from the newest entry to the oldest.
  std::vector<uint8_t> newest_first() const {
    std::vector<uint8_t> out;
    for (size_t s = buffer.newest_slot(); s != HotBuffer::kNoSlot; s = buffer.older_slot(s)) {
      out.push_back(buffer.slots()[s].header.memory_id.bytes[0]);
    }
    return out;
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  HotBuffer buffer;
};

}  // namespace

TEST(HotBuffer, CapacityZeroHoldsOneEntry) {
  BufferFixture f(0);
  EXPECT_EQ(f.buffer.capacity(), 1u);
  EXPECT_FALSE(f.insert(scored(0.5f, 1), "first"));
  EXPECT_TRUE(f.insert(scored(0.5f, 2), "second"));
  ASSERT_EQ(f.buffer.size(), 1u);
  EXPECT_EQ(as_chars(f.buffer.slots()[0].content), "second");
}

TEST(HotBuffer, ReplacementTakesTheLowestScoreThenTheLowestSlot) {
  struct Case {
    std::vector<float> scores;
    std::vector<uint8_t> after;  // tags by slot after one more insert (tag 9)
  } cases[] = {
      {{0.5f, 0.2f, 0.9f}, {1, 9, 3}},
      {{0.3f, 0.7f, 0.3f}, {9, 2, 3}},
      {{std::numeric_limits<float>::quiet_NaN(), 0.9f, 0.8f}, {1, 2, 9}},
  };
  for (const auto& c : cases) {
    BufferFixture f(3);
    for (size_t i = 0; i < c.scores.size(); ++i) EXPECT_FALSE(f.insert(scored(c.scores[i], uint8_t(i + 1))));
    EXPECT_TRUE(f.insert(scored(1.0f, 9)));
    EXPECT_EQ(f.buffer.size(), 3u);
    EXPECT_EQ(f.tags(), c.after);
  }
}

TEST(HotBuffer, AFreshLowEntryCanBeTheNextToGoAndOldItemsDoNotResurface) {
  BufferFixture f(2);
  f.insert(scored(0.1f, 1), "one");
  f.insert(scored(0.8f, 2), "two");
  EXPECT_TRUE(f.insert(scored(0.05f, 3), "three"));  // replaces slot 0
  EXPECT_TRUE(f.insert(scored(0.9f, 4), "four"));    // replaces the fresh low entry in slot 0
  EXPECT_EQ(f.tags(), (std::vector<uint8_t>{4, 2}));
  EXPECT_TRUE(f.insert(scored(0.95f, 5)));  // slot 1 (0.8) is now lowest
  EXPECT_EQ(f.tags(), (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(as_chars(f.buffer.slots()[0].content), "four");
}

// Once entries replace each other, slot order says nothing of age; the age
// order still lists every entry once, newest first.
TEST(HotBuffer, AgeOrderFollowsInsertionsAcrossReplacements) {
  BufferFixture f(3);
  EXPECT_TRUE(f.newest_first().empty());
  f.insert(scored(0.5f, 1));
  f.insert(scored(0.2f, 2));
  f.insert(scored(0.9f, 3));
  EXPECT_EQ(f.newest_first(), (std::vector<uint8_t>{3, 2, 1}));
  f.insert(scored(0.6f, 4));  // replaces 2, the middle one
  f.insert(scored(0.7f, 5));  // replaces 1, the oldest
  EXPECT_EQ(f.tags(), (std::vector<uint8_t>{5, 4, 3}));
  EXPECT_EQ(f.newest_first(), (std::vector<uint8_t>{5, 4, 3}));
  f.insert(scored(1.0f, 6));  // replaces 4, now the newest but one
  EXPECT_EQ(f.newest_first(), (std::vector<uint8_t>{6, 5, 3}));
  BufferFixture one(1);
  one.insert(scored(0.1f, 1));
  one.insert(scored(0.2f, 2));
  EXPECT_EQ(one.newest_first(), std::vector<uint8_t>{2});
}

TEST(HotBuffer, ScoreFormula) {
  HotHeader h;
  h.importance = 0.0f;
  EXPECT_EQ(hot_buffer_score(h), 0.0);
  h.importance = 1.0f;
  h.valence = -0.6f;
  h.arousal = 0.3f;
  h.access_count = 5;
  EXPECT_NEAR(hot_buffer_score(h), 0.95, 1e-6);
  EXPECT_EQ(hot_buffer_score(h), 0.01 * 5 + static_cast<double>(0.6f + 0.3f));
  h.valence = 0.0f;
  h.arousal = 0.0f;
  h.access_count = 0;
  EXPECT_EQ(hot_buffer_score(h), static_cast<double>(0.1f));
  h.valence = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(hot_buffer_score(h), static_cast<double>(0.1f));
}

TEST(HotBuffer, InsertStampsTheTimesWithNow) {
  BufferFixture f(4);
  HotHeader h = scored(0.5f, 1);
  h.created_at = 42;  // an imported memory's own creation time
  h.updated_at = 43;
  h.last_accessed = 44;
  f.clock->set_micros(1'700'000'123'456'789);
  f.insert(h, "x");
  const HotHeader& got = f.buffer.slots()[0].header;
  EXPECT_EQ(got.created_at, 1'700'000'123'456'789);
  EXPECT_EQ(got.updated_at, 1'700'000'123'456'789);
  EXPECT_EQ(got.last_accessed, 1'700'000'123'456'789);

  f.clock->set_micros(-1);
  auto r = hot_buffer_insert(f.buffer, h, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "system clock before epoch");
  EXPECT_EQ(f.buffer.size(), 1u);
}

TEST(HotBuffer, EntriesAreCopiedInSlotOrder) {
  BufferFixture f(3);
  f.insert(scored(0.5f, 1), "a");
  f.insert(scored(0.6f, 2), "b");
  auto copy = hot_buffer_entries(f.buffer);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(as_chars(copy[1].content), "b");
  EXPECT_EQ(copy[0].header.memory_id.bytes[0], 1);
}

TEST(HotBuffer, ImpossibleCapacityFailsAtCreation) {
  auto r = hot_buffer_new(std::numeric_limits<uint64_t>::max());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("out of memory"), std::string::npos);
}

TEST(HotBufferText, AReplacedEntryTakesItsSignatureWithIt) {
  BufferFixture f(1);
  f.insert(scored(0.1f, 1), "Anchor Alpha");
  f.insert(scored(0.9f, 2), "Harbour Omega");
  ASSERT_EQ(f.buffer.slots()[0].lowered, "harbour omega");
  EXPECT_EQ(f.buffer.signatures()[0].words, triple_signature("harbour omega").words);
  EXPECT_FALSE(NeedleMask(triple_bits("anchor")).admits(f.buffer.signatures()[0]));
}

TEST(HotBufferText, EntriesKeepTheirLowerCasedTextAndItsSignature) {
  BufferFixture f(4);
  f.insert(scored(0.5f, 1), "Große STRASSE am Meer");
  f.insert(scored(0.5f, 2), "bad \xff bytes");
  const HotEntry& text = f.buffer.slots()[0];
  EXPECT_TRUE(text.content_is_text);
  EXPECT_EQ(text.lowered, "große strasse am meer");
  EXPECT_EQ(std::string(text.content.begin(), text.content.end()), "Große STRASSE am Meer");  // stored as given
  const HotEntry& bad = f.buffer.slots()[1];
  EXPECT_FALSE(bad.content_is_text);
  EXPECT_TRUE(bad.lowered.empty());

  // Every substring of the text passes the signature test, read bit by bit
  // or word by word; short needles have no bits and pass everywhere.
  const TripleSignature& signature = f.buffer.signatures()[0];
  EXPECT_EQ(signature.words, triple_signature(text.lowered).words);
  for (size_t at = 0; at < text.lowered.size(); ++at) {
    for (size_t len = 1; at + len <= text.lowered.size(); ++len) {
      const auto bits = triple_bits(std::string_view(text.lowered).substr(at, len));
      EXPECT_TRUE(signature.may_contain(bits));
      EXPECT_TRUE(NeedleMask(bits).admits(signature));
    }
  }
  EXPECT_TRUE(triple_bits("ab").empty());
  // Content that is not text has no bits: only needles without bits pass it.
  EXPECT_FALSE(NeedleMask(triple_bits("str")).admits(f.buffer.signatures()[1]));
  // Words the text lacks are (with this text and hash) told apart without a search.
  for (const char* absent : {"lighthouse", "xyz", "sea", "mars"}) {
    EXPECT_FALSE(signature.may_contain(triple_bits(absent))) << absent;
    EXPECT_FALSE(NeedleMask(triple_bits(absent)).admits(signature)) << absent;
  }
}
