/*
 * Tests the graph store on real files in a temporary folder, checking both its answers and the
 * bytes it leaves on disk. A node record takes 29 bytes and an edge record 37. A link, meaning a
 * node's head or an edge's next, holds the edge's file offset plus one, so 0 can end a list. Each
 * new edge goes in at the head of its source's list, so lists read newest first. Later tests swap
 * the store's open files or patch bytes under it, and the final pair kills a writing child process
 * and reopens its folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "child_process.hpp"
#include "core/log.hpp"
#include "graph/graph_store.hpp"
#include "graph/graph_walk.hpp"
#include "graph_test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the value with the lowest byte first, so stored bytes 0x26, 0, 0... read as 38. The width
// must not exceed 8, or the shift would reach 64 bits.
uint64_t le(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(b.at(at + i)) << (8 * i);
  return v;
}
// Reinterprets the stored bits without converting, so the tests can compare strengths with exact
// equality.
float le_f32(const Bytes& b, size_t at) { return std::bit_cast<float>(static_cast<uint32_t>(le(b, at, 4))); }
// Makes no bounds check itself; callers assert the file size first.
MemoryId id_at(const Bytes& b, size_t at) { return MemoryId::from_bytes(b.data() + at); }

using GraphStoreTest = GraphFixture;

TEST_F(GraphStoreTest, NodeRecordsAndIndexValuesAsWritten) {
  const MemoryId a = test_id(1), b = test_id(2);
  g().ensure_node(a);
  g().ensure_node(a);  // known: nothing new
  g().ensure_node(b);
  Bytes nodes = file_bytes(nodes_path());
  // Two records of 29 bytes: the repeated ensure_node(a) must not append a third.
  ASSERT_EQ(nodes.size(), 58u);
  EXPECT_EQ(id_at(nodes, 0), a);
  EXPECT_EQ(nodes[16], 0);            // flags
  EXPECT_EQ(le(nodes, 17, 4), 0u);    // edge count
  EXPECT_EQ(le(nodes, 21, 8), 0u);    // head
  EXPECT_EQ(id_at(nodes, 29), b);
  // Node offsets are plain, unlike edge links: 0 is a valid place, so absence has to be nullopt.
  EXPECT_EQ(g().node_offset_lookup(a), 0u);
  EXPECT_EQ(g().node_offset_lookup(b), 29u);
  EXPECT_EQ(g().node_offset_lookup(test_id(3)), std::nullopt);

  // The index file cannot be opened a second time while the store holds it, so the store goes
  // first.
  close();
  auto idx = KvIndex::open(index_path());
  ASSERT_TRUE(idx.ok());
  // An index value is the node's offset as eight little-endian bytes.
  EXPECT_EQ(*(*idx)->get(ByteView(a.bytes)), Bytes(8, 0));
  EXPECT_EQ(*(*idx)->get(ByteView(b.bytes)), (Bytes{29, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(GraphStoreTest, EdgeRecordsLinkNewestFirst) {
  const MemoryId a = test_id(1), b = test_id(2), c = test_id(3);
  add(a, b, 7, 0.95f);
  Bytes edges = file_bytes(edges_path());
  ASSERT_EQ(edges.size(), 37u);
  EXPECT_EQ(id_at(edges, 0), b);
  EXPECT_EQ(edges[16], 8);  // type 7 + 1
  EXPECT_EQ(le_f32(edges, 17), 0.95f);
  EXPECT_EQ(static_cast<int64_t>(le(edges, 21, 8)), clock_->now_micros());
  EXPECT_EQ(le(edges, 29, 8), 0u);
  Bytes nodes = file_bytes(nodes_path());
  // add_edge wrote a record for each end, but the count and head change in the source's record
  // alone.
  ASSERT_EQ(nodes.size(), 58u);  // a at 0, b at 29
  EXPECT_EQ(id_at(nodes, 29), b);
  EXPECT_EQ(le(nodes, 17, 4), 1u);
  // The edge lies at offset 0 and is linked as 0 + 1; a bare 0 would mean an empty list.
  EXPECT_EQ(le(nodes, 21, 8), 1u);

  // Gives the second edge its own timestamp, so the created_at check below can tell the two edges
  // apart.
  clock_->advance_micros(5);
  add(a, c, 0, 0.5f);
  edges = file_bytes(edges_path());
  ASSERT_EQ(edges.size(), 74u);
  EXPECT_EQ(id_at(edges, 37), c);
  EXPECT_EQ(le(edges, 37 + 29, 8), 1u);  // next: the first edge
  nodes = file_bytes(nodes_path());
  EXPECT_EQ(le(nodes, 17, 4), 2u);
  // The head moved to the second edge: offset 37, plus one.
  EXPECT_EQ(le(nodes, 21, 8), 38u);

  auto list = g().get_edges(a);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].target, c);
  EXPECT_EQ((*list)[0].next, 1u);
  EXPECT_EQ((*list)[0].created_at, clock_->now_micros());
  EXPECT_EQ((*list)[1].target, b);
  EXPECT_EQ((*list)[1].edge_type, 7);
  EXPECT_EQ((*list)[1].strength, 0.95f);
  EXPECT_EQ((*list)[1].next, 0u);
  EXPECT_TRUE(g().get_edges(b)->empty());  // edges are directed
}

TEST_F(GraphStoreTest, StrongestLinkCountsAndNeighbours) {
  const MemoryId a = test_id(1), b = test_id(2), c = test_id(3);
  add(a, b, 0, 0.3f);
  add(a, b, 0, 0.8f);
  add(a, b, 5, 0.9f);
  add(a, c, 5, 0.1f);
  // Parallel edges of one type between the same nodes are kept, and the strongest answers: 0.8
  // wins over 0.3, while the 0.9 edge has another type and is not considered.
  EXPECT_EQ(g().edge_strength(a, b, 0), 0.8f);
  EXPECT_EQ(g().edge_strength(a, b, 5), 0.9f);
  EXPECT_EQ(g().edge_strength(a, c, 0), std::nullopt);
  EXPECT_EQ(g().edge_strength(b, a, 0), std::nullopt);
  // Counts by type whatever the target: one edge to b and one to c.
  EXPECT_EQ(g().count_edges_of_type(a, 5), 2u);
  EXPECT_EQ(g().count_edges_of_type(a, 0), 2u);
  EXPECT_EQ(g().count_edges_of_type(a, 9), 0u);
  EXPECT_EQ(g().count_edges_of_type(test_id(9), 0), 0u);
  // Neighbours are listed once per edge, not once per node, so b appears three times.
  EXPECT_THAT(targets(a), ElementsAre(c, b, b, b));
}

TEST_F(GraphStoreTest, StrengthMaximumWithNaNTakesTheLaterInListOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> added;  // oldest first; the list reads newest first
    float expect;
  };
  const Case cases[] = {
      {{0.5f, nan}, 0.5f},   // list NaN, 0.5: NaN > 0.5 is false, 0.5 replaces it
      {{nan, 0.5f}, nan},    // list 0.5, NaN: 0.5 > NaN is false, NaN replaces it
      {{0.2f, 0.7f, 0.4f}, 0.7f},
  };
  // Each case takes two fresh ids (10 and 11, then 12 and 13), so edges of one case never join
  // another's list.
  uint8_t n = 10;
  for (const Case& c : cases) {
    const MemoryId from = test_id(n++), to = test_id(n++);
    for (float s : c.added) add(from, to, 1, s);
    auto got = g().edge_strength(from, to, 1);
    ASSERT_TRUE(got.has_value());
    // NaN is not equal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(c.expect)) {
      EXPECT_TRUE(std::isnan(*got));
    } else {
      EXPECT_EQ(*got, c.expect);
    }
  }
}

TEST_F(GraphStoreTest, TypeBytesReadBack) {
  for (int byte = 0; byte < 256; ++byte) {
    // Byte 1 is type 0, and bytes 2 to 10 are types 1 to 9. Byte 0 and everything above 10 fall
    // back to type 0.
    const int expect = (byte >= 2 && byte <= 10) ? byte - 1 : 0;
    EXPECT_EQ(edge_type_from_byte(static_cast<uint8_t>(byte)), expect) << byte;
  }
  const MemoryId a = test_id(1), b = test_id(2);
  // Type 255 plus one wraps to 0 in eight bits. Type 9 is the highest that survives the round trip
  // (9, byte 10, 9); type 10 becomes byte 11 and reads back as 0.
  add(a, b, 255, 1.0f);  // stored as byte 0
  add(a, b, 10, 1.0f);   // stored as byte 11
  add(a, b, 9, 1.0f);
  Bytes edges = file_bytes(edges_path());
  EXPECT_EQ(edges[16], 0);
  EXPECT_EQ(edges[37 + 16], 11);
  EXPECT_EQ(edges[74 + 16], 10);
  auto list = g().get_edges(a);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].edge_type, 9);
  EXPECT_EQ((*list)[1].edge_type, 0);
  EXPECT_EQ((*list)[2].edge_type, 0);
}

TEST_F(GraphStoreTest, UnknownIdHasNoEdgesAndIsNotCached) {
  auto list = g().get_edges(test_id(42));
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  // An empty answer for an id without a record must not take up a cache slot.
  EXPECT_EQ(g().cached_edge_lists(), 0u);
  EXPECT_TRUE(targets(test_id(42)).empty());
}

TEST_F(GraphStoreTest, RemovedNodeReadsEmptyButInboundEdgesStay) {
  const MemoryId a = test_id(1), b = test_id(2), c = test_id(3);
  add(a, b, 0, 0.5f);
  add(b, c, 0, 0.5f);
  // Reading the list first puts it in the cache; without this the check that removal drops it
  // would prove nothing.
  ASSERT_FALSE(g().get_edges(b)->empty());  // cached now
  auto removed = g().graph_remove_node(b);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(g().edge_list_cached(b));
  EXPECT_TRUE(g().get_edges(b)->empty());
  auto again = g().graph_remove_node(b);
  ASSERT_TRUE(again.ok());
  // Removing an absent node is not an error; the value false says there was nothing to remove.
  EXPECT_FALSE(*again);
  EXPECT_THAT(targets(a), ElementsAre(b));
  EXPECT_EQ(g().node_offset_lookup(b), std::nullopt);

  g().ensure_node(b);  // a fresh record at the end
  // Records of a, b and c fill offsets 0, 29 and 58, so the new one lands at 87. It starts with an
  // empty list: the old edge to c does not come back.
  EXPECT_EQ(g().node_offset_lookup(b), 3u * 29);
  EXPECT_TRUE(g().get_edges(b)->empty());
}

TEST_F(GraphStoreTest, IndexValueOfWrongLengthLooksAbsentAndIsReplaced) {
  const MemoryId a = test_id(1);
  g().ensure_node(a);
  // Seven bytes instead of eight cannot be an offset, so the store treats the entry as missing.
  // The next ensure_node appends a second record at 29 and points the index there, leaving the one
  // at 0 unreferenced.
  ASSERT_TRUE(GraphStoreTestPeer::index(g()).insert(ByteView(a.bytes), Bytes(7, 0)).ok());
  EXPECT_EQ(g().node_offset_lookup(a), std::nullopt);
  EXPECT_TRUE(g().get_edges(a)->empty());
  g().ensure_node(a);
  EXPECT_EQ(g().node_offset_lookup(a), 29u);
  EXPECT_EQ(file_bytes(nodes_path()).size(), 58u);
}

TEST_F(GraphStoreTest, CacheDropsTheLeastRecentlyReadList) {
  const uint32_t n = GRAPH_EDGE_CACHE_CAPACITY + 1;
  // The nodes must exist, since lists of unknown ids are not cached, whereas empty lists of known
  // nodes are.
  for (uint32_t i = 0; i < n; ++i) g().ensure_node(test_id_big(i));
  // Stops one id short of n, which fills the cache exactly; the last id is kept back to force the
  // eviction.
  for (uint32_t i = 0; i + 1 < n; ++i) ASSERT_TRUE(g().get_edges(test_id_big(i)).ok());
  EXPECT_EQ(g().cached_edge_lists(), GRAPH_EDGE_CACHE_CAPACITY);
  ASSERT_TRUE(g().get_edges(test_id_big(0)).ok());  // 0 becomes the most recent; 1 is now the oldest
  ASSERT_TRUE(g().get_edges(test_id_big(n - 1)).ok());
  EXPECT_EQ(g().cached_edge_lists(), GRAPH_EDGE_CACHE_CAPACITY);
  EXPECT_TRUE(g().edge_list_cached(test_id_big(0)));
  EXPECT_FALSE(g().edge_list_cached(test_id_big(1)));
  EXPECT_TRUE(g().edge_list_cached(test_id_big(2)));
  EXPECT_TRUE(g().edge_list_cached(test_id_big(n - 1)));
}

TEST_F(GraphStoreTest, AddInvalidatesOnlyTheSourceList) {
  const MemoryId a = test_id(1), b = test_id(2), c = test_id(3);
  add(a, b, 0, 0.5f);
  add(b, c, 0, 0.5f);
  ASSERT_TRUE(g().get_edges(a).ok());
  ASSERT_TRUE(g().get_edges(b).ok());
  add(a, c, 0, 0.5f);
  // Only a's list gained an edge. The cached list of b is still correct even though b is a target
  // of a.
  EXPECT_FALSE(g().edge_list_cached(a));
  EXPECT_TRUE(g().edge_list_cached(b));
  EXPECT_THAT(targets(a), ElementsAre(c, b));
}

TEST_F(GraphStoreTest, EdgeCountStaysAtItsMaximum) {
  const MemoryId a = test_id(1), b = test_id(2);
  add(a, b, 0, 0.5f);
  const uint8_t max[4] = {0xff, 0xff, 0xff, 0xff};
  // Offset 17 is the edge count in the first node record. One more edge must leave it at the
  // maximum, since wrapping would give 0, while the head still moves on to 37 + 1.
  patch_file(nodes_path(), 17, max);
  add(a, b, 0, 0.6f);
  auto rec = g().read_node_record(0);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->edge_count, UINT32_MAX);
  EXPECT_EQ(rec->head, 38u);
}

TEST_F(GraphStoreTest, ListNodeRecordsIgnoresAPartialTail) {
  for (uint8_t i = 1; i <= 3; ++i) g().ensure_node(test_id(i));
  // The file is now 3 * 29 + 10 = 97 bytes, which holds three whole records.
  append_file(nodes_path(), Bytes(10, 0x5a));
  auto all = g().list_node_records();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].id, test_id(3));
  EXPECT_FALSE(g().read_node_record(3 * 29).ok());  // only 10 bytes there
}

TEST_F(GraphStoreTest, ReopenedAfterFlushAnswersTheSame) {
  for (uint8_t i = 0; i < 30; ++i) {
    add(test_id(i), test_id(static_cast<uint8_t>((i * 7 + 3) % 30)), i % 10, 0.1f * (i % 9));
    add(test_id(i), test_id(static_cast<uint8_t>((i * 11 + 1) % 30)), 7, 0.95f);
  }
  // The removal must hold after reopening too, so one node is taken out before the snapshot.
  ASSERT_TRUE(g().graph_remove_node(test_id(4)).ok());
  ASSERT_TRUE(g().graph_flush().ok());
  auto snapshot = [&] {
    std::vector<std::vector<MemoryId>> lists;
    for (uint8_t i = 0; i < 30; ++i) lists.push_back(targets(test_id(i)));
    const MemoryId seeds[] = {test_id(0), test_id(9)};
    return std::make_tuple(lists, traverse(g(), test_id(0), 3), spread_activation(g(), seeds, 2),
                           g().edge_strength(test_id(5), test_id(6), 7));
  };
  auto before = snapshot();
  reopen();
  // With an empty cache, the second snapshot has to be answered from the files.
  EXPECT_EQ(g().cached_edge_lists(), 0u);
  EXPECT_EQ(snapshot(), before);
}

// Failure injection: the store's files are swapped for ones that fail.

TEST_F(GraphStoreTest, AddEdgeReportsAFailedNodeRewrite) {
  const MemoryId a = test_id(1), b = test_id(2);
  add(a, b, 0, 0.5f);
  // A read-only handle lets the store go on reading node records while each write to them fails.
  // The writable one is kept aside to be put back later.
  auto read_only = File::open(nodes_path(), O_RDONLY);
  ASSERT_TRUE(read_only.ok());
  File writable = std::exchange(GraphStoreTestPeer::nodes(g()), std::move(*read_only));

  Status s = g().add_edge(a, b, 3, 0.7f);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error(), HasSubstr("not linked to its new edge"));
  // The edge is appended before the node record is rewritten, so a failure in between leaves an
  // unlinked edge record rather than a link to a missing one.
  EXPECT_EQ(file_bytes(edges_path()).size(), 74u);  // the edge record was appended
  EXPECT_THAT(targets(a), ElementsAre(b));          // but nothing links to it

  // A new source node cannot be written either: logged, reported, nothing appended.
  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  auto log = module_logger("brain_core::graph");
  log->sinks().push_back(sink);
  Status s2 = g().add_edge(test_id(5), b, 0, 0.5f);
  log->flush();
  // The sink refers to log_text, so it must leave the shared logger before that stream is
  // destroyed.
  log->sinks().pop_back();
  EXPECT_FALSE(s2.ok());
  EXPECT_EQ(file_bytes(edges_path()).size(), 74u);
  EXPECT_THAT(log_text.str(), HasSubstr("graph add_node failed for " + test_id(5).to_string() + ": "));

  GraphStoreTestPeer::nodes(g()) = std::move(writable);
  add(a, b, 3, 0.7f);
  EXPECT_THAT(targets(a), ElementsAre(b, b));
  // The third edge sits at offset 74 and takes its next from the node's head, which still named
  // the edge at 0.
  EXPECT_EQ(g().get_edges(a)->front().next, 1u);  // skips the unreachable record
}

TEST_F(GraphStoreTest, AddEdgeReportsAFailedEdgeAppend) {
  const MemoryId a = test_id(1), b = test_id(2);
  add(a, b, 0, 0.5f);
  auto read_only = File::open(edges_path(), O_RDONLY);
  ASSERT_TRUE(read_only.ok());
  File writable = std::exchange(GraphStoreTestPeer::edges(g()), std::move(*read_only));
  // The append fails before the node record is touched, so count and head keep their old values.
  EXPECT_FALSE(g().add_edge(a, b, 0, 0.9f).ok());
  GraphStoreTestPeer::edges(g()) = std::move(writable);
  auto rec = g().read_node_record(0);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->edge_count, 1u);
  EXPECT_EQ(rec->head, 1u);
}

TEST_F(GraphStoreTest, FlushReportsAFailedSync) {
  add(test_id(1), test_id(2), 0, 0.5f);
  ASSERT_TRUE(g().graph_flush().ok());
  // The null device can be opened for writing but not synced, so it stands in for a disk whose
  // sync fails.
  auto null_dev = File::open("/dev/null", O_RDWR);
  ASSERT_TRUE(null_dev.ok());
  File real = std::exchange(GraphStoreTestPeer::edges(g()), std::move(*null_dev));
  EXPECT_FALSE(g().graph_flush().ok());
  GraphStoreTestPeer::edges(g()) = std::move(real);
}

// Damaged files: refused or repaired, never followed blindly.

TEST_F(GraphStoreTest, LoopingEdgeListIsRefusedAndWalksEnd) {
  const MemoryId a = test_id(1), b = test_id(2), c = test_id(3);
  add(a, b, 0, 0.5f);  // edge at 0
  add(a, c, 0, 0.5f);  // edge at 37, next = 1
  add(b, a, 0, 0.5f);  // edge at 74
  close();
  // 38 is offset 37 plus one, so a's list now runs 38, 1, 38 and so on without end.
  const uint8_t back_to_newest[8] = {38, 0, 0, 0, 0, 0, 0, 0};
  patch_file(edges_path(), 0 + 29, back_to_newest);  // the oldest edge of a now points at the newest
  reopen();

  auto list = g().get_edges(a);
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error(), HasSubstr("loops"));
  EXPECT_FALSE(g().edge_list_cached(a));
  // get_edges reports the damage, whereas these calls have no way to return an error and answer as
  // if the node had no edges.
  EXPECT_TRUE(targets(a).empty());
  EXPECT_EQ(g().count_edges_of_type(a, 0), 0u);
  EXPECT_EQ(g().edge_strength(a, b, 0), std::nullopt);

  EXPECT_THAT(traverse(g(), a, 1000), ElementsAre(a));
  // b's own list is intact, so a is still reached; the walk stops there because a's edges cannot
  // be read.
  EXPECT_THAT(traverse(g(), b, 1000), ElementsAre(b, a));
  const MemoryId seeds[] = {b};
  auto act = spread_activation(g(), seeds, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(act.size(), 2u);
  EXPECT_EQ(act.at(a), 0.5f);
}

TEST_F(GraphStoreTest, SelfLinkedEdgeIsRefused) {
  const MemoryId a = test_id(1);
  add(a, test_id(2), 0, 0.5f);
  // Link 1 means offset 0, the edge itself. The patch takes effect with the store open because a's
  // list has not been read into the cache yet.
  const uint8_t self[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  patch_file(edges_path(), 29, self);
  auto list = g().get_edges(a);
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error(), HasSubstr("loops"));
}

TEST_F(GraphStoreTest, LinksOutsideTheEdgeFileAreRefused) {
  struct Case {
    const char* name;
    uint64_t next;
  };
  // Link 5 means offset 4, which is no multiple of 37. Link 37 * 50 + 1 means offset 1850, a
  // proper record boundary but far beyond the single edge in the file.
  for (const Case& c : {Case{"misaligned", 5}, Case{"past the end", 37 * 50 + 1}}) {
    SCOPED_TRACE(c.name);
    const MemoryId a = test_id(1);
    // Each round needs an empty store so that a's record is at offset 0, where the patch of its
    // head expects it.
    ASSERT_TRUE(g().graph_reset().ok());
    add(a, test_id(2), 0, 0.5f);
    uint8_t next[8];
    for (int i = 0; i < 8; ++i) next[i] = static_cast<uint8_t>(c.next >> (8 * i));
    patch_file(nodes_path(), 21, next);  // a's head
    auto list = g().get_edges(a);
    ASSERT_FALSE(list.ok());
    EXPECT_THAT(list.error(), HasSubstr("not an edge record"));
    // Adding to a node whose list is damaged still succeeds.
    EXPECT_TRUE(g().add_edge(a, test_id(3), 0, 0.5f).ok());
  }
}

TEST_F(GraphStoreTest, IndexEntryNamingAnotherNodeIsRefused) {
  const MemoryId a = test_id(1), b = test_id(2);
  add(a, b, 0, 0.5f);
  add(b, a, 0, 0.5f);
  const uint64_t edges_before = file_bytes(edges_path()).size();
  // Offset 29 holds b's record. The store compares the id found there with the one asked for,
  // which is how it notices the mismatch.
  ASSERT_TRUE(GraphStoreTestPeer::index(g()).insert(ByteView(a.bytes), encode_offset(29)).ok());
  auto list = g().get_edges(a);
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error(), HasSubstr("points at the node record of " + b.to_string()));
  EXPECT_FALSE(g().add_edge(a, b, 0, 0.5f).ok());  // would rewrite b's record as a's
  EXPECT_EQ(file_bytes(edges_path()).size(), edges_before);
  EXPECT_THAT(targets(b), ElementsAre(a));
}

TEST_F(GraphStoreTest, IndexEntryOutsideTheNodeFileIsRepairedByTheNextAdd) {
  const MemoryId a = test_id(1), b = test_id(2);
  add(a, b, 0, 0.5f);
  // Offset 2900 lies far beyond the 58-byte node file. Reading fails, but the next add writes a
  // new record at 58 whose list holds just the new edge; the older one is no longer linked.
  ASSERT_TRUE(GraphStoreTestPeer::index(g()).insert(ByteView(a.bytes), encode_offset(29 * 100)).ok());
  EXPECT_FALSE(g().get_edges(a).ok());
  add(a, b, 1, 0.25f);  // a gets a fresh record
  EXPECT_EQ(g().node_offset_lookup(a), 58u);
  auto list = g().get_edges(a);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().strength, 0.25f);
}

TEST_F(GraphStoreTest, TornTailsAreSkippedAndNewRecordsStayAligned) {
  const MemoryId a = test_id(1), b = test_id(2), c = test_id(3);
  add(a, b, 0, 0.5f);
  close();
  append_file(nodes_path(), Bytes(11, 0x77));  // a node append cut short
  append_file(edges_path(), Bytes(20, 0x66));  // an edge append cut short
  reopen();
  add(a, c, 0, 0.75f);
  add(c, a, 0, 0.25f);
  // The node file was 58 + 11 = 69 bytes long, so the next record starts at the following multiple
  // of 29, which is 87. Likewise the edge file at 37 + 20 = 57 bytes continues at 74.
  EXPECT_EQ(g().node_offset_lookup(c), 3u * 29);        // after a, b and the cut record
  EXPECT_EQ(file_bytes(edges_path()).size(), 4u * 37);  // one edge, the cut record, two edges
  EXPECT_THAT(targets(a), ElementsAre(c, b));
  EXPECT_THAT(targets(c), ElementsAre(a));
  // Compacting drops the cut records, leaving three nodes and three edges, and keeps each list's
  // order.
  ASSERT_TRUE(g().compact().ok());
  EXPECT_EQ(file_bytes(nodes_path()).size(), 3u * 29);
  EXPECT_EQ(file_bytes(edges_path()).size(), 3u * 37);
  EXPECT_THAT(targets(a), ElementsAre(c, b));
}

TEST_F(GraphStoreTest, OpenFailsOnAnUnusableFolder) {
  close();
  const fs::path blocker = dir_.path() / "blocker";
  {
    // No folder can be created beneath a regular file, so graph_open has to fail and name the
    // path.
    auto f = File::open(blocker, O_RDWR | O_CREAT);  // a file where the folder should go
    ASSERT_TRUE(f.ok());
  }
  auto r = graph_open(blocker / "graph");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr(blocker.string()));
}

TEST_F(GraphStoreTest, ASecondOpenOfTheSameFolderFails) {
  // The fixture still has this folder open; the error names the index file.
  auto r = graph_open(folder());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("graph_nodes.idx"));
}

// Crash test: every add_edge that returned survives a SIGKILL of the process.

TEST(GraphCrash, DISABLED_Writer) {
  // The DISABLED_ prefix keeps this out of normal runs. It is started by name as a child process,
  // and skips itself if run without a folder from its parent.
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP() << "runs only as the child of a crash test";
  auto store = graph_open(dir);
  if (!store.ok()) std::_Exit(2);
  for (uint32_t i = 0;; ++i) {
    // Sources repeat every 50 edges but each target is new, so a number i identifies exactly one
    // edge.
    const MemoryId from = test_id_big(i % 50), to = test_id_big(1000 + i);
    if (!(*store)->add_edge(from, to, static_cast<EdgeType>(i % 10), static_cast<float>(i)).ok()) std::_Exit(2);
    // Acknowledged only after add_edge has returned; announcing it earlier would let the kill fall
    // between the two and fail the test wrongly.
    child_ack(std::to_string(i));
  }
}

TEST(GraphCrash, EveryAcknowledgedEdgeSurvivesSigkill) {
  TempDir dir;
  std::vector<std::string> acked;
  {
    ChildProcess child("GraphCrash.DISABLED_Writer", dir.path().string());
    // The child may acknowledge more than 400 edges before the kill arrives, and those extra ones
    // are checked as well.
    ASSERT_TRUE(child.wait_for_acks(400));
    child.kill_and_wait();
    acked = child.acks();
  }
  ASSERT_GE(acked.size(), 400u);
  auto store = graph_open(dir.path());
  ASSERT_TRUE(store.ok()) << store.error();
  for (const std::string& line : acked) {
    const uint32_t i = static_cast<uint32_t>(std::stoul(line));
    // Source, target, type and strength are recomputed from i just as the writer chose them. The
    // writer never flushes, so this covers the death of the process, not a loss of power.
    auto s = (*store)->edge_strength(test_id_big(i % 50), test_id_big(1000 + i), static_cast<EdgeType>(i % 10));
    ASSERT_TRUE(s.has_value()) << i;
    EXPECT_EQ(*s, static_cast<float>(i));
  }
}

}  // namespace
}  // namespace brain_core
