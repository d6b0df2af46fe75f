// The fast development store: its operations and the two matching rules.
#include <gtest/gtest.h>

#include "events/event_hub.hpp"
#include "ingest/fast_dev_store.hpp"

using namespace velmorinth_service;
using brain_core::MemoryId;

namespace {

// Exercises a store of memory records: keyed inserts, changes and removals by id or by user,
// profile facts, and the two text matching functions. Direct access goes through
// FastDevStore::with, which hands the data to a callback, while fast_dev_store_memory takes the
// store itself and reports a newly created record through its own callback. The tests build
// records with record() and read the list back in insertion order with contents(). Several records
// may share one id, so changing the first match and removing every match are checked separately.
FastDevRecord record(std::string content, std::optional<std::string> user = std::nullopt, float importance = 0.5f) {
  FastDevRecord r;
  r.content = std::move(content);
  r.user_id = std::move(user);
  r.importance = importance;
  return r;
}

std::vector<std::string> contents(FastDevStore& store) {
  std::vector<std::string> out;
  // Texts are copied out inside the callback, so the result does not point into the store once
  // with returns.
  store.with([&](FastDevData& d) { d.scan([&](const FastDevRecord& r) { out.push_back(r.content); }); });
  return out;
}

}  // namespace

TEST(FastDevStore, AKeyStoresOnceAndOutlivesItsRecord) {
  FastDevStore store;
  int events = 0;
  auto first = fast_dev_store_memory(store, std::string("k1"), record("a"), [&](const FastDevRecord&) { ++events; });
  // A repeated key returns the first id with created false. The new content "b" is dropped and the
  // callback is not run, so events stays at 1.
  auto again = fast_dev_store_memory(store, std::string("k1"), record("b"), [&](const FastDevRecord&) { ++events; });
  EXPECT_TRUE(first.created);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(contents(store), (std::vector<std::string>{"a"}));

  // Without a key every store adds a record.
  auto other = fast_dev_store_memory(store, std::nullopt, record("c"));
  EXPECT_NE(other.id, first.id);

  // Forgetting the record keeps its key: a later store answers the removed id.
  store.with([&](FastDevData& d) { EXPECT_EQ(d.remove_by_id(first.id), 1u); });
  auto after = fast_dev_store_memory(store, std::string("k1"), record("d"));
  EXPECT_FALSE(after.created);
  EXPECT_EQ(after.id, first.id);
  // "d" was not added either: the key answered with an id that no longer has a record.
  EXPECT_EQ(contents(store), (std::vector<std::string>{"c"}));
}

TEST(FastDevStore, OperationsOverRecordsSharingAnId) {
  FastDevStore store;
  const MemoryId shared = MemoryId::random_v4();
  store.with([&](FastDevData& d) {
    for (const char* c : {"first", "second"}) {
      FastDevRecord r = record(c, "u1");
      r.id = shared;
      // append keeps the id it is given and accepts a duplicate, which is how two records come to
      // share one.
      d.append(r);
    }
    FastDevRecord r = record("third", "u2");
    r.id = MemoryId::random_v4();
    d.append(r);
    FastDevRecord no_user = record("fourth");
    no_user.id = MemoryId::random_v4();
    d.append(no_user);
    EXPECT_EQ(d.count(), 4u);

    // Update changes the first record with the id only.
    FastDevChanges ch;
    ch.content = "changed";
    ch.importance = 0.9f;
    EXPECT_TRUE(d.update_first(shared, ch));
    // An unknown id is an ordinary outcome: the update returns false and find_first returns a null
    // pointer, so check the pointer before using it.
    EXPECT_FALSE(d.update_first(MemoryId::random_v4(), ch));
    EXPECT_EQ(d.find_first(shared)->content, "changed");
    EXPECT_FLOAT_EQ(d.find_first(shared)->importance, 0.9f);
    EXPECT_EQ(d.find_first(MemoryId::random_v4()), nullptr);
  });
  EXPECT_EQ(contents(store), (std::vector<std::string>{"changed", "second", "third", "fourth"}));
  store.with([&](FastDevData& d) {
    // Remove-by-user compares the exact text; records without a user stay.
    EXPECT_EQ(d.remove_by_user("U2"), 0u);
    EXPECT_EQ(d.remove_by_user("u2"), 1u);
    // Remove-by-id takes every record with the id.
    EXPECT_EQ(d.remove_by_id(shared), 2u);
  });
  EXPECT_EQ(contents(store), (std::vector<std::string>{"fourth"}));
}

// Records of one id may belong to several users: a filtered change touches
// only the records it admits, whatever their place in the list.
TEST(FastDevStore, FilteredChangesByIdTouchOnlyAdmittedRecords) {
  FastDevStore store;
  const MemoryId shared = MemoryId::random_v4();
  // Comparing an empty optional with "u2" gives false, so a record without a user would not be
  // admitted.
  const FastDevData::RecordFilter u2 = [](const FastDevRecord& r) { return r.user_id == "u2"; };
  store.with([&](FastDevData& d) {
    for (const char* user : {"u1", "u2", "u1", "u2"}) {
      FastDevRecord r = record(std::string("of ") + user, std::string(user));
      r.id = shared;
      d.append(r);
    }
    FastDevChanges ch;
    ch.content = "changed";
    // The first record with the id belongs to u1 and is passed over; the change lands on the
    // second, the first one the filter admits.
    EXPECT_TRUE(d.update_first(shared, ch, u2));
    // The id exists, but every record here has a user, so the filter admits none and the result is
    // the same false as for an unknown id.
    EXPECT_FALSE(d.update_first(shared, ch, [](const FastDevRecord& r) { return !r.user_id.has_value(); }));
  });
  EXPECT_EQ(contents(store), (std::vector<std::string>{"of u1", "changed", "of u1", "of u2"}));
  // Both u2 records go, including the changed one, because the update left its user in place.
  store.with([&](FastDevData& d) { EXPECT_EQ(d.remove_by_id(shared, u2), 2u); });
  EXPECT_EQ(contents(store), (std::vector<std::string>{"of u1", "of u1"}));
}

TEST(FastDevStore, ProfileFactsAndKeysAreSeparateMaps) {
  FastDevStore store;
  store.with([&](FastDevData& d) {
    // The result says whether an earlier value was replaced: false for "Oslo", true when "Bergen"
    // overwrites it.
    EXPECT_FALSE(d.set_profile_fact("u", "city", "Oslo"));
    EXPECT_TRUE(d.set_profile_fact("u", "city", "Bergen"));
    EXPECT_EQ(d.profile_fact("u", "city"), "Bergen");
    EXPECT_EQ(d.profile_fact("v", "city"), std::nullopt);
    EXPECT_EQ(d.look_up_key("city"), std::nullopt);
    const MemoryId id = MemoryId::random_v4();
    // Here true means the key was new, the reverse of set_profile_fact. A second id for the same
    // key is refused and the first stays.
    EXPECT_TRUE(d.record_key("k", id));
    EXPECT_FALSE(d.record_key("k", MemoryId::random_v4()));
    EXPECT_EQ(d.look_up_key("k"), id);
  });
}

TEST(FastDevStore, MatchingRules) {
  struct FilterCase {
    const char* content;
    const char* needle;
    // Exact means case-sensitive, not whole-text: "World" is found inside "Hello World". An empty
    // needle matches in this mode too.
    bool exact;
    bool match;
  } filters[] = {
      {"Hello World", "world", false, true}, {"Hello World", "world", true, false},
      {"Hello World", "World", true, true},  {"anything", "", true, true},
      {"ÄBC", "äbc", false, false},  // only A-Z are lower-cased
      {"abc", "abcd", false, false},
  };
  for (const auto& c : filters) {
    EXPECT_EQ(dev_record_matches_filter(record(c.content), c.needle, c.exact), c.match) << c.content << "/" << c.needle;
  }

  const FastDevRecord r = record("The Cat sat on the MAT", std::nullopt, 0.7f);
  struct QueryCase {
    // The count is of query terms found, not of occurrences in the text: "the" appears twice in
    // the record yet counts 1, while "cat" given twice counts 2. An empty list still matches, with
    // count 1.
    std::vector<std::string> terms;
    size_t count;  // 0: no match
  } queries[] = {
      {{}, 1}, {{"cat"}, 1}, {{"cat", "cat"}, 2}, {{"the"}, 1}, {{"dog"}, 0}, {{"cat", "mat", "dog"}, 2},
      {{"Cat"}, 0},  // terms come lower-cased; an upper-case term never matches
  };
  for (const auto& q : queries) {
    auto m = dev_record_matches_query(r, q.terms);
    if (q.count == 0) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->count, q.count);
    EXPECT_EQ(m->content, r.content);
    EXPECT_FLOAT_EQ(m->importance, 0.7f);
  }
}

// The other tests build their own FastDevStore, so their records do not pile up in this shared
// one.
TEST(FastDevStore, TheProcessStoreIsOneObject) { EXPECT_EQ(&fast_dev_store(), &fast_dev_store()); }

TEST(FastDevStore, TheStoredEventLeavesWhileTheLockIsHeldInStoreOrder) {
  // The hub's lock ranks after the store's: publishing inside the store's
  // hold is the order the lock checker (debug builds) accepts.
  FastDevStore store;
  auto hub = EventHub::create();
  auto sub = hub->subscribe();
  std::vector<std::string> ids;
  for (const char* c : {"one", "two", "three"}) {
    // Publishing from the callback ties event order to store order. If it were done after the call
    // returned, two threads could store in one order and publish in the other.
    auto stored = fast_dev_store_memory(store, std::nullopt, record(c), [&](const FastDevRecord& r) {
      PublishedEvent e;
      e.json = r.id.to_string();
      e.event_type = "stored";
      e.owner_user_id = r.user_id;
      hub->publish(std::move(e));
    });
    ids.push_back(stored.id.to_string());
  }
  for (const std::string& id : ids) {
    auto n = sub->try_next();
    ASSERT_EQ(n.state, EventSubscription::Poll::kEvent);
    EXPECT_EQ(n.event->json, id);
  }
}
