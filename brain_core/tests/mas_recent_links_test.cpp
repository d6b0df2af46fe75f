// The links a stored memory gets to the newest hot-buffer entries: only to
// memories of its own user (or, without a user, to memories without one),
// newest first, at most three, among the newest 256 entries. A link across users would let one user's
// words reach another's recall scores and context-window kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph/graph_store.hpp"
#include "mas/engine.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

constexpr EdgeType kRecentEdge = 0;

struct Fixture {
  TempDir dir;
  std::shared_ptr<MasEngine> engine;
  std::map<MemoryId, std::optional<std::string>> owner;

  // With `hot_entries`, a hot buffer of that many entries.
  explicit Fixture(uint64_t hot_entries = 0) {
    BrainConfig c = small_config(dir.path());
    if (hot_entries > 0) c.max_hot_buffer_size = hot_entries;
    engine = open_engine(c);
  }

  // Stores a memory asking for recent links, and waits for its durable
  // writes, so each store sees the ones before it in the buffer.
  MemoryId store(const std::string& text, std::optional<std::string> user) {
    MemoryInput in = input(text);
    in.user_id = user;
    in.link_recent = true;
    auto id = mas_store_allow_duplicates(*engine, std::move(in));
    EXPECT_TRUE(id) << (id ? "" : id.error());
    mas_wait_pending_writes(*engine);
    owner[*id] = std::move(user);
    return *id;
  }
  // The targets of the memory's recent links, newest edge first.
  std::vector<MemoryId> links(const MemoryId& id) {
    std::vector<MemoryId> out;
    auto edges = (*engine->graph.lock())->get_edges(id);
    if (!edges) return out;
    for (const GraphEdge& e : *edges) {
      if (e.edge_type == kRecentEdge) out.push_back(e.target);
    }
    return out;
  }
};

TEST(MasRecentLinks, TwoUsersStoresNeverLinkToEachOther) {
  Fixture f;
  const std::vector<std::optional<std::string>> users = {"alice", "bob", std::nullopt, "bob", "alice"};
  std::vector<MemoryId> ids;
  for (int round = 0; round < 4; ++round) {
    for (size_t u = 0; u < users.size(); ++u) {
      ids.push_back(f.store("note " + std::to_string(round) + " " + std::to_string(u), users[u]));
    }
  }
  std::map<std::optional<std::string>, size_t> seen;
  for (const MemoryId& id : ids) {
    const std::vector<MemoryId> targets = f.links(id);
    const size_t earlier = seen[f.owner[id]]++;
    EXPECT_EQ(targets.size(), std::min<size_t>(3, earlier));
    for (const MemoryId& t : targets) EXPECT_EQ(f.owner[t], f.owner[id]) << id.to_string() << " -> " << t.to_string();
  }
}

TEST(MasRecentLinks, TheNewestEntriesOfTheUserAreLinked) {
  Fixture f;
  std::vector<MemoryId> alice;
  for (int i = 0; i < 5; ++i) {
    alice.push_back(f.store("alice note " + std::to_string(i), "alice"));
    f.store("bob note " + std::to_string(i), "bob");
  }
  const MemoryId last = f.store("alice note 5", "alice");
  const std::vector<MemoryId> targets = f.links(last);
  EXPECT_EQ(std::set<MemoryId>(targets.begin(), targets.end()), (std::set<MemoryId>{alice[4], alice[3], alice[2]}));
}

// The walk examines the newest 256 entries whoever stored them: a user's
// entry behind 255 newer ones of another user is linked, one behind 256 is
// not, so a store never reads the records of the whole buffer.
TEST(MasRecentLinks, TheWalkEndsAfterTheNewest256EntriesOfAnyUser) {
  struct Case {
    int others_between;
    size_t links;
  };
  for (const Case& c : {Case{254, 1}, Case{255, 0}, Case{400, 0}}) {
    SCOPED_TRACE(c.others_between);
    Fixture f(1024);
    const MemoryId first = f.store("alice's first note", "alice");
    for (int i = 0; i < c.others_between; ++i) f.store("bob note " + std::to_string(i), "bob");
    const MemoryId second = f.store("alice's second note", "alice");
    const std::vector<MemoryId> targets = f.links(second);
    ASSERT_EQ(targets.size(), c.links);
    if (c.links == 1) EXPECT_EQ(targets[0], first);
  }
}

}  // namespace
}  // namespace brain_core
