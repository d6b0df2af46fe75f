// Fixtures shared by the graph tests: a store in a temporary folder, fixed
// ids, raw file access and a way to swap the store's open files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/file_io.hpp"
#include "core/kv_index.hpp"
#include "file_test_support.hpp"
#include "graph/graph_store.hpp"
#include "test_support.hpp"

namespace brain_core {

// Reaches into the store to stand in for a failing disk.
struct GraphStoreTestPeer {
  static File& nodes(GraphStore& s) { return s.nodes_; }
  static File& edges(GraphStore& s) { return s.edges_; }
  static KvIndex& index(GraphStore& s) { return *s.index_; }
};

inline MemoryId test_id(uint8_t n) {
  MemoryId id;
  id.bytes.fill(0);
  id.bytes[0] = 0xa0;
  id.bytes[15] = n;
  return id;
}

inline MemoryId test_id_big(uint32_t n) {
  MemoryId id;
  id.bytes.fill(0x11);
  std::memcpy(id.bytes.data() + 12, &n, 4);
  return id;
}

// Overwrites bytes of a file in place.
inline void patch_file(const std::filesystem::path& p, uint64_t offset, ByteView data) {
  auto f = File::open(p, O_RDWR);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->pwrite_all(offset, data).ok());
}

inline void append_file(const std::filesystem::path& p, ByteView data) {
  auto f = File::open(p, O_RDWR | O_APPEND);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->append(data).ok());
}

class GraphFixture : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  std::filesystem::path folder() const { return dir_.path() / "episodic" / "graph"; }
  std::filesystem::path nodes_path() const { return folder() / "graph_nodes.dat"; }
  std::filesystem::path edges_path() const { return folder() / "graph_edges.dat"; }
  std::filesystem::path index_path() const { return folder() / "graph_nodes.idx"; }

  void close() { store_.reset(); }
  void reopen() {
    store_.reset();
    auto r = graph_open(folder(), clock_);
    ASSERT_TRUE(r.ok()) << r.error();
    store_ = std::move(*r);
  }
  GraphStore& g() { return *store_; }

  void add(const MemoryId& from, const MemoryId& to, EdgeType type, float strength) {
    Status s = store_->add_edge(from, to, type, strength);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  std::vector<MemoryId> targets(const MemoryId& id) { return store_->graph_neighbours(id); }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000'000);
  std::unique_ptr<GraphStore> store_;
};

}  // namespace brain_core
