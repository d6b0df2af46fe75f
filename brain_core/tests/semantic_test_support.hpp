// Fixtures shared by the semantic store tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/kv_index.hpp"
#include "semantic/semantic_store.hpp"
#include "test_support.hpp"

namespace brain_core {

// Reaches into a store to make its payload file or index fail.
struct SemanticStoreTestPeer {
  static File& payload_file(SemanticStore& s) { return s.payloads_.file_; }
  static KvIndex& payload_index(SemanticStore& s) { return *s.payloads_.index_; }
  static const IVFPQScanLayout& scan(const SemanticStore& s) { return s.scan_; }
};

inline MemoryId semantic_test_id(uint64_t n) {
  MemoryId id;
  store_le64(id.bytes.data(), n);
  store_le64(id.bytes.data() + 8, ~n);
  return id;
}

// Points scattered around a few fixed centres, so that neighbours mean
// something (uniform noise puts every point about equally far away).
inline std::vector<float> semantic_test_vector(uint64_t n, size_t dim) {
  std::mt19937 centre_rng(static_cast<uint32_t>(n % 5) + 1);
  std::mt19937 rng(static_cast<uint32_t>(n) * 7919u + 17u);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = unit(centre_rng) + 0.3f * unit(rng);
  return v;
}

inline MemoryMetadata semantic_test_meta(float salience = 0.5f, float valence = 0.0f, float arousal = 0.0f,
                                         int64_t created_at = 1'000, uint64_t payload_len = 0) {
  return MemoryMetadata{salience, valence, arousal, created_at, payload_len};
}

inline std::string semantic_test_text(uint64_t n) { return "memory content number " + std::to_string(n); }

inline DataKey semantic_test_key(uint8_t fill) {
  std::array<uint8_t, kDataKeySize> bytes;
  bytes.fill(fill);
  return DataKey(bytes);
}

class SemanticFixture : public ::testing::Test {
 public:
  static constexpr size_t kDim = 16;

 protected:
  std::filesystem::path folder() const { return dir_.path() / "semantic"; }
  std::filesystem::path file(const std::string& name) const { return folder() / name; }

  SemanticOptions options(uint64_t dim = kDim, std::optional<DataKey> key = std::nullopt) const {
    SemanticOptions o;
    o.embedding_dim = dim;
    o.key = std::move(key);
    o.clock = clock_;
    return o;
  }

  SemanticStore& open(uint64_t dim = kDim, std::optional<DataKey> key = std::nullopt) {
    store_.reset();
    auto s = semantic_open(folder(), options(dim, std::move(key)));
    EXPECT_TRUE(s.ok()) << s.error();
    store_ = std::move(*s);
    return *store_;
  }

  // The owner's way of opening: load, and an empty store when that fails.
  SemanticStore& reopen(uint64_t dim = kDim, std::optional<DataKey> key = std::nullopt) {
    store_.reset();
    auto s = semantic_load(folder(), options(dim, key));
    if (!s.ok()) return open(dim, std::move(key));
    store_ = std::move(*s);
    return *store_;
  }

  SemanticStore& store() { return *store_; }

  // Inserts entries first..last-1 with their test vector and content.
  void insert_range(uint64_t first, uint64_t last, const MemoryMetadata& m = semantic_test_meta()) {
    for (uint64_t n = first; n < last; ++n) {
      const std::string text = semantic_test_text(n);
      Status s = store_->semantic_insert(semantic_test_id(n), semantic_test_vector(n, store_->embedding_dim()), m,
                                         as_bytes(text));
      ASSERT_TRUE(s.ok()) << s.error();
    }
  }

  // A checkpoint's full write of the store at `w`, streamed from it as a
  // checkpoint does, its outcome recorded; the holds take no lock (the
  // test's changes between the runs are on this thread).
  Result<SemanticFullWritten> write_full(const WalPosition& w, const SemanticStreamOptions& options = {}) {
    const SemanticStoreHolds holds{[this](const std::function<Status(SemanticStore&)>& f) { return f(*store_); },
                                   [this](const std::function<Status(const SemanticStore&)>& f) {
                                     return f(std::as_const(*store_));
                                   }};
    auto written = semantic_write_full(holds, file(kSemanticStateFile), w, options);
    if (written.ok()) store_->semantic_full_written(written->files_epoch, written->file);
    return written;
  }

  std::optional<std::string> read_text(const MemoryId& id) {
    auto r = store_->semantic_read_payload(id);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok() || !r->has_value()) return std::nullopt;
    return std::string((*r)->begin(), (*r)->end());
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<SemanticStore> store_;
};

}  // namespace brain_core
