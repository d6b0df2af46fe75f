// Fixture verbs of the engine's tests: a small configuration inside a
// temporary folder, an engine built from it, and store inputs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/text/json_text.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/state/store_input.hpp"
#include "wal/wal_payload.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {

inline constexpr uint64_t kDim = 8;

inline BrainConfig small_config(const std::filesystem::path& dir) {
  BrainConfig c = default_config();
  c.db_path = dir / "brain_state.db";
  c.embedding_dim = kDim;
  c.max_hot_buffer_size = 64;
  c.episodic_mmap_size_bytes = 1 << 16;
  return c;
}

inline std::shared_ptr<MasEngine> open_engine(const BrainConfig& c, std::shared_ptr<Clock> clock = system_clock()) {
  auto engine = mas_new(c, std::move(clock));
  EXPECT_TRUE(engine.ok()) << (engine ? "" : engine.error());
  return engine ? *engine : nullptr;
}

// Holds the first durable-write job that reaches `point` there until
// let_go() or the end of the scope; the scope's end then drains the writes
// and clears the engine's test hook.
class HeldAtTestPoint {
 public:
  HeldAtTestPoint(MasEngine& engine, MasTestPoint point) : engine_(engine), released_(let_go_.get_future().share()) {
    engine_.test_hook = [this, point](MasTestPoint at, const MemoryId&) {
      if (at != point || !first_.exchange(false)) return;
      held_.set_value();
      released_.wait();
    };
  }
  ~HeldAtTestPoint() {
    let_go();
    mas_wait_pending_writes(engine_);
    engine_.test_hook = nullptr;
  }
  HeldAtTestPoint(const HeldAtTestPoint&) = delete;
  HeldAtTestPoint& operator=(const HeldAtTestPoint&) = delete;

  void wait_held() { held_.get_future().wait(); }
  void let_go() {
    try {
      let_go_.set_value();
    } catch (const std::future_error&) {
      // Let go already.
    }
  }

 private:
  MasEngine& engine_;
  std::promise<void> held_;
  std::promise<void> let_go_;
  std::shared_future<void> released_;
  std::atomic<bool> first_{true};
};

// A JSON value parsed from text (an update's changes); a parse failure fails the test.
inline JsonValue json(std::string_view text) {
  auto v = json_parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : JsonValue{};
}

inline MemoryInput input(std::string text, std::vector<float> embedding = {1, 0, 0, 0, 0, 0, 0, 0}) {
  MemoryInput in;
  in.content = Bytes(text.begin(), text.end());
  in.embedding = std::move(embedding);
  in.context = R"({"infer_emotion": false})";
  return in;
}

inline MemoryInput input_for(std::string text, std::string user, std::vector<float> emb = {1, 0, 0, 0, 0, 0, 0, 0}) {
  MemoryInput in = input(std::move(text), std::move(emb));
  in.user_id = std::move(user);
  return in;
}

// Adds flag bits to a record of the map through the map, so that its live count
// stays exact (the engine's health probe reads that count).
inline void add_record_flags(RecordMap& records, const MemoryId& id, uint16_t bits) {
  MemoryRecord& record = records.at(id);
  records.set_flags(record, static_cast<uint16_t>(record.flags | bits));
}

// Makes `newer` the next version of `older` in the records map, as an update
// leaves them: older superseded by newer, newer naming older as its previous
// version.
inline void link_versions(MasEngine& engine, const MemoryId& older, const MemoryId& newer) {
  auto records = engine.records.lock();
  add_record_flags(*records, older, kFlagSuperseded);
  MemoryRecord& old_record = records->at(older);
  old_record.superseded_by = newer;
  records->at(newer).previous_version_id = older;
}

// A log file layer whose appends fail: the engine's log is replaced by one
// over the same file that refuses every append ("disk full").
class RefusingWalFiles : public WalFileLayer {
 public:
  Status append(File&, std::span<const struct iovec>) override { return fail("disk full"); }
};

// Replaces the engine's log by one over the same file whose file operations
// go through `files`.
inline void use_log_files(MasEngine& engine, std::shared_ptr<WalFileLayer> files) {
  auto log = engine.wal.lock();
  ASSERT_FALSE((*log)->sealed());
  WalOptions options;
  options.files = std::move(files);
  auto replaced = wal_open((*log)->path(), options);
  ASSERT_TRUE(replaced.ok());
  *log = std::move(*replaced);
}

inline void refuse_log_appends(MasEngine& engine) { use_log_files(engine, std::make_shared<RefusingWalFiles>()); }

// The log's records in order: (header, decoded payload).
inline std::vector<std::pair<WalHeader, MasWalPayloadV2>> logged_records(MasEngine& engine) {
  std::vector<std::pair<WalHeader, MasWalPayloadV2>> out;
  auto log = engine.wal.lock();
  auto walked = wal_walk(**log, WalWalk::kEveryRecord, [&](const WalRecordView& rec) {
    out.emplace_back(rec.header, decode_mas_wal_payload(rec.payload, rec.header.op));
  });
  EXPECT_TRUE(walked.ok());
  return out;
}

// Which tiers hold a copy of the memory.
struct TierCopies {
  bool episodic = false, semantic = false, graph = false, archive = false;
  bool operator==(const TierCopies&) const = default;
};
inline constexpr TierCopies kInEveryTier{true, true, true, true};
inline constexpr TierCopies kInNoTier{};

inline TierCopies tier_copies(MasEngine& engine, const MemoryId& id) {
  TierCopies c;
  for (const auto& e : engine.episodic.lock()->entries()) c.episodic |= e.memory_id == id;
  for (const auto& s : (*engine.semantic.lock())->state().ids) c.semantic |= s == id;
  c.graph = (*engine.graph.lock())->node_offset_lookup(id).has_value();
  auto archived = (*engine.archive.lock())->archive_read(id);
  c.archive = archived && archived->has_value();
  return c;
}

inline std::ostream& operator<<(std::ostream& os, const TierCopies& c) {
  return os << "{episodic " << c.episodic << ", semantic " << c.semantic << ", graph " << c.graph << ", archive "
            << c.archive << "}";
}

// Stores a user's memory with its importance, category and session (no
// near-duplicate check) and waits for its durable writes.
inline MemoryId store_scoped_and_drain(MasEngine& engine, std::string text, std::string user, float importance,
                                       std::optional<std::string> category = {},
                                       std::optional<std::string> session = {}) {
  MemoryInput in = input_for(std::move(text), std::move(user));
  in.importance = importance;
  in.category = std::move(category);
  in.session_id = std::move(session);
  auto id = mas_store_allow_duplicates(engine, std::move(in));
  EXPECT_TRUE(id.ok()) << (id ? "" : id.error());
  mas_wait_pending_writes(engine);
  return id ? *id : MemoryId{};
}

// The unit vector along axis `i` (taken modulo kDim).
inline std::vector<float> axis(size_t i) {
  std::vector<float> v(kDim, 0.0f);
  v[i % kDim] = 1.0f;
  return v;
}

// A unit vector at cosine `c` to axis(0), in the plane of axes 0 and 1.
inline std::vector<float> at_cosine(float c) {
  std::vector<float> v(kDim, 0.0f);
  v[0] = c;
  v[1] = std::sqrt(1.0f - c * c);
  return v;
}

inline std::vector<MemoryId> ids_of(const std::vector<RecallHit>& hits) {
  std::vector<MemoryId> ids;
  for (const RecallHit& h : hits) ids.push_back(h.id);
  return ids;
}

}  // namespace brain_core
