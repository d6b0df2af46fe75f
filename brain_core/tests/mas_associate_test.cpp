/*
 * Tests linking two memories: the edges a link adds to the graph, the record it leaves in the log,
 * and the cases where it is refused. The fixture opens an engine over a temporary folder, and its
 * helpers store a memory or read back its edges. A link made by mas_associate is followed to an
 * edge at each end and to one log record. A refused link must leave no edge, and a reopened engine
 * must still hold an accepted one.
 */
#include "mas/change/associate.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "mas/change/forget.hpp"
#include "mas/engine.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

class MasAssociate : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    // The old engine goes first: assigning alone would open the second engine over the same folder
    // while the first was still alive.
    engine_.reset();
    engine_ = open_engine(config_);
    ASSERT_TRUE(engine_);
  }

  MemoryId remember(const std::string& text) {
    // Duplicates are allowed so that near-identical texts, such as the numbered ones below, each
    // become a memory of their own.
    auto id = mas_store_allow_duplicates(*engine_, input_for(text, "u"));
    EXPECT_TRUE(id.ok());
    mas_wait_pending_writes(*engine_);
    return id ? *id : MemoryId{};
  }

  std::vector<GraphEdge> edges(const MemoryId& id) {
    // The graph's lock lasts for this one statement, so a test can link or read again right after.
    auto e = (*engine_->graph.lock())->get_edges(id);
    EXPECT_TRUE(e.ok());
    return e ? *e : std::vector<GraphEdge>{};
  }

  // Order matters: config_ reads dir_'s path while it is built, and engine_, declared last, is
  // destroyed before the folder object.
  TempDir dir_;
  BrainConfig config_ = small_config(dir_.path());
  std::shared_ptr<MasEngine> engine_;
};

TEST_F(MasAssociate, CodesAndStrengthsReachTheEdgesAndTheLog) {
  struct Case {
    uint8_t code;
    float strength;
    EdgeType type;
    float stored;
  };
  // Codes 2 and 10 become edge types 1 and 9, one less than received, while 0, 1, 11 and 255
  // become 0. Strengths are held to 0..1: 1.7 is stored as 1, and both -0.3 and NaN as 0.
  const Case cases[] = {{0, 0.5f, 0, 0.5f},   {1, 0.25f, 0, 0.25f}, {2, 1.7f, 1, 1.0f},
                        {10, -0.3f, 9, 0.0f}, {11, 0.8f, 0, 0.8f},  {255, NAN, 0, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const MemoryId a = remember("first memory for code " + std::to_string(c.code));
    const MemoryId b = remember("second memory for code " + std::to_string(c.code));
    ASSERT_TRUE(mas_associate(*engine_, a, b, c.code, c.strength));
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      const std::vector<GraphEdge> out = edges(from);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].target, to);
      EXPECT_EQ(out[0].edge_type, c.type);
      EXPECT_EQ(out[0].strength, c.stored);
    }
    const auto [header, payload] = logged_records(*engine_).back();
    EXPECT_EQ(header.op, static_cast<uint32_t>(WalOp::kAssociate));
    EXPECT_EQ(header.memory_id, a);
    EXPECT_EQ(payload.op, static_cast<uint32_t>(WalOp::kAssociate));
    EXPECT_EQ(payload.from_id, a);
    EXPECT_EQ(payload.to_id, b);
    EXPECT_EQ(payload.edge_type, c.code);  // as received, not decoded
    EXPECT_EQ(payload.strength, c.stored);
  }
}

TEST_F(MasAssociate, SelfLinksRepeatsAndSupersededVersions) {
  const MemoryId a = remember("the lighthouse on the cliff");
  const MemoryId b = remember("the storm last october");
  ASSERT_TRUE(mas_associate(*engine_, a, a, 3, 0.6f));
  EXPECT_EQ(edges(a).size(), 2u);  // both directions, each to itself
  for (const GraphEdge& e : edges(a)) EXPECT_EQ(e.target, a);
  // The superseded flag does not stop a link, and repeats are not merged: a ends with 2 self edges
  // plus 2 to b, and b with 2 to a.
  add_record_flags(*engine_->records.lock(), b, kFlagSuperseded);
  ASSERT_TRUE(mas_associate(*engine_, a, b, 3, 0.6f));
  ASSERT_TRUE(mas_associate(*engine_, a, b, 3, 0.6f));
  EXPECT_EQ(edges(b).size(), 2u);
  EXPECT_EQ(edges(a).size(), 4u);
  EXPECT_EQ(logged_records(*engine_).size(), 5u);  // two stores, three links
}

TEST_F(MasAssociate, MissingAndForgottenMemoriesAreRefusedBeforeTheGraph) {
  const MemoryId a = remember("the orchard in spring");
  const MemoryId gone = remember("the old shed");
  ASSERT_TRUE(mas_forget_default(*engine_, gone, "api_delete"));
  // Counted after the forget, so that its own record is not mistaken for a refused link's.
  const size_t logged = logged_records(*engine_).size();
  struct Case {
    MemoryId from, to;
    const char* error;
  };
  const MemoryId unknown = MemoryId::random_v4();
  // With both ids unknown the error names from_id, so that end is checked first.
  const Case cases[] = {{unknown, a, "from_id not found"},
                        {a, unknown, "to_id not found"},
                        {unknown, unknown, "from_id not found"},
                        {a, gone, "cannot associate deleted memories"},
                        {gone, a, "cannot associate deleted memories"}};
  for (const Case& c : cases) {
    auto linked = mas_associate(*engine_, c.from, c.to, 2, 1.0f);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), c.error);
  }
  EXPECT_TRUE(edges(a).empty());
  EXPECT_EQ(logged_records(*engine_).size(), logged);
}

TEST_F(MasAssociate, RefusedLogAppendAddsNoEdge) {
  const MemoryId a = remember("the red kite over the valley");
  const MemoryId b = remember("the walk along the ridge");
  refuse_log_appends(*engine_);
  auto linked = mas_associate(*engine_, a, b, 2, 1.0f);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "wal append failed: disk full");
  EXPECT_TRUE(edges(a).empty());
  EXPECT_TRUE(edges(b).empty());
}

TEST_F(MasAssociate, LinksSurviveARestart) {
  const MemoryId a = remember("the piano in the hall");
  const MemoryId b = remember("grandmother's songs");
  ASSERT_TRUE(mas_associate(*engine_, a, b, 5, 0.7f));
  reopen();
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    const std::vector<GraphEdge> out = edges(from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].target, to);
    EXPECT_EQ(out[0].edge_type, 4);
    EXPECT_EQ(out[0].strength, 0.7f);
  }
}

}  // namespace
}  // namespace brain_core
