// Fixtures shared by the write-ahead-log tests: headers and payloads with
// recognisable values, a log opened on a temporary folder with a manual
// clock, a capture of the log's warnings, and byte-level file helpers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "test_support.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_payload.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_replay.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {

inline MemoryId wal_test_id(uint8_t n) {
  MemoryId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(n * 16 + i);
  return id;
}

// A header with every field set to something that tells it apart.
inline WalHeader wal_test_header(uint8_t n, WalOp op = WalOp::kStore) {
  WalHeader h;
  h.flags = 1;
  h.op = static_cast<uint32_t>(op);
  h.memory_id = wal_test_id(n);
  h.created_at = 1'700'000'000'000'000 + n;
  h.updated_at = 1'700'000'000'000'100 + n;
  h.memory_type = 3;
  h.modality = 2;
  h.primary_emotion = 5;
  h.valence = -0.25f;
  h.arousal = 0.75f;
  h.dominance = 0.125f;
  h.importance = 0.5f + n / 1000.0f;
  h.importance_copy = h.importance;
  h.access_count = 7u + n;
  h.last_accessed = 1'700'000'000'000'200 + n;
  h.aux_value = 0.1f;
  h.aux_byte_a = 9;
  h.aux_byte_b = 11;
  return h;
}

inline MasWalPayloadV2 wal_test_store_payload(uint8_t n) {
  MasWalPayloadV2 p;
  p.op = static_cast<uint32_t>(WalOp::kStore);
  p.content = to_bytes("memory number " + std::to_string(n));
  p.embedding = {1.0f * n, 2.0f, -3.5f};
  p.tags = {"user:u" + std::to_string(n), "category:c"};
  return p;
}

inline Bytes wal_file_bytes(const std::filesystem::path& p) {
  auto r = read_file(p);
  return r.ok() ? std::move(r).value() : Bytes();
}

inline void wal_write_bytes(const std::filesystem::path& p, const Bytes& b) {
  auto f = File::open(p, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->pwrite_all(0, b).ok());
}

// What the log module logs while it lives: "warning|text" lines.
class WalLogCapture {
 public:
  WalLogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    sink_->set_pattern("%l|%v");
    module_logger("brain_core::wal")->sinks().push_back(sink_);
  }
  ~WalLogCapture() {
    auto& sinks = module_logger("brain_core::wal")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() {
    module_logger("brain_core::wal")->flush();
    std::vector<std::string> out;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Lines of one level ("warning", "error").
  std::vector<std::string> at(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.rfind(level + "|", 0) == 0) out.push_back(l.substr(level.size() + 1));
    }
    return out;
  }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A replay visitor that writes down every call in order.
struct WalEvent {
  enum Kind { kPut, kForget, kEdge } kind;
  WalHeader header;
  MasWalPayloadV2 payload;
  WalLink link;  // kEdge only
};

class RecordingVisitor : public WalReplayVisitor {
 public:
  void put_memory(const WalHeader& h, MasWalPayloadV2&& p) override {
    events.push_back(WalEvent{WalEvent::kPut, h, std::move(p), {}});
  }
  void forget_memory(const WalHeader& h, MasWalPayloadV2&& p) override {
    events.push_back(WalEvent{WalEvent::kForget, h, std::move(p), {}});
  }
  void add_edge(const MemoryId& from, const MemoryId& to, EdgeType type, float strength) override {
    events.push_back(WalEvent{WalEvent::kEdge, {}, {}, WalLink{from, to, type, strength}});
  }
  // The memory ids of the put and forget calls, in order.
  std::vector<MemoryId> ids() const {
    std::vector<MemoryId> out;
    for (const auto& e : events) {
      if (e.kind != WalEvent::kEdge) out.push_back(e.header.memory_id);
    }
    return out;
  }
  std::vector<WalEvent> events;
};

// Where the log tests put their folders: a memory file system when there is
// one, since every repair syncs a quarantine file and its folder, and a
// table of damaged logs repairs hundreds of times.
inline std::filesystem::path wal_test_base() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A log on a temporary folder with a manual clock.
class WalFixture : public ::testing::Test {
 protected:
  std::filesystem::path log_path() const { return dir_.path() / "brain.wal"; }

  std::unique_ptr<WriteAheadLog> open_log(WalOptions options = {}) {
    if (!options.clock || options.clock == system_clock()) options.clock = clock_;
    auto r = wal_open(log_path(), std::move(options));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(r).value() : nullptr;
  }

  void append_ok(WriteAheadLog& log, const WalHeader& h, const MasWalPayloadV2& p) {
    Bytes b = encode_mas_wal_payload(p);
    WalStatus s = wal_append(log, h, b);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }

  // Appends `n` store records (ids 1..n); returns each record's start offset and the file's end last.
  std::vector<uint64_t> append_stores(WriteAheadLog& log, int n) {
    std::vector<uint64_t> starts;
    for (int i = 1; i <= n; ++i) {
      starts.push_back(log.size());
      append_ok(log, wal_test_header(static_cast<uint8_t>(i)), wal_test_store_payload(static_cast<uint8_t>(i)));
    }
    starts.push_back(log.size());
    return starts;
  }

  TempDir dir_{wal_test_base()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

}  // namespace brain_core
