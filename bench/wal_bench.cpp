// The write-ahead log against plain file operations on the same folder,
// measured in the same run:
//   - appending records with 1 KiB and 4 KiB payloads, plain and sealed (the
//     log: framing, CRC-32, sealing, one writev, fdatasync by the flush rule;
//     reference: write() of the same record bytes with the same flush rule);
//   - replaying a 64 MiB log through wal_replay_front with a visitor that
//     keeps nothing, and verifying it with the scan (reference: reading the
//     same file from start to end in 1 MiB reads). The file is in the page
//     cache for both.
// Ratios (log time over reference time) are printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "wal/wal_payload.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_replay.hpp"
#include "wal/wal_writer.hpp"

namespace {

using namespace brain_core;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr uint64_t kReplayBytes = 64ull << 20;

// The folder every benchmark writes in, made by main and removed after the run.
fs::path g_folder;

// Seconds per operation of each benchmark's last run, for the ratio lines.
std::map<std::string, double> g_seconds_per_op;

std::string key_name(const char* what, int64_t payload, bool sealed) {
  return std::string(what) + "/" + std::to_string(payload) + (sealed ? "/sealed" : "");
}

DataKey bench_key() {
  std::array<uint8_t, kDataKeySize> k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return DataKey(k);
}

WalHeader bench_header(uint64_t n) {
  WalHeader h;
  h.op = static_cast<uint32_t>(WalOp::kStore);
  for (int i = 0; i < 8; ++i) h.memory_id.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  h.created_at = h.updated_at = h.last_accessed = 1'700'000'000'000'000 + static_cast<int64_t>(n);
  h.importance = h.importance_copy = 0.5f;
  h.aux_value = 0.1f;
  return h;
}

// An engine payload of exactly `size` bytes: a store with content and tags.
Bytes bench_payload(size_t size) {
  MasWalPayloadV2 p;
  p.op = 1;
  p.tags = {"user:bench", "category:load"};
  const size_t empty = encode_mas_wal_payload(p).size();
  p.content.assign(size > empty ? size - empty : 0, 'm');
  return encode_mas_wal_payload(p);
}

WalOptions bench_options(bool sealed) {
  WalOptions o;
  o.max_bytes = 1ull << 40;  // no rotation inside a measurement
  if (sealed) o.key = bench_key();
  return o;
}

void record(benchmark::State& state, const std::string& name, SteadyClock::time_point t0, uint64_t bytes_per_op) {
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (state.iterations() > 0) g_seconds_per_op[name] = secs / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_op));
}

void BM_WalAppend(benchmark::State& state) {
  const size_t payload_size = static_cast<size_t>(state.range(0));
  const bool sealed = state.range(1) != 0;
  const fs::path path = g_folder / "append.wal";
  fs::remove(path);
  auto log = wal_open(path, bench_options(sealed));
  if (!log.ok()) {
    state.SkipWithError(log.error().message.c_str());
    return;
  }
  const Bytes payload = bench_payload(payload_size);
  uint64_t n = 0;
  auto t0 = SteadyClock::now();
  for (auto _ : state) {
    if (!wal_append(**log, bench_header(n++), payload).ok()) {
      state.SkipWithError("append failed");
      break;
    }
  }
  record(state, key_name("append", state.range(0), sealed), t0,
         payload.size() + kWalFrameOverhead + (sealed ? kSealOverhead : 0));
  log->reset();
  fs::remove(path);
}
BENCHMARK(BM_WalAppend)
    ->ArgsProduct({{1024, 4096}, {0, 1}})
    ->ArgNames({"payload", "sealed"})
    ->Unit(benchmark::kMicrosecond);

// The reference: write() of a record's worth of bytes, fdatasync once 1 MiB
// is unsynced or a second has passed, as the log's flush rule does.
void BM_PlainWrite(benchmark::State& state) {
  const size_t record_size = bench_payload(static_cast<size_t>(state.range(0))).size() + kWalFrameOverhead +
                             (state.range(1) != 0 ? kSealOverhead : 0);
  const fs::path path = g_folder / "plain.dat";
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  const Bytes bytes(record_size, 0x6d);
  uint64_t unsynced = 0;
  auto last_sync = SteadyClock::now();
  auto t0 = SteadyClock::now();
  for (auto _ : state) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("write failed");
      break;
    }
    unsynced += bytes.size();
    if (unsynced >= kWalSyncBytes || SteadyClock::now() - last_sync >= std::chrono::seconds(1)) {
      ::fdatasync(fd);
      unsynced = 0;
      last_sync = SteadyClock::now();
    }
  }
  record(state, key_name("write", state.range(0), state.range(1) != 0), t0, record_size);
  ::close(fd);
  fs::remove(path);
}
BENCHMARK(BM_PlainWrite)
    ->ArgsProduct({{1024, 4096}, {0, 1}})
    ->ArgNames({"payload", "sealed"})
    ->Unit(benchmark::kMicrosecond);

// A 64 MiB log of records with `payload_size` payloads, made once per shape.
fs::path replay_log(size_t payload_size, bool sealed) {
  const fs::path path = g_folder / ("replay-" + std::to_string(payload_size) + (sealed ? "-sealed" : "") + ".wal");
  if (fs::exists(path)) return path;
  auto log = wal_open(path, bench_options(sealed));
  if (!log.ok()) std::abort();
  const Bytes payload = bench_payload(payload_size);
  for (uint64_t n = 0; (*log)->size() < kReplayBytes; ++n) {
    if (!wal_append(**log, bench_header(n), payload).ok()) std::abort();
  }
  return path;
}

class NullVisitor : public WalReplayVisitor {
 public:
  void put_memory(const WalHeader& h, MasWalPayloadV2&& p) override {
    ++records;
    benchmark::DoNotOptimize(p.content.data());
  }
  void forget_memory(const WalHeader&, MasWalPayloadV2&&) override { ++records; }
  uint64_t records = 0;
};

void BM_WalReplay(benchmark::State& state) {
  const bool sealed = state.range(1) != 0;
  const fs::path path = replay_log(static_cast<size_t>(state.range(0)), sealed);
  const uint64_t size = fs::file_size(path);
  auto t0 = SteadyClock::now();
  for (auto _ : state) {
    auto log = wal_open(path, bench_options(sealed));
    NullVisitor v;
    if (!log.ok() || !wal_replay_front(**log, v).ok()) {
      state.SkipWithError("replay failed");
      break;
    }
    state.counters["records"] = static_cast<double>(v.records);
  }
  record(state, key_name("replay", state.range(0), sealed), t0, size);
}
BENCHMARK(BM_WalReplay)
    ->ArgsProduct({{1024, 4096}, {0, 1}})
    ->ArgNames({"payload", "sealed"})
    ->Unit(benchmark::kMillisecond);

// The probes' full verification of the same log (a fresh log object, so nothing is remembered).
void BM_WalScan(benchmark::State& state) {
  const fs::path path = replay_log(static_cast<size_t>(state.range(0)), false);
  const uint64_t size = fs::file_size(path);
  auto t0 = SteadyClock::now();
  for (auto _ : state) {
    auto log = wal_open(path, bench_options(false));
    if (!log.ok() || !wal_scan_repair(**log).ok()) {
      state.SkipWithError("scan failed");
      break;
    }
  }
  record(state, key_name("scan", state.range(0), false), t0, size);
}
BENCHMARK(BM_WalScan)->Arg(1024)->Arg(4096)->ArgName("payload")->Unit(benchmark::kMillisecond);

// The reference: the same file read from start to end.
void BM_PlainRead(benchmark::State& state) {
  const bool sealed = state.range(1) != 0;
  const fs::path path = replay_log(static_cast<size_t>(state.range(0)), sealed);
  const uint64_t size = fs::file_size(path);
  Bytes buf(1 << 20);
  auto t0 = SteadyClock::now();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t total = 0;
    for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(r);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  record(state, key_name("read", state.range(0), sealed), t0, size);
}
BENCHMARK(BM_PlainRead)
    ->ArgsProduct({{1024, 4096}, {0, 1}})
    ->ArgNames({"payload", "sealed"})
    ->Unit(benchmark::kMillisecond);

void print_ratio(const std::string& what, const std::string& log, const std::string& reference) {
  auto l = g_seconds_per_op.find(log), r = g_seconds_per_op.find(reference);
  if (l == g_seconds_per_op.end() || r == g_seconds_per_op.end()) return;
  std::printf("%-36s log %10.3f us  reference %10.3f us  ratio %6.2fx\n", what.c_str(), l->second * 1e6,
              r->second * 1e6, l->second / r->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string tmpl = (fs::temp_directory_path() / "velmorinth-wal-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_folder = tmpl;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_folder, ec);

  std::printf("\nratios, log time over the plain file operation on the same bytes (1.00x = no overhead):\n");
  for (int payload : {1024, 4096}) {
    for (bool sealed : {false, true}) {
      const std::string shape = std::to_string(payload) + "-byte payload" + (sealed ? ", sealed" : "");
      print_ratio("append, " + shape, key_name("append", payload, sealed), key_name("write", payload, sealed));
    }
  }
  for (int payload : {1024, 4096}) {
    for (bool sealed : {false, true}) {
      const std::string shape = std::to_string(payload) + "-byte payload" + (sealed ? ", sealed" : "");
      print_ratio("replay (64 MiB), " + shape, key_name("replay", payload, sealed), key_name("read", payload, sealed));
    }
    print_ratio("scan (64 MiB), " + std::to_string(payload) + "-byte payload", key_name("scan", payload, false),
                key_name("read", payload, false));
  }
  return 0;
}
