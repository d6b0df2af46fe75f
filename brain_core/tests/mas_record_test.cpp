// The memory record: its defaults, the live and expired predicates (with the
// saturating end of life), the scope read back from tags, the made-up record
// of recall, the hit's doubt mark and the tier names.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mas/record.hpp"
#include "test_support.hpp"

using namespace brain_core;

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
}  // namespace

TEST(MemoryRecord, DefaultsAreTheStoreConstants) {
  MemoryRecord r;
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.half_life_days, 7.0f);
  EXPECT_EQ(r.interval_days, 1.0f);
  EXPECT_EQ(r.ease, 2.5f);
  EXPECT_EQ(r.retention, 1.0f);
  EXPECT_EQ(r.prune_score, 0.0f);
  EXPECT_EQ(r.aux_weight, 0.1f);
  EXPECT_EQ(r.recall_count, 0u);
  EXPECT_EQ(r.repetitions, 0u);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.aux_code, 0);
  EXPECT_EQ(r.layer, kTierHotBuffer);
  EXPECT_FALSE(r.ttl_days || r.user_id || r.superseded_by || r.previous_version_id);
}

TEST(MemoryRecord, LiveAndExpired) {
  struct Case {
    uint16_t flags;
    std::optional<int64_t> ttl_days;
    int64_t created_at;
    int64_t now;
    bool live, expired;
  } cases[] = {
      {0x0000, std::nullopt, 0, kNow, true, false},
      {0x0001, 1, 0, kNow, true, false},  // pinned never expires
      {0x0003, std::nullopt, 0, kNow, false, false},
      {0x8001, std::nullopt, 0, kNow, false, false},
      {0x8000, 1, 0, kNow, false, true},  // a tombstone can also be expired
      {0x7FFD, std::nullopt, 0, kNow, true, false},
      {0x0000, 1, kNow - kMicrosPerDay, kNow, true, false},  // exactly one day: not yet
      {0x0000, 1, kNow - kMicrosPerDay - 1, kNow, true, true},
      {0x0000, 0, 0, kNow, true, false},
      {0x0000, -5, 0, kNow, true, false},
      {0x0000, kMax, kNow, kMax, true, false},       // end of life saturates: never
      {0x0000, 1, kMax - 10, kMax, true, false},     // created near the end of time
      {0x0000, 1, -3 * kMicrosPerDay, -kMicrosPerDay, true, true},  // before the epoch
  };
  for (const auto& c : cases) {
    MemoryRecord r;
    r.flags = c.flags;
    r.ttl_days = c.ttl_days;
    r.created_at = c.created_at;
    EXPECT_EQ(is_live(r), c.live) << std::hex << c.flags;
    EXPECT_EQ(is_expired(r, c.now), c.expired) << std::hex << c.flags << std::dec << " ttl "
                                                << c.ttl_days.value_or(-999) << " created " << c.created_at;
  }
}

TEST(MemoryRecord, ClientFlagsCannotMarkSupersededOrDeleted) {
  const uint16_t client = static_cast<uint16_t>(0xFFFF & kClientFlagMask);
  EXPECT_EQ(client, 0x7FFD);
  MemoryRecord r;
  r.flags = client;
  EXPECT_TRUE(is_pinned(r));
  EXPECT_TRUE(is_live(r));
  EXPECT_FALSE(is_superseded(r) || is_tombstone(r));
}

TEST(MemoryRecord, ScopeFromTagsTakesTheFirstOfEachPrefix) {
  MemoryRecord r;
  r.tags = {"pii", "user:", "user:b", "category:work", "session:s1", "category:other"};
  scope_from_tags(r);
  EXPECT_EQ(r.user_id, std::optional<std::string>(""));
  EXPECT_EQ(r.category, std::optional<std::string>("work"));
  EXPECT_EQ(r.session_id, std::optional<std::string>("s1"));

  r.tags = {"user:a", "user:b", "users:x"};
  scope_from_tags(r);
  EXPECT_EQ(r.user_id, std::optional<std::string>("a"));
  EXPECT_EQ(r.category, std::nullopt);
  EXPECT_EQ(r.session_id, std::nullopt);
}

TEST(MemoryRecord, PlaceholderRecordOfRecall) {
  MemoryRecord r = placeholder_record(kNow, kTierSemantic);
  EXPECT_EQ(r.created_at, kNow);
  EXPECT_EQ(r.updated_at, kNow);
  EXPECT_EQ(r.last_accessed_at, kNow);
  EXPECT_EQ(r.next_review_at, kNow + kMicrosPerDay);
  EXPECT_EQ(r.layer, kTierSemantic);
  EXPECT_EQ(r.importance, 0.0f);
  EXPECT_EQ(r.dominance, 0.0f);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(placeholder_record(kMax - 1, kTierEpisodic).next_review_at, kMax);
}

TEST(MemoryRecord, LiveCount) {
  RecordMap records;
  const uint16_t flags[] = {0x0000, 0x0001, 0x0002, 0x8000, 0x8002, 0x0004};
  for (uint8_t i = 0; i < 6; ++i) {
    MemoryId id;
    id.bytes[0] = i;
    records[id].flags = flags[i];
    records[id].ttl_days = 1;  // all long expired: expiry does not matter here
  }
  EXPECT_EQ(live_record_count(records), 3u);
}

MemoryRecord owned_by(std::optional<std::string> user, uint16_t flags = 0) {
  MemoryRecord r;
  r.user_id = std::move(user);
  r.flags = flags;
  return r;
}

std::vector<MemoryId> ids_of(RecordMap& records, std::string_view user) {
  std::vector<MemoryId> out;
  records.for_each_of_user(user, [&](const MemoryId& id, const MemoryRecord&) { out.push_back(id); });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RecordMap, LiveCountFollowsInsertsReplacementsErasesAndFlagChanges) {
  RecordMap records;
  const MemoryId a = MemoryId::random_v4(), b = MemoryId::random_v4(), c = MemoryId::random_v4();
  records.insert_or_assign(a, owned_by("u"));
  records.emplace(b, owned_by("u", kFlagDeleted));
  records.insert_or_assign(c, owned_by("v", kFlagPinned));
  EXPECT_EQ(records.live_count(), 2u);
  EXPECT_FALSE(records.emplace(a, owned_by("u", kFlagDeleted)).second);  // an existing id is kept
  EXPECT_EQ(records.live_count(), 2u);
  records.insert_or_assign(b, owned_by("u"));  // a store replaying over a tombstone
  EXPECT_EQ(records.live_count(), 3u);
  records.set_flags(records.at(a), kFlagSuperseded);
  EXPECT_EQ(records.live_count(), 2u);
  records.set_flags(records.at(a), kFlagSuperseded | kFlagDeleted);  // already not live
  EXPECT_EQ(records.live_count(), 2u);
  records.erase(c);
  EXPECT_EQ(records.live_count(), 1u);
  records[c].flags = 0;  // created empty: live
  EXPECT_EQ(records.live_count(), 2u);
  // A flag set by reference leaves the count too high until a recount.
  records.at(b).flags |= kFlagDeleted;
  EXPECT_EQ(records.live_count(), 2u);
  EXPECT_EQ(records.recount_live(), 1u);
  EXPECT_EQ(records.live_count(), live_record_count(records));
  records.clear();
  EXPECT_EQ(records.live_count(), 0u);
}

TEST(RecordMap, VisitsTheRecordsOfOneUser) {
  RecordMap records;
  MemoryId ids[5];
  for (uint8_t i = 0; i < 5; ++i) ids[i].bytes[0] = i + 1;
  records.insert_or_assign(ids[0], owned_by("ann"));
  records.insert_or_assign(ids[1], owned_by("bob"));
  records.emplace(ids[2], owned_by("ann", kFlagDeleted));
  records.insert_or_assign(ids[3], owned_by(std::nullopt));
  EXPECT_EQ(ids_of(records, "ann"), (std::vector<MemoryId>{ids[0], ids[2]}));
  EXPECT_EQ(ids_of(records, "bob"), (std::vector<MemoryId>{ids[1]}));
  EXPECT_TRUE(ids_of(records, "cy").empty());
  // A replacement moves the id to its new owner; an erase drops it.
  records.insert_or_assign(ids[1], owned_by("ann"));
  records.erase(ids[0]);
  EXPECT_EQ(ids_of(records, "ann"), (std::vector<MemoryId>{ids[1], ids[2]}));
  EXPECT_TRUE(ids_of(records, "bob").empty());
  // A record created empty and given its owner by reference is still found.
  records[ids[4]].user_id = "bob";
  EXPECT_EQ(ids_of(records, "bob"), (std::vector<MemoryId>{ids[4]}));
  EXPECT_EQ(ids_of(records, "ann"), (std::vector<MemoryId>{ids[1], ids[2]}));
}

TEST(RecordMap, CategoryListsFollowTheRecordsAndTheBucketWalkSeesEveryRecord) {
  RecordMap records;
  auto in_category = [](std::optional<std::string> user, std::optional<std::string> category) {
    MemoryRecord r;
    r.user_id = std::move(user);
    r.category = std::move(category);
    return r;
  };
  auto sorted = [](std::vector<MemoryId> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  MemoryId ids[5];
  for (uint8_t i = 0; i < 5; ++i) ids[i].bytes[0] = i + 1;
  records.insert_or_assign(ids[0], in_category("ann", "tea"));
  records.emplace(ids[1], in_category("bob", "tea"));
  records.insert_or_assign(ids[2], in_category("ann", "work"));
  EXPECT_EQ(sorted(records.ids_of_category("tea")), (std::vector<MemoryId>{ids[0], ids[1]}));
  EXPECT_EQ(sorted(records.ids_of_user("ann")), (std::vector<MemoryId>{ids[0], ids[2]}));
  // Same owner, new category: the id moves lists.
  records.insert_or_assign(ids[0], in_category("ann", "work"));
  EXPECT_EQ(records.ids_of_category("tea"), (std::vector<MemoryId>{ids[1]}));
  EXPECT_EQ(sorted(records.ids_of_category("work")), (std::vector<MemoryId>{ids[0], ids[2]}));
  records.erase(ids[1]);
  EXPECT_TRUE(records.ids_of_category("tea").empty());
  // A record created empty is listed for every user and category until a
  // replacement files it, also when its fields were written by reference.
  records[ids[3]].category = "tea";
  EXPECT_EQ(records.ids_of_category("tea"), (std::vector<MemoryId>{ids[3]}));
  EXPECT_EQ(records.ids_of_user("cy"), (std::vector<MemoryId>{ids[3]}));
  records.insert_or_assign(ids[3], in_category("cy", "tea"));
  EXPECT_EQ(records.ids_of_category("tea"), (std::vector<MemoryId>{ids[3]}));
  EXPECT_EQ(records.ids_of_user("ann").size(), 2u);

  // Bucket ranges of any width cover the map once.
  for (uint8_t i = 0; i < 200; ++i) {
    MemoryId extra;
    extra.bytes[1] = i + 1;
    records.emplace(extra, in_category(std::nullopt, std::nullopt));
  }
  for (size_t width : {size_t{1}, size_t{7}, records.bucket_count()}) {
    std::vector<MemoryId> walked;
    for (size_t from = 0; from < records.bucket_count(); from += width) {
      records.for_each_in_buckets(from, from + width, [&](const MemoryId& id, const MemoryRecord&) { walked.push_back(id); });
    }
    std::vector<MemoryId> all;
    for (const auto& [id, r] : records) all.push_back(id);
    EXPECT_EQ(sorted(walked), sorted(all)) << width;
  }
}

// A shared text reads as an optional string does, whatever it is compared with.
TEST(SharedText, ReadsAsAnOptionalString) {
  const SharedText none, empty(std::string_view("")), alice("alice"), alice2(std::optional<std::string>("alice"));
  struct Case {
    const SharedText& text;
    std::optional<std::string> as_optional;
  };
  for (const Case& c : {Case{none, std::nullopt}, Case{empty, ""}, Case{alice, "alice"}, Case{alice2, "alice"}}) {
    EXPECT_EQ(c.text.has_value(), c.as_optional.has_value());
    EXPECT_EQ(static_cast<std::optional<std::string>>(c.text), c.as_optional);
    EXPECT_TRUE(c.text == c.as_optional);
    EXPECT_EQ(c.text == std::nullopt, !c.as_optional);
    EXPECT_EQ(c.text == "alice", c.as_optional == "alice");
    EXPECT_EQ(c.text == std::string("alice"), c.as_optional == "alice");
    EXPECT_EQ(c.text == std::string_view(""), c.as_optional == "");
    EXPECT_EQ(c.text.value_or("fallback"), c.as_optional.value_or("fallback"));
  }
  EXPECT_TRUE(alice == alice2);
  EXPECT_FALSE(alice == empty);
  EXPECT_FALSE(none == empty);
  EXPECT_THROW((void)none.value(), std::bad_optional_access);
  EXPECT_EQ(alice->size(), 5u);
}

// Records naming the same user hold one copy of the id; it lives as long as
// any record (or copy of one) holds it, through erases and replacements.
TEST(SharedText, InternedIdsSurviveTheRecordsTheyCameWith) {
  const std::string user = "user-0b5e1c7a-2f4d-4e8a-9c61-7d3f0a9e4b12";
  const size_t before = SharedText::interned_count();
  {
    RecordMap records;
    MemoryId a, b;
    a.bytes[0] = 1;
    b.bytes[0] = 2;
    MemoryRecord r;
    r.user_id = user;
    r.session_id = std::string("session-1");
    records.insert_or_assign(a, r);
    records.insert_or_assign(b, r);
    EXPECT_EQ(&*records.at(a).user_id, &*records.at(b).user_id) << "one copy between them";
    EXPECT_EQ(SharedText::interned_count(), before + 2);
    const MemoryRecord copy = records.at(a);
    records.erase(a);
    r = MemoryRecord();
    EXPECT_EQ(copy.user_id, user);
    MemoryRecord moved = records.at(b);
    moved.user_id = std::string("someone else");
    records.insert_or_assign(b, std::move(moved));  // an update naming another user
    EXPECT_EQ(copy.user_id, user) << "a copy taken before keeps its text";
    EXPECT_EQ(records.ids_of_user(user).size(), 0u);
    size_t seen = 0;
    records.for_each_of_user("someone else", [&](const MemoryId&, const MemoryRecord&) { ++seen; });
    EXPECT_EQ(seen, 1u);
  }
  EXPECT_EQ(SharedText::interned_count(), before) << "freed with the last holder";
}

// Threads copy, compare and drop texts others intern and drop at the same
// time; the sanitizer build checks that no block is used after it is freed.
TEST(SharedText, HoldersOnManyThreads) {
  const size_t before = SharedText::interned_count();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        SharedText a(std::to_string(i % 7));
        SharedText b = a;
        SharedText c(std::to_string((i + t) % 7));
        EXPECT_EQ(a == c, t % 7 == 0);
        b.reset();
        a = c;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(SharedText::interned_count(), before);
}

TEST(RecallHit, DoubtAndLowConfidence) {
  MemoryRecord r;
  r.prune_score = 0.7f;
  MemoryId id;
  id.bytes[3] = 9;
  RecallHit hit = make_recall_hit(r, to_bytes("text"), {1.0f}, {kTierHotBuffer, kTierSemantic}, id, 0.5f);
  EXPECT_EQ(hit.doubt_score, 0.7f);
  EXPECT_FALSE(hit.low_confidence);
  EXPECT_EQ(hit.id, id);
  EXPECT_EQ(hit.score, 0.5f);
  r.prune_score = 0.71f;
  EXPECT_TRUE(make_recall_hit(r, {}, {}, {}, id, 0.0f).low_confidence);
}

TEST(RecallHit, SourceNames) {
  EXPECT_EQ(recall_source_name(0), "hot_buffer");
  EXPECT_EQ(recall_source_name(1), "episodic");
  EXPECT_EQ(recall_source_name(2), "semantic");
  EXPECT_EQ(recall_source_name(3), "graph");
  EXPECT_EQ(recall_source_name(4), std::nullopt);
  EXPECT_EQ(recall_source_name(200), std::nullopt);
}
