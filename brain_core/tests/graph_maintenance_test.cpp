/*
 * Exercises compaction and reset of the on-disk graph store: what survives in the node and edge
 * files, at which offsets, and which names remain in the folder. Tests build a small graph through
 * the fixture, run the operation, then compare the store's answers with the raw file sizes, since
 * a record no list reaches shows only in the size. The figures rest on fixed records, 29 bytes a
 * node and 37 an edge. Several tests reopen the store to check that the files alone give the same
 * answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "graph/graph_store.hpp"
#include "graph_test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using GraphMaintenanceTest = GraphFixture;

// Names directly inside `dir`, subdirectories included but not entered; a set, because directory
// iteration has no fixed order.
std::set<std::string> folder_entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Compared for equality, so both a leftover work file and a missing live file fail the test.
const std::set<std::string> kLiveNames = {"graph_nodes.dat", "graph_edges.dat", "graph_nodes.idx"};

// Of the four edges only a to c survives: two point at the removed b, and one belongs to it.
TEST_F(GraphMaintenanceTest, CompactionDropsRemovedNodesAndTheirInboundEdges) {
  const MemoryId a = test_id(1), b = test_id(2), c = test_id(3);
  add(a, b, 0, 0.5f);
  add(a, c, 4, 0.6f);
  add(c, b, 0, 0.7f);
  add(b, a, 0, 0.8f);
  ASSERT_TRUE(g().graph_remove_node(b).ok());
  ASSERT_TRUE(g().compact().ok());

  auto records = g().list_node_records();
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].id, a);
  EXPECT_EQ((*records)[0].edge_count, 1u);
  EXPECT_EQ((*records)[1].id, c);
  EXPECT_EQ((*records)[1].edge_count, 0u);
  // A head of 0 means an empty list; c's only edge pointed at b.
  EXPECT_EQ((*records)[1].head, 0u);
  EXPECT_EQ(file_bytes(edges_path()).size(), 37u);
  EXPECT_EQ(g().node_offset_lookup(a), 0u);
  // With b's record gone, c follows a directly, one 29-byte record in.
  EXPECT_EQ(g().node_offset_lookup(c), 29u);
  EXPECT_EQ(g().node_offset_lookup(b), std::nullopt);
  EXPECT_THAT(targets(a), ElementsAre(c));
  EXPECT_EQ(g().edge_strength(a, c, 4), 0.6f);
  EXPECT_EQ(folder_entries(folder()), kLiveNames);  // no work files left
}

TEST_F(GraphMaintenanceTest, CompactionKeepsListOrderTypesTimesAndFlags) {
  const MemoryId n = test_id(1), x = test_id(2), y = test_id(3), z = test_id(4);
  g().ensure_node(x);
  g().ensure_node(y);
  g().ensure_node(z);
  add(n, x, 1, 0.1f);
  // Moves the clock so that each edge has its own creation time; otherwise swapped times would go
  // unnoticed below.
  clock_->advance_micros(10);
  add(n, y, 2, 0.2f);
  clock_->advance_micros(10);
  add(n, z, 3, 0.3f);
  const uint8_t flags = 0x5c;
  // Sets the flags byte, right after the 16-byte id, in the file itself. The offset is looked up
  // because x, y and z were added before n, so its record is not the first.
  patch_file(nodes_path(), *g().node_offset_lookup(n) + 16, ByteView(&flags, 1));
  auto before = g().get_edges(n);
  ASSERT_TRUE(before.ok());

  ASSERT_TRUE(g().compact().ok());
  auto after = g().get_edges(n);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*after)[i].target, (*before)[i].target);
    EXPECT_EQ((*after)[i].edge_type, (*before)[i].edge_type);
    EXPECT_EQ((*after)[i].strength, (*before)[i].strength);
    EXPECT_EQ((*after)[i].created_at, (*before)[i].created_at);
  }
  // Lists read newest first, the reverse of the order in which the edges were added.
  EXPECT_THAT(targets(n), ElementsAre(z, y, x));
  // Written oldest first: x at 0, y at 37, z at 74; the head names z.
  Bytes edges = file_bytes(edges_path());
  ASSERT_EQ(edges.size(), 111u);
  EXPECT_EQ(MemoryId::from_bytes(edges.data()), x);
  EXPECT_EQ(MemoryId::from_bytes(edges.data() + 37), y);
  EXPECT_EQ(MemoryId::from_bytes(edges.data() + 74), z);
  auto rec = g().read_node_record(*g().node_offset_lookup(n));
  ASSERT_TRUE(rec.ok());
  // The head is the edge's offset plus one, 74 + 1 for z, which leaves 0 free to mean no edges.
  EXPECT_EQ(rec->head, 75u);
  EXPECT_EQ(rec->flags, flags);
  EXPECT_EQ(rec->edge_count, 3u);
}

// The file holds two records for a when compaction runs. The order b, a, c shows that the later
// one was kept, since the removed one stood before b; the old edge to b goes with it.
TEST_F(GraphMaintenanceTest, ReAddedIdKeepsOnlyItsNewestRecord) {
  const MemoryId a = test_id(1), b = test_id(2), c = test_id(3);
  add(a, b, 0, 0.5f);
  ASSERT_TRUE(g().graph_remove_node(a).ok());
  add(a, c, 0, 0.9f);  // a fresh record for a
  ASSERT_TRUE(g().compact().ok());
  auto records = g().list_node_records();
  ASSERT_TRUE(records.ok());
  std::vector<MemoryId> ids;
  for (const auto& r : *records) ids.push_back(r.id);
  EXPECT_THAT(ids, ElementsAre(b, a, c));
  EXPECT_THAT(targets(a), ElementsAre(c));
  EXPECT_EQ(file_bytes(edges_path()).size(), 37u);
}

TEST_F(GraphMaintenanceTest, CompactionDropsUnreachableEdgeRecords) {
  const MemoryId a = test_id(1), b = test_id(2);
  add(a, b, 0, 0.5f);
  // A failed rewrite leaves an edge record nothing links to.
  auto read_only = File::open(nodes_path(), O_RDONLY);
  ASSERT_TRUE(read_only.ok());
  // Swaps in a read-only handle for the node file, so add_edge can still append its edge record
  // but fails when it updates the node. The writable handle must be back before compaction runs.
  File writable = std::exchange(GraphStoreTestPeer::nodes(g()), std::move(*read_only));
  ASSERT_FALSE(g().add_edge(a, b, 0, 0.9f).ok());
  GraphStoreTestPeer::nodes(g()) = std::move(writable);
  // Two records of 37 bytes: the failed add did leave its edge behind, so the smaller size after
  // compaction means something.
  ASSERT_EQ(file_bytes(edges_path()).size(), 74u);

  ASSERT_TRUE(g().compact().ok());
  EXPECT_EQ(file_bytes(edges_path()).size(), 37u);
  EXPECT_EQ(g().edge_strength(a, b, 0), 0.5f);
}

TEST_F(GraphMaintenanceTest, EmptyGraphCompactsToEmptyFiles) {
  ASSERT_TRUE(g().compact().ok());
  EXPECT_EQ(file_bytes(nodes_path()).size(), 0u);
  EXPECT_EQ(file_bytes(edges_path()).size(), 0u);
  // The first node after compacting an empty graph must land at offset 0.
  g().ensure_node(test_id(1));
  EXPECT_EQ(g().node_offset_lookup(test_id(1)), 0u);
}

TEST_F(GraphMaintenanceTest, LeftoversAreClearedAndCompactionRepeats) {
  add(test_id(1), test_id(2), 0, 0.5f);
  for (const char* f : {"graph_nodes.compact.tmp", "graph_edges.compact.bak", "graph_nodes.compact.placeholder"}) {
    std::ofstream(folder() / f) << "junk from an interrupted run";
  }
  // Index leftovers are directories with nested content, so removing them takes a recursive
  // delete.
  for (const char* d : {"graph_nodes.compact.tmp.idx", "graph_nodes.compact.bak.idx"}) {
    fs::create_directories(folder() / d / "inner");
    std::ofstream(folder() / d / "inner" / "CURRENT") << "junk";
  }
  ASSERT_TRUE(g().compact().ok());
  EXPECT_EQ(folder_entries(folder()), kLiveNames);
  // A second run shows that the first left nothing behind that blocks the next.
  ASSERT_TRUE(g().compact().ok());
  EXPECT_EQ(folder_entries(folder()), kLiveNames);
  EXPECT_THAT(targets(test_id(1)), ElementsAre(test_id(2)));
}

// A random graph with removals: compaction keeps exactly the edges between
// live nodes, in order, and a reopened store answers the same.
TEST_F(GraphMaintenanceTest, CompactionKeepsEveryLiveEdge) {
  std::mt19937 rng(7);
  const uint32_t kNodes = 120;
  for (int i = 0; i < 1500; ++i) {
    // C++ does not fix the order in which these rng() arguments are evaluated, so the graph may
    // differ between compilers even with the fixed seed. The expected lists are therefore read
    // from the store, not written down here.
    add(test_id_big(rng() % kNodes), test_id_big(rng() % kNodes), static_cast<EdgeType>(rng() % 10),
        static_cast<float>(rng() % 1000) / 1000.0f);
    clock_->advance_micros(1);
  }
  std::set<uint32_t> removed;
  while (removed.size() < 15) removed.insert(rng() % kNodes);
  for (uint32_t r : removed) ASSERT_TRUE(g().graph_remove_node(test_id_big(r)).ok());
  // Re-add two removed ids with fresh edges.
  add(test_id_big(*removed.begin()), test_id_big(0), 2, 0.25f);
  // The smallest removed id was added again as a source and id 0 as its target, so both count as
  // live, and so do older edges pointing at them.
  std::set<MemoryId> dead;
  for (uint32_t r : removed) dead.insert(test_id_big(r));
  dead.erase(test_id_big(*removed.begin()));
  if (removed.count(0) != 0) dead.erase(test_id_big(0));

  // Reads every node's list, leaving out edges to dead nodes, which may still be listed before
  // compaction but must not be counted as survivors.
  auto expected_lists = [&] {
    std::map<MemoryId, std::vector<GraphEdge>> lists;
    for (uint32_t i = 0; i < kNodes; ++i) {
      auto edges = g().get_edges(test_id_big(i));
      EXPECT_TRUE(edges.ok());
      std::vector<GraphEdge> kept;
      for (const GraphEdge& e : *edges)
        if (dead.count(e.target) == 0) kept.push_back(e);
      lists[test_id_big(i)] = kept;
    }
    return lists;
  };
  // Compares edge by edge in list order. Strengths must match exactly, with no tolerance, as
  // compaction should carry them over unchanged.
  auto same = [](const std::map<MemoryId, std::vector<GraphEdge>>& x,
                 const std::map<MemoryId, std::vector<GraphEdge>>& y) {
    if (x.size() != y.size()) return false;
    for (const auto& [id, list] : x) {
      const auto& other = y.at(id);
      if (list.size() != other.size()) return false;
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].target != other[i].target || list[i].edge_type != other[i].edge_type ||
            list[i].created_at != other[i].created_at || !(list[i].strength == other[i].strength))
          return false;
      }
    }
    return true;
  };
  auto before = expected_lists();
  size_t live_edges = 0;
  for (const auto& [id, list] : before) live_edges += list.size();

  ASSERT_TRUE(g().compact().ok());
  auto after = expected_lists();
  EXPECT_TRUE(same(before, after));
  // expected_lists would also hide a dead edge that compaction kept by mistake; the file size
  // exposes it.
  EXPECT_EQ(file_bytes(edges_path()).size(), live_edges * 37);
  for (const MemoryId& d : dead) EXPECT_EQ(g().node_offset_lookup(d), std::nullopt);

  ASSERT_TRUE(g().graph_flush().ok());
  reopen();
  EXPECT_TRUE(same(before, expected_lists()));
}

TEST_F(GraphMaintenanceTest, ResetEmptiesTheOpenedFolderOnly) {
  // The sibling holds a file with a live file's name, so a reset reaching beyond its own folder
  // would be caught.
  const fs::path sibling = dir_.path() / "episodic" / "other";
  fs::create_directories(sibling);
  std::ofstream(sibling / "graph_nodes.dat") << "not ours";
  add(test_id(1), test_id(2), 0, 0.5f);
  // Reads a list first so that there is something cached for the reset to drop.
  ASSERT_TRUE(g().get_edges(test_id(1)).ok());

  ASSERT_TRUE(g().graph_reset().ok());
  EXPECT_TRUE(g().get_edges(test_id(1))->empty());
  EXPECT_EQ(g().cached_edge_lists(), 0u);
  EXPECT_EQ(file_bytes(nodes_path()).size(), 0u);
  EXPECT_EQ(file_bytes(edges_path()).size(), 0u);
  EXPECT_EQ(folder_entries(folder()), kLiveNames);
  EXPECT_EQ(folder_entries(sibling), std::set<std::string>{"graph_nodes.dat"});
  EXPECT_THAT(folder_entries(dir_.path() / "episodic"), UnorderedElementsAre("graph", "other"));

  g().ensure_node(test_id(3));
  EXPECT_EQ(g().node_offset_lookup(test_id(3)), 0u);
  add(test_id(3), test_id(1), 0, 0.5f);
  reopen();  // the next start opens what reset produced
  EXPECT_THAT(targets(test_id(3)), ElementsAre(test_id(1)));
  // Node 2 existed only before the reset; node 1 is back because the new edge points at it.
  EXPECT_EQ(g().node_offset_lookup(test_id(2)), std::nullopt);
}

TEST_F(GraphMaintenanceTest, CompactionResultIsWhatTheNextStartOpens) {
  add(test_id(1), test_id(2), 0, 0.5f);
  add(test_id(2), test_id(3), 0, 0.5f);
  ASSERT_TRUE(g().graph_remove_node(test_id(3)).ok());
  ASSERT_TRUE(g().compact().ok());
  add(test_id(2), test_id(1), 1, 0.75f);  // written after compaction, to the live files
  reopen();
  EXPECT_THAT(targets(test_id(1)), ElementsAre(test_id(2)));
  // The edge to the removed node 3 is gone, leaving just the one added after compaction.
  EXPECT_THAT(targets(test_id(2)), ElementsAre(test_id(1)));
}

TEST_F(GraphMaintenanceTest, CustomFileNamesStayInTheirFolder) {
  close();
  const fs::path custom = dir_.path() / "custom";
  auto opened = graph_open_files(custom / "n.dat", custom / "e.dat", custom / "n.idx", clock_);
  ASSERT_TRUE(opened.ok());
  auto& store = **opened;
  ASSERT_TRUE(store.add_edge(test_id(1), test_id(2), 0, 0.5f).ok());
  ASSERT_TRUE(store.graph_reset().ok());
  EXPECT_THAT(folder_entries(custom), UnorderedElementsAre("n.dat", "e.dat", "n.idx"));
  // The reset emptied the store, so an edge is added again to give compaction something to keep.
  ASSERT_TRUE(store.add_edge(test_id(1), test_id(2), 0, 0.5f).ok());
  ASSERT_TRUE(store.compact().ok());
  EXPECT_THAT(folder_entries(custom), UnorderedElementsAre("n.dat", "e.dat", "n.idx"));
  EXPECT_THAT(store.graph_neighbours(test_id(1)), ElementsAre(test_id(2)));
}

}  // namespace
}  // namespace brain_core
