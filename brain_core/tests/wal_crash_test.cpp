// A process killed while it appends: every acknowledged record is found
// again exactly once, in order, whole.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "child_process.hpp"
#include "wal_test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

// Small enough that the children rotate the log while they are killed.
constexpr uint64_t kCrashMaxBytes = 64 * 1024;

WalOptions crash_options() {
  WalOptions o;
  o.max_bytes = kCrashMaxBytes;
  return o;
}

MemoryId counter_id(uint64_t n) {
  MemoryId id;
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  id.bytes[15] = 0x77;
  return id;
}

uint64_t id_counter(const MemoryId& id) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(id.bytes[i]) << (8 * i);
  return n;
}

MasWalPayloadV2 counter_payload(uint64_t n) {
  MasWalPayloadV2 p;
  p.op = static_cast<uint32_t>(WalOp::kStore);
  p.content = to_bytes("record " + std::to_string(n) + std::string((n % 7) * 150, 'x'));
  p.embedding.assign(n % 5, static_cast<float>(n));
  p.tags = {"n:" + std::to_string(n)};
  return p;
}

// Every record of the log, checked for its own consistency; the counters in order.
std::vector<uint64_t> replayed_counters(WriteAheadLog& log) {
  RecordingVisitor v;
  WalStatus s = wal_replay_front(log, v);
  EXPECT_TRUE(s.ok()) << s.error().message;
  std::vector<uint64_t> out;
  for (const WalEvent& e : v.events) {
    const uint64_t n = id_counter(e.header.memory_id);
    EXPECT_EQ(e.kind, WalEvent::kPut);
    EXPECT_EQ(e.header.memory_id, counter_id(n));
    EXPECT_EQ(e.payload, counter_payload(n)) << "record " << n << " is not what was appended";
    out.push_back(n);
  }
  return out;
}

// Child of the crash test: repairs and reads the log like a starting engine,
// then appends numbered records forever, acknowledging each once appended.
TEST(WalCrash, DISABLED_Appender) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP() << "runs only as the child of a crash test";
  auto log = wal_open(fs::path(dir) / "brain.wal", crash_options());
  if (!log.ok()) std::_Exit(2);
  if (!wal_scan_repair(**log).ok()) std::_Exit(2);
  RecordingVisitor v;
  if (!wal_replay_front(**log, v).ok()) std::_Exit(2);
  const uint64_t next = v.events.empty() ? 0 : id_counter(v.events.back().header.memory_id) + 1;
  for (uint64_t n = next;; ++n) {
    WalHeader h = wal_test_header(1);
    h.memory_id = counter_id(n);
    if (!wal_append(**log, h, encode_mas_wal_payload(counter_payload(n))).ok()) std::_Exit(2);
    child_ack(std::to_string(n));
  }
}

TEST(WalCrash, EveryAcknowledgedRecordReplaysOnceAfterSigkill) {
  TempDir dir;
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<uint64_t> acked;  // in acknowledgement order, over every child
  int rounds = 0;
  // At least two children, so one starts on a log another was killed writing.
  for (; rounds < 2 || (rounds < 5 && std::chrono::steady_clock::now() < deadline); ++rounds) {
    {
      ChildProcess child("WalCrash.DISABLED_Appender", dir.path().string());
      const size_t wait_for = std::uniform_int_distribution<size_t>(20, 400)(rng);
      ASSERT_TRUE(child.wait_for_acks(wait_for)) << "the child stopped after " << child.acks().size() << " records";
      // Kill at a moment the acknowledgements do not tell.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
      child.kill_and_wait();
      for (const std::string& a : child.acks()) acked.push_back(std::stoull(a));
    }
    auto log = wal_open(dir.path() / "brain.wal", crash_options());
    ASSERT_TRUE(log.ok());
    const std::vector<uint64_t> got = replayed_counters(**log);
    // Records run 0, 1, 2, ... with nothing doubled or missing; every
    // acknowledged one is there, and at most the one in flight besides.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);
    ASSERT_FALSE(acked.empty());
    for (size_t i = 0; i < acked.size(); ++i) ASSERT_EQ(acked[i], i);
    EXPECT_GE(got.size(), acked.size());
    EXPECT_LE(got.size(), acked.size() + 1);
    // The children really rotated: the oldest records sit in segments.
    if (acked.size() > 200) {
      EXPECT_TRUE(fs::exists(dir.path() / "brain.walold.000001"));
    }
    // Records appended but never acknowledged are kept by the next child too.
    acked.resize(got.size());
    for (size_t i = 0; i < acked.size(); ++i) acked[i] = i;
  }
}

}  // namespace
}  // namespace brain_core
