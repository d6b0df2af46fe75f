// The way a filtered recall searches its tiers (mas/state/recall_routes.hpp):
// on every way, a filter's true nearest come back, for the search, the
// explanation and the context window alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mas/context/context.hpp"
#include "mas/read/exact_scan.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/state/recall_routes.hpp"
#include "mas_recall_test_support.hpp"
#include "mas_test_support.hpp"

namespace brain_core {
namespace {

TEST(RecallWays, TheWayFollowsTheFiltersSizeAndShare) {
  const RecallRouteLimits limits;
  const struct {
    size_t filtered, live;
    RecallRoute route;
    size_t tier_k;
  } cases[] = {
      {0, 0, RecallRoute::kExact, 30},
      {8'193, 100'000, RecallRoute::kExact, 30},
      {10'240, 10'000'000, RecallRoute::kExact, 30},  // the scan's floor, whatever the store
      {10'241, 100'000, RecallRoute::kWalk, 30},      // 10,241^2 > 1,024 x 100,000
      {20'000, 100'000, RecallRoute::kWalk, 30},      // a fifth, but below wide_from
      {32'000, 1'000'000, RecallRoute::kExact, 30},   // a walk among 3.2% would cost more than the scan
      {33'000, 1'000'000, RecallRoute::kWalk, 30},
      {99'999, 1'000'000, RecallRoute::kWalk, 30},
      {100'000, 1'000'000, RecallRoute::kWide, 300},  // a tenth: ceil(3k / s)
      {250'000, 1'000'000, RecallRoute::kWide, 120},
      {50'000, 100'000, RecallRoute::kWide, 60},
      {100'000, 100'000, RecallRoute::kWide, 30},
      {150'000, 100'000, RecallRoute::kWide, 30},     // lists naming more than are live: the whole store
      {40'000, 0, RecallRoute::kWide, 30},
      {30'000, 0, RecallRoute::kWalk, 30},
  };
  for (const auto& c : cases) {
    const RecallWay way = choose_recall_way(c.filtered, c.live, 10, limits);
    EXPECT_EQ(way.route, c.route) << c.filtered << " of " << c.live;
    EXPECT_EQ(way.tier_k, c.tier_k) << c.filtered << " of " << c.live;
  }
  // A k far beyond any store never overflows the widened k, nor 3k.
  EXPECT_EQ(choose_recall_way(100'000, 100'000, SIZE_MAX, limits).tier_k, SIZE_MAX);
  EXPECT_EQ(choose_recall_way(100, 100'000, SIZE_MAX, limits).tier_k, SIZE_MAX);
  EXPECT_EQ(choose_recall_way(20'000, 100'000, SIZE_MAX / 2, limits).tier_k, SIZE_MAX);
}

// Limits under which a filter of a few dozen memories in a store of a few
// hundred takes each way.
struct RecallWayCase {
  const char* name;
  RecallRouteLimits limits;
};
const RecallWayCase kRecallWayCases[] = {
    {"each measured", RecallRouteLimits{}},
    {"graph walk among the filter's keys", RecallRouteLimits{.exact_limit = 4, .walk_distances = 0, .wide_share = 2.0}},
    {"widened searches", RecallRouteLimits{.exact_limit = 4, .walk_distances = 0, .wide_share = 0.0, .wide_from = 0}},
    // Asked for so few hits that the second ask comes back short too.
    {"widened searches that narrow",
     RecallRouteLimits{.exact_limit = 4, .walk_distances = 0, .wide_share = 0.0, .wide_from = 0, .wide_margin = 0.05}},
};

// A filter of each kind, and how a query asks for it. The filter's memories
// belong to user "ana", category "tea-time" and tag "green" at once, so one
// store serves the three (a user's and a category's lists, and the records
// gathered for a tag).
struct RecallWayFilter {
  const char* name;
  std::function<void(RecallQuery&)> ask;
};
const std::vector<RecallWayFilter>& recall_way_filters() {
  static const std::vector<RecallWayFilter> filters = {
      {"user", [](RecallQuery& q) { q.user_id = "ana"; }},
      {"category", [](RecallQuery& q) { q.category = "tea-time"; }},
      {"tags", [](RecallQuery& q) { q.tags = std::vector<std::string>{"green"}; }},
  };
  return filters;
}

MemoryInput filter_member(std::string text, std::vector<float> embedding) {
  MemoryInput in = input_for(std::move(text), "ana", std::move(embedding));
  in.category = "tea-time";
  in.tags = {"green"};
  in.importance = 0.5f;
  return in;
}

// A unit vector at cosine c to axis(0), leaning towards axis `towards`.
std::vector<float> leaning(float c, size_t towards) {
  std::vector<float> v(kDim, 0.0f);
  v[0] = c;
  v[towards] = std::sqrt(1.0f - c * c);
  return v;
}

constexpr size_t kWayMembers = 40;  // past every test limit, and the context window's k
constexpr size_t kWayOthers = 100;

// The filter's memories at cosines 0.98, 0.97, ... to axis(0) and another
// user's nearer (0.999 down to 0.995), so that every index's own nearest to
// axis(0) are theirs; all of equal importance, so the filter's nearest to a
// query are those nearest by cosine.
struct MembersAndOthers {
  std::vector<MemoryId> members;
  std::vector<std::vector<float>> vectors;  // the members'

  // The filter's memories nearest `query` by cosine, nearest first.
  std::vector<MemoryId> nearest(const std::vector<float>& query, size_t k) const {
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto cosine = [&](size_t i) {
      float dot = 0.0f;
      for (size_t d = 0; d < query.size(); ++d) dot += query[d] * vectors[i][d];
      return dot;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cosine(a) > cosine(b); });
    std::vector<MemoryId> out;
    for (size_t i = 0; i < std::min(k, order.size()); ++i) out.push_back(members[order[i]]);
    return out;
  }
};

// `lifted`, when given, names a member stored with importance 1 instead of 0.5.
MembersAndOthers store_members_and_others(RecallFixture& f, std::optional<size_t> lifted = std::nullopt) {
  MembersAndOthers stored;
  for (size_t i = 0; i < kWayOthers; ++i) {
    MemoryInput in =
        input_for("other " + std::to_string(i), "bob", leaning(0.999f - 0.00004f * static_cast<float>(i), 1 + i % 3));
    in.importance = 0.5f;
    f.store(std::move(in));
  }
  for (size_t i = 0; i < kWayMembers; ++i) {
    stored.vectors.push_back(leaning(0.98f - 0.01f * static_cast<float>(i), 4 + i % 4));
    MemoryInput in = filter_member("member " + std::to_string(i), stored.vectors.back());
    if (lifted == i) in.importance = 1.0f;
    stored.members.push_back(f.store(std::move(in)));
  }
  mas_wait_pending_writes(*f.engine);
  // Recalls measured one after another see the records as they were.
  f.engine->recall_leaves_records = true;
  return stored;
}

std::vector<MemoryId> first_of(const std::vector<MemoryId>& ids, size_t n) {
  return std::vector<MemoryId>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(n, ids.size())));
}

// An episodic store that grows to hold every memory, as the engine's own
// configuration makes it (the tests' small one keeps its 15 slots and evicts).
void growing_episodic_store(BrainConfig& c) { c.episodic_mmap_size_bytes = 1 << 20; }

// Each way, with the other user's memories nearer the query (axis(0)) or
// the filter's nearest (a query among the filter's memories, away from the
// other user's), and whether the episodic tier holds every memory or only
// the latest ones (the semantic tier then holds the rest).
TEST(RecallWays, EveryWayReturnsTheFiltersNearestInOrder) {
  for (bool episodic_evicts : {false, true}) {
    SCOPED_TRACE(episodic_evicts ? "episodic store of 15 slots" : "episodic store holding every memory");
    RecallFixture f([&](BrainConfig& c) {
      if (!episodic_evicts) growing_episodic_store(c);
    });
    const MembersAndOthers stored = store_members_and_others(f);
    const std::vector<float> among_members = leaning(0.8f, 5);
    for (const std::vector<float>& query : {axis(0), among_members}) {
      SCOPED_TRACE(&query == &among_members ? "among the filter's" : "the other user's nearer");
      for (const RecallWayCase& way : kRecallWayCases) {
        SCOPED_TRACE(way.name);
        f.engine->recall_routes = way.limits;
        for (const RecallWayFilter& filter : recall_way_filters()) {
          SCOPED_TRACE(filter.name);
          for (size_t k : {size_t{1}, size_t{10}, size_t{30}, size_t{100}}) {
            RecallQuery q;
            q.embedding = query;
            q.k = k;
            filter.ask(q);
            EXPECT_EQ(ids_of(f.recall(q)), stored.nearest(query, k)) << "k " << k;
          }
        }
      }
    }
  }
}

// User ana's 10 best for a query at axis(0).
RecallQuery ana_nearest_axis0() {
  RecallQuery q;
  q.embedding = axis(0);
  q.k = 10;
  q.user_id = "ana";
  return q;
}

// The explanation's memories, best first: every memory of the query's user measured.
std::vector<MemoryId> explained_ids(RecallFixture& f, const RecallQuery& q) {
  std::vector<MemoryId> ids;
  for (const ExplainEntry& e : mas_exact_search(*f.engine, q)) ids.push_back(e.memory_id);
  return ids;
}

// The explanation measures every memory of the user; the search and the
// context window find the same ones on every way.
TEST(RecallWays, SearchExplanationAndContextWindowAgreeOnEveryWay) {
  RecallFixture f(growing_episodic_store);
  const std::vector<MemoryId> members = store_members_and_others(f).members;
  RecallQuery q = ana_nearest_axis0();
  const std::vector<MemoryId> explained = explained_ids(f, q);
  ASSERT_EQ(explained, first_of(members, 10));
  for (const RecallWayCase& way : kRecallWayCases) {
    SCOPED_TRACE(way.name);
    f.engine->recall_routes = way.limits;
    EXPECT_EQ(ids_of(f.recall(q)), explained);

    ContextWindowRequest window;
    window.user_id = "ana";
    window.query = "";
    window.embedding = axis(0);
    window.max_tokens = 100'000;
    const ContextWindowResponse w = build_context_window(*f.engine, window);
    mas_wait_pending_writes(*f.engine);
    ASSERT_FALSE(w.facts.empty());
    EXPECT_EQ(w.facts.front().content, "member 0");
    for (const ContextFact& fact : w.facts) EXPECT_EQ(fact.content.rfind("member ", 0), 0u) << fact.content;
  }
}

// A member past the 10 nearest (the 13th, at cosine 0.86 against 0.89 for
// the 10th) whose importance lifts its score above theirs (0.4 x 0.86 +
// 0.3 x 1 against 0.4 x 0.89 + 0.3 x 0.5): the explanation ranks it among
// the best 10, and so does a search on every way, for every kind of filter.
TEST(RecallWays, AMemoryItsScoreLiftsPastTheKNearestIsFoundOnEveryWay) {
  RecallFixture f(growing_episodic_store);
  const std::vector<MemoryId> members = store_members_and_others(f, 12).members;
  const std::vector<MemoryId> explained = explained_ids(f, ana_nearest_axis0());
  ASSERT_EQ(explained.size(), 10u);
  ASSERT_EQ(explained.front(), members[12]);
  for (const RecallWayCase& way : kRecallWayCases) {
    SCOPED_TRACE(way.name);
    f.engine->recall_routes = way.limits;
    for (const RecallWayFilter& filter : recall_way_filters()) {
      SCOPED_TRACE(filter.name);
      RecallQuery asked;
      asked.embedding = axis(0);
      asked.k = 10;
      filter.ask(asked);
      EXPECT_EQ(ids_of(f.recall(asked)), explained);
    }
  }
}

// Earlier versions, deleted and expired memories that a user's or a
// category's list still names, nearest the query: no way returns them.
TEST(RecallWays, ListedMemoriesThatFailTheirChecksStayOutOnEveryWay) {
  RecallFixture f(growing_episodic_store);
  std::vector<MemoryId> failing;
  for (size_t i = 0; i < 6; ++i) {
    MemoryInput in = filter_member("fading " + std::to_string(i), leaning(0.9999f - 0.00001f * static_cast<float>(i), 1 + i));
    if (i % 3 == 2) in.ttl_days = 1;
    failing.push_back(f.store(std::move(in)));
  }
  const std::vector<MemoryId> members = store_members_and_others(f).members;
  add_record_flags(*f.engine->records.lock(), failing[0], kFlagDeleted);
  link_versions(*f.engine, failing[1], members[5]);
  add_record_flags(*f.engine->records.lock(), failing[3], kFlagDeleted);
  link_versions(*f.engine, failing[4], members[6]);
  f.clock->advance_secs(2 * 86400);  // failing[2] and failing[5] expire
  for (const RecallWayCase& way : kRecallWayCases) {
    SCOPED_TRACE(way.name);
    f.engine->recall_routes = way.limits;
    for (const RecallWayFilter& filter : {recall_way_filters()[0], recall_way_filters()[1]}) {
      SCOPED_TRACE(filter.name);
      RecallQuery q;
      q.embedding = axis(0);
      q.k = 10;
      filter.ask(q);
      EXPECT_EQ(ids_of(f.recall(q)), first_of(members, 10));
    }
  }
}

// A wide search whose hits are the other user's asks once more, for more
// hits, and keeps what that finds; only a second short answer makes the
// tiers search among the filter's memories.
TEST(RecallWays, AShortWideSearchAsksAgainBeforeItNarrows) {
  RecallFixture f(growing_episodic_store);
  const MembersAndOthers stored = store_members_and_others(f);
  // Each round of the vector tiers' searches passes the semantic search's point once.
  size_t searches = 0;
  f.engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
    searches += point == MasTestPoint::kRecallSemanticSearch ? 1 : 0;
  };
  // 40 of 140 memories, the other user's 100 nearest: ceil(3k / s) = 105
  // hits hold 5 of the filter's; 420 hold them all.
  const struct {
    double margin;
    size_t searches;
  } cases[] = {{3.0, 2}, {0.05, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.margin);
    f.engine->recall_routes =
        RecallRouteLimits{.exact_limit = 4, .walk_distances = 0, .wide_share = 0.0, .wide_from = 0, .wide_margin = c.margin};
    searches = 0;
    RecallQuery q;
    q.embedding = axis(0);
    q.k = 10;
    q.user_id = "ana";
    EXPECT_EQ(ids_of(f.recall(q)), stored.nearest(axis(0), 10));
    EXPECT_EQ(searches, c.searches);
  }
}

// A user with more memories than the scan once measured (8,192), on data no
// index orders exactly (random directions in 32 dimensions), beside another
// user's: with the engine's own limits, each search returns exactly the
// exact scan's k nearest of that user, as the explanation does.
TEST(RecallWays, AUserPastEightThousandMemoriesGetsTheExactScansNearest) {
  constexpr uint64_t kWideDim = 32;
  constexpr size_t kMine = 8'300, kTheirs = 300;
  RecallFixture f([](BrainConfig& c) {
    growing_episodic_store(c);
    c.embedding_dim = kWideDim;
  });
  std::mt19937 rng(78);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto random_unit = [&] {
    std::vector<float> v(kWideDim);
    float norm = 0.0f;
    for (float& x : v) {
      x = normal(rng);
      norm += x * x;
    }
    for (float& x : v) x /= std::sqrt(norm);
    return v;
  };
  std::vector<MemoryInput> batch;
  size_t mine = 0;
  for (size_t i = 0; i < kMine + kTheirs; ++i) {
    const bool ana = i % 29 != 0 && mine < kMine;
    mine += ana ? 1 : 0;
    MemoryInput in = input_for("note " + std::to_string(i), ana ? "ana" : "bob", random_unit());
    in.importance = 0.5f;
    batch.push_back(std::move(in));
  }
  ASSERT_EQ(mine, kMine);
  for (const auto& stored : mas_store_many(*f.engine, std::move(batch), /*allow_duplicates=*/true)) {
    ASSERT_TRUE(stored.ok()) << stored.error();
  }
  mas_wait_pending_writes(*f.engine);
  f.engine->recall_leaves_records = true;
  for (size_t query = 0; query < 20; ++query) {
    RecallQuery q;
    q.embedding = random_unit();
    q.k = 10;
    q.user_id = "ana";
    std::vector<MemoryId> explained;
    for (const ExplainEntry& e : mas_exact_search(*f.engine, q)) explained.push_back(e.memory_id);
    ASSERT_EQ(explained.size(), 10u);
    EXPECT_EQ(ids_of(f.recall(q)), explained) << "query " << query;
  }
}

}  // namespace
}  // namespace brain_core
