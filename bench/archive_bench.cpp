// The archive's store and read of 1 KiB memories, plain (zstd) and sealed
// (AES-256-GCM with the master key), against a plain `write` of the same
// 1 KiB to a file in the same folder, measured in the same run. Every archive
// operation also appends an audit frame and replaces audit.chain (a 32-byte
// file written and renamed); that part is measured on its own as well, and
// so is the rename alone, to show where the time goes. Ratios are printed
// after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "bench_support.hpp"

namespace {

using namespace brain_core;
namespace fs = std::filesystem;
using bench::TempFolder;
using bench::timed_loop;

constexpr size_t kContentBytes = 1024;
constexpr size_t kReadPool = 2000;

// 1 KiB of text-like content (words from a small vocabulary), different each time.
std::string make_content(std::mt19937& rng) {
  static const char* const kWords[] = {"memory", "agent",   "the",     "user",   "prefers",  "coffee",
                                       "in",     "morning", "meeting", "about",  "project",  "deadline",
                                       "was",    "moved",   "to",      "friday", "remember", "birthday",
                                       "of",     "her",     "sister",  "likes",  "green",    "tea"};
  std::string s;
  s.reserve(kContentBytes + 16);
  while (s.size() < kContentBytes) {
    s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    s += ' ';
  }
  s.resize(kContentBytes);
  return s;
}

ArchivedMemory make_memory(std::mt19937& rng, bool sealed) {
  ArchivedMemory m;
  m.content = make_content(rng);
  m.id = MemoryId::random_v4();
  m.timestamp = 1'700'000'000'000'000 + static_cast<int64_t>(rng());
  m.metadata.importance = 0.5f;
  m.metadata.created_at = m.timestamp;
  m.metadata.pii = sealed;
  return m;
}

InstallationSalt bench_salt() {
  InstallationSalt s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

struct BenchArchive {
  TempFolder folder{"velmorinth-archive-bench"};
  std::unique_ptr<Archive> archive;
  std::vector<MemoryId> plain_ids, sealed_ids;
};

BenchArchive& bench_archive() {
  static BenchArchive* b = [] {
    auto* out = new BenchArchive;
    auto opened = archive_open(out->folder.path() / "archive");
    if (!opened.ok()) {
      std::fprintf(stderr, "archive_open: %s\n", opened.error().c_str());
      std::abort();
    }
    out->archive = std::move(*opened);
    out->archive->archive_enable_encryption("bench passphrase", bench_salt());
    std::mt19937 rng(1);
    for (size_t i = 0; i < kReadPool; ++i) {
      for (bool sealed : {false, true}) {
        ArchivedMemory m = make_memory(rng, sealed);
        (sealed ? out->sealed_ids : out->plain_ids).push_back(m.id);
        if (!out->archive->archive_store(std::move(m)).ok()) std::abort();
      }
    }
    return out;
  }();
  return *b;
}

void BM_Store(benchmark::State& state, bool sealed) {
  BenchArchive& b = bench_archive();
  std::mt19937 rng(sealed ? 3 : 2);
  // Contents are made ahead, outside the timed loop.
  std::vector<ArchivedMemory> batch;
  size_t next = 0;
  timed_loop(state, sealed ? "store_sealed" : "store_plain", [&] {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 256; ++i) batch.push_back(make_memory(rng, sealed));
      next = 0;
      state.ResumeTiming();
    }
    Status s = b.archive->archive_store(std::move(batch[next++]));
    if (!s.ok()) state.SkipWithError(s.error().c_str());
  });
}
BENCHMARK_CAPTURE(BM_Store, plain, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Store, sealed, true)->Unit(benchmark::kMicrosecond);

void BM_Read(benchmark::State& state, bool sealed) {
  BenchArchive& b = bench_archive();
  const std::vector<MemoryId>& ids = sealed ? b.sealed_ids : b.plain_ids;
  std::mt19937 rng(4);
  timed_loop(state, sealed ? "read_sealed" : "read_plain", [&] {
    auto r = b.archive->archive_read(ids[rng() % ids.size()]);
    if (!r.ok() || !r->has_value()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK_CAPTURE(BM_Read, plain, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Read, sealed, true)->Unit(benchmark::kMicrosecond);

// The audit part of every operation: one frame appended, audit.chain replaced.
void BM_AuditAppend(benchmark::State& state) {
  BenchArchive& b = bench_archive();
  const MemoryId id = MemoryId::random_v4();
  timed_loop(state, "audit_append", [&] {
    Status s = b.archive->audit_append("READ", id, 1);
    if (!s.ok()) state.SkipWithError(s.error().c_str());
  });
}
BENCHMARK(BM_AuditAppend)->Unit(benchmark::kMicrosecond);

// The reference: the same 1 KiB appended with one write, no sync.
void BM_PlainWrite(benchmark::State& state) {
  BenchArchive& b = bench_archive();
  const fs::path p = b.folder.path() / "plain_write.dat";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  std::mt19937 rng(5);
  const std::string content = make_content(rng);
  timed_loop(state, "plain_write", [&] {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n != static_cast<ssize_t>(content.size())) state.SkipWithError("write failed");
  });
  ::close(fd);
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMicrosecond);

// A 32-byte file written and renamed over another, as audit.chain is replaced.
void BM_ReplaceByRename(benchmark::State& state) {
  BenchArchive& b = bench_archive();
  const fs::path tmp = b.folder.path() / "rename.tmp", live = b.folder.path() / "rename.live";
  char head[32] = {0};
  timed_loop(state, "replace_by_rename", [&] {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, head, sizeof head) != static_cast<ssize_t>(sizeof head)) state.SkipWithError("write");
    ::close(fd);
    if (::rename(tmp.c_str(), live.c_str()) != 0) state.SkipWithError("rename");
  });
}
BENCHMARK(BM_ReplaceByRename)->Unit(benchmark::kMicrosecond);

void print_ratio(const char* what, const std::string& name) {
  const double* s = bench::recorded_seconds(name);
  const double* w = bench::recorded_seconds("plain_write");
  if (s == nullptr || w == nullptr) return;
  std::printf("%-34s %10.0f ops/s  %9.2f us/op  %8.1fx a plain 1 KiB write (%.2f us)\n", what, 1.0 / *s, *s * 1e6,
              *s / *w, *w * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(&argc, argv)) return 1;

  std::printf("\n");
  print_ratio("store 1 KiB, plain (zstd)", "store_plain");
  print_ratio("store 1 KiB, sealed (master key)", "store_sealed");
  print_ratio("read 1 KiB, plain", "read_plain");
  print_ratio("read 1 KiB, sealed", "read_sealed");
  print_ratio("audit frame + audit.chain rename", "audit_append");
  print_ratio("32-byte file replaced by rename", "replace_by_rename");
  return 0;
}
