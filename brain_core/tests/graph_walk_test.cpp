/*
 * Tests the two walks over the graph: traverse, which goes depth first, and spread_activation,
 * which multiplies strengths along paths and keeps the best value for each node. Graphs are built
 * from one-letter ids through the fixture's add, and the results are turned back into letters for
 * comparison. The order of the adds matters, because traverse follows a node's oldest edge first.
 */
#include "graph/graph_walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "graph_test_support.hpp"

namespace brain_core {
namespace {

using ::testing::ElementsAre;

using GraphWalkTest = GraphFixture;

struct EdgeSpec {
  char from, to;
  float strength;
};

// Ids named by letters; edges added in the order given (later = newer). Each
// case of a table uses its own namespace of ids in one store.
MemoryId node(char name, uint8_t ns = 0) {
  // The letter goes into the last byte, where named and names find it again. The namespace goes
  // into byte 1, so 'a' of one case and 'a' of the next are different nodes.
  MemoryId id = test_id(static_cast<uint8_t>(name));
  id.bytes[1] = ns;
  return id;
}

// Drops the namespace byte, so the ids passed in must share one namespace, or equal letters would
// overwrite each other.
std::map<char, float> named(const std::unordered_map<MemoryId, float>& act) {
  std::map<char, float> out;
  for (const auto& [id, v] : act) out[static_cast<char>(id.bytes[15])] = v;
  return out;
}

// Keeps the order of the ids, since the order of the visit is part of what is tested.
std::vector<char> names(const std::vector<MemoryId>& ids) {
  std::vector<char> out;
  for (const MemoryId& id : ids) out.push_back(static_cast<char>(id.bytes[15]));
  return out;
}

TEST_F(GraphWalkTest, TraversalOrderAndDepth) {
  struct Case {
    const char* name;
    std::vector<EdgeSpec> edges;
    char start;
    uint64_t depth;
    std::vector<char> expect;
  };
  // Depth counts edges from the start node, which is always listed first, even if the store has no
  // record of it.
  const Case cases[] = {
      {"oldest edge first", {{'a', 'c', 1}, {'a', 'b', 1}}, 'a', 1, {'a', 'c', 'b'}},
      {"depth 0 is the start only", {{'a', 'b', 1}}, 'a', 0, {'a'}},
      {"unknown start, depth 0", {}, 'x', 0, {'x'}},
      {"unknown start, depth 3", {{'a', 'b', 1}}, 'x', 3, {'x'}},
      {"chain cut at the depth", {{'a', 'b', 1}, {'b', 'c', 1}, {'c', 'd', 1}}, 'a', 2, {'a', 'b', 'c'}},
      {"a cycle is walked once", {{'a', 'b', 1}, {'b', 'c', 1}, {'c', 'a', 1}}, 'a', 100, {'a', 'b', 'c'}},
      {"self loop", {{'a', 'a', 1}, {'a', 'b', 1}}, 'a', 5, {'a', 'b'}},
      {"zero strength still traversed", {{'a', 'b', 0}}, 'a', 1, {'a', 'b'}},
  };
  uint8_t ns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is not emptied between cases; a new namespace is what keeps their edges apart.
    ++ns;
    for (const EdgeSpec& e : c.edges) add(node(e.from, ns), node(e.to, ns), 0, e.strength);
    EXPECT_EQ(names(traverse(g(), node(c.start, ns), c.depth)), c.expect);
  }
}

TEST_F(GraphWalkTest, FirstDepthReachedIsNotExpandedAgain) {
  // a->c (oldest), c->d, a->d, d->e; depth 2: c popped first (depth 1), then d
  // at depth 2 (not expanded), so e is missed although d is also a direct
  // target of a.
  add(node('a'), node('c'), 0, 1);
  add(node('c'), node('d'), 0, 1);
  add(node('a'), node('d'), 0, 1);
  // With depth 3 the path a, c, d, e would fit and e would be found.
  add(node('d'), node('e'), 0, 1);
  // a's list: d (newer), c (older); c is popped first.
  EXPECT_THAT(names(traverse(g(), node('a'), 2)), ElementsAre('a', 'c', 'd'));
}

TEST_F(GraphWalkTest, SpreadingActivationTable) {
  struct Case {
    const char* name;
    std::vector<EdgeSpec> edges;
    std::vector<char> seeds;
    uint64_t depth;
    std::map<char, float> expect;
  };
  // Seeds begin at 1 and other nodes at 0, and a product replaces a value only if it is larger.
  // Along the first chain b gets 1 * 0.5 and c gets 0.5 * 0.4. A negative product leaves b at 0,
  // and a node at 0 is not expanded, so c is missing. In the last case b reaches 2 and sends back
  // 2 * 0.75 = 1.5, which beats the seed's own 1.
  const Case cases[] = {
      {"chain depth 2", {{'a', 'b', 0.5f}, {'b', 'c', 0.4f}}, {'a'}, 2, {{'a', 1.0f}, {'b', 0.5f}, {'c', 0.5f * 0.4f}}},
      {"chain depth 1", {{'a', 'b', 0.5f}, {'b', 'c', 0.4f}}, {'a'}, 1, {{'a', 1.0f}, {'b', 0.5f}}},
      {"depth 0 gives the seeds", {{'a', 'b', 0.5f}}, {'a', 'z'}, 0, {{'a', 1.0f}, {'z', 1.0f}}},
      {"zero strength not expanded", {{'a', 'b', 0.0f}, {'b', 'c', 1.0f}}, {'a'}, 3, {{'a', 1.0f}, {'b', 0.0f}}},
      {"negative strength not expanded", {{'a', 'b', -0.5f}, {'b', 'c', 1.0f}}, {'a'}, 3, {{'a', 1.0f}, {'b', 0.0f}}},
      {"best of two paths (direct newer)", {{'a', 'c', 1.0f}, {'c', 'b', 0.8f}, {'a', 'b', 0.5f}}, {'a'}, 2,
       {{'a', 1.0f}, {'b', 0.8f}, {'c', 1.0f}}},
      {"best of two paths (direct older)", {{'a', 'b', 0.5f}, {'c', 'b', 0.8f}, {'a', 'c', 1.0f}}, {'a'}, 2,
       {{'a', 1.0f}, {'b', 0.8f}, {'c', 1.0f}}},
      {"edge back to a seed", {{'a', 'b', 0.9f}, {'b', 'a', 0.9f}}, {'a'}, 5, {{'a', 1.0f}, {'b', 0.9f}}},
      {"repeated seed", {{'a', 'b', 0.5f}}, {'a', 'a'}, 1, {{'a', 1.0f}, {'b', 0.5f}}},
      {"strength above 1 lifts a seed", {{'a', 'b', 2.0f}, {'b', 'a', 0.75f}}, {'a'}, 2, {{'a', 1.5f}, {'b', 2.0f}}},
  };
  uint8_t ns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++ns;
    for (const EdgeSpec& e : c.edges) add(node(e.from, ns), node(e.to, ns), 0, e.strength);
    std::vector<MemoryId> seeds;
    for (char s : c.seeds) seeds.push_back(node(s, ns));
    EXPECT_EQ(named(spread_activation(g(), seeds, c.depth)), c.expect);
  }
}

// Comparisons with NaN are false, so the product never replaces b's starting 0, yet b is still
// listed.
TEST_F(GraphWalkTest, NaNStrengthLeavesItsTargetAtZero) {
  add(node('a'), node('b'), 0, std::numeric_limits<float>::quiet_NaN());
  const MemoryId seeds[] = {node('a')};
  EXPECT_EQ(named(spread_activation(g(), seeds, 3)), (std::map<char, float>{{'a', 1.0f}, {'b', 0.0f}}));
}

TEST_F(GraphWalkTest, RemovedMemoryIsStillReachedThroughInboundEdges) {
  add(node('a'), node('b'), 0, 0.5f);
  add(node('b'), node('c'), 0, 0.5f);
  ASSERT_TRUE(g().graph_remove_node(node('b')).ok());
  // The edge from a still names b, but b's own edges went with its record, so c is out of reach.
  EXPECT_THAT(names(traverse(g(), node('a'), 3)), ElementsAre('a', 'b'));
  const MemoryId seeds[] = {node('a')};
  EXPECT_EQ(named(spread_activation(g(), seeds, 3)), (std::map<char, float>{{'a', 1.0f}, {'b', 0.5f}}));
}

TEST_F(GraphWalkTest, AmplifyingCycleWithUnboundedDepthEnds) {
  // Strengths above 1 around a cycle would raise the values on every lap.
  add(node('a'), node('b'), 0, 1.0000001f);
  // Each lap multiplies by slightly more than 1, so neither the depth limit nor the values
  // settling can be relied on to end this walk.
  add(node('b'), node('a'), 0, 1.0000001f);
  add(node('b'), node('c'), 0, 3.0f);
  const MemoryId seeds[] = {node('a')};
  auto act = named(spread_activation(g(), seeds, std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(act.size(), 3u);
  EXPECT_TRUE(std::isfinite(act['a']));
  // b exceeds 1 after the first edge, so three times its value must exceed 3.
  EXPECT_GT(act['c'], 3.0f);
  EXPECT_THAT(names(traverse(g(), node('a'), std::numeric_limits<uint64_t>::max())), ElementsAre('a', 'b', 'c'));
}

TEST_F(GraphWalkTest, DenseGraphWithStrengthsUpToOneIsUnchangedByTheBound) {
  // Every pair linked both ways: many improving paths, none through a repeated node.
  const char ids[] = {'a', 'b', 'c', 'd', 'e'};
  // Numbers the 20 directed pairs. Strengths run from 0.3 to 0.3 + 0.05 * 13 = 0.95 and then
  // repeat, so they stay below 1.
  int k = 0;
  for (char x : ids)
    for (char y : ids)
      if (x != y) add(node(x), node(y), 0, 0.3f + 0.05f * static_cast<float>(k++ % 14));
  const MemoryId seeds[] = {node('a')};
  // With factors below 1, a detour through a repeated node can only lower a product, so unlimited
  // depth must find nothing better than four edges do.
  auto deep = named(spread_activation(g(), seeds, std::numeric_limits<uint64_t>::max()));
  auto at_four = named(spread_activation(g(), seeds, 4));  // the longest simple path has 4 edges
  EXPECT_EQ(deep, at_four);
  EXPECT_EQ(deep.size(), 5u);
}

}  // namespace
}  // namespace brain_core
