// Throughput of the record encoding and of payload sealing, each next to a
// plain memcpy of the same number of bytes measured in the same run. The
// closing lines print each operation's bytes per second as a fraction of
// its memcpy reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/encoding.hpp"
#include "security/key_derivation.hpp"

using namespace brain_core;

namespace {

// A log-payload-shaped record around one 768-dimensional embedding.
struct Record {
  uint32_t op = 1;
  Bytes content;
  std::vector<float> embedding;
  std::vector<std::string> tags;
  std::optional<std::string> reason;
  std::optional<MemoryId> from_id, to_id;
  std::optional<uint8_t> edge_type;
  std::optional<float> strength;
};

// The order of these calls is the record's layout: get must read the same fields with the same
// types in the same order, so a field added here has to be added at the same place there.
void put(CodecWriter& w, const Record& r) {
  w.u32(r.op).bytes(r.content).f32_vec(r.embedding).str_vec(r.tags).opt_str(r.reason);
  w.opt_id(r.from_id).opt_id(r.to_id).opt_u8(r.edge_type).opt_f32(r.strength);
}

// Mirrors put field by field; codec_decode is handed this function in the decode benchmark to fill
// a Record.
void get(CodecReader& r, Record& x) {
  r.u32(x.op).bytes(x.content).f32_vec(x.embedding).str_vec(x.tags).opt_str(x.reason);
  r.opt_id(x.from_id).opt_id(x.to_id).opt_u8(x.edge_type).opt_f32(x.strength);
}

const Record& sample_record() {
  // Built on the first call and shared from then on, so every benchmark works on identical
  // content. The optional fields are left unset, so encoding and decoding take the absent case for
  // each of them.
  static const Record r = [] {
    Record x;
    x.content = to_bytes("Met Dana at the climbing gym; she recommended the north face route for Saturday.");
    x.embedding.resize(768);
    // Repeating values from -0.5 (i = 0) up to about 0.49 (i = 96); i = 97 starts again at -0.5.
    // No random source is involved, so runs stay comparable.
    for (size_t i = 0; i < x.embedding.size(); ++i) x.embedding[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    x.tags = {"user:alice", "category:social", "session:8f14e45f"};
    return x;
  }();
  return r;
}

// Encoded once through put. Its size is the byte count for the encode, decode and memcpy
// benchmarks alike, which is what makes their rates comparable.
const Bytes& sample_encoded() {
  static const Bytes b = codec_encode([](CodecWriter& w) { put(w, sample_record()); });
  return b;
}

// Derived once and kept, so the open benchmark uses the same key its payload was sealed with.
const DataKey& bench_key() {
  static const DataKey k = derive_data_key("benchmark passphrase", InstallationSalt{});
  return k;
}

constexpr size_t kSealSize = 4096;

void memcpy_loop(benchmark::State& state, size_t n) {
  Bytes src(n, 0x5A), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    // Makes the copied bytes count as used; without this and the clobber the compiler could drop
    // the memcpy and the reference rate would mean nothing.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_RecordEncode768(benchmark::State& state) {
  const Record& r = sample_record();
  for (auto _ : state) {
    Bytes b = codec_encode([&](CodecWriter& w) { put(w, r); });
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample_encoded().size()));
}

void BM_RecordDecode768(benchmark::State& state) {
  const Bytes& b = sample_encoded();
  for (auto _ : state) {
    auto d = codec_decode<Record>(b, get);
    if (!d.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_MemcpyRecord768(benchmark::State& state) { memcpy_loop(state, sample_encoded().size()); }

void BM_Seal4K(benchmark::State& state) {
  Bytes plain(kSealSize, 0x42);
  for (auto _ : state) {
    auto s = seal_payload(bench_key(), plain, kWalSealTexts);
    if (!s.ok()) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSealSize));
}

void BM_Open4K(benchmark::State& state) {
  // Sealed once before the loop, so the timed iterations only open it.
  auto sealed = seal_payload(bench_key(), Bytes(kSealSize, 0x42), kWalSealTexts);
  for (auto _ : state) {
    auto p = open_sealed_payload(bench_key(), *sealed, kWalSealTexts);
    if (!p.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(p);
  }
  // Counts the plaintext bytes, as the seal and memcpy benchmarks do, not the length of the sealed
  // form.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSealSize));
}

void BM_Memcpy4K(benchmark::State& state) { memcpy_loop(state, kSealSize); }

BENCHMARK(BM_MemcpyRecord768);
BENCHMARK(BM_RecordEncode768);
BENCHMARK(BM_RecordDecode768);
BENCHMARK(BM_Memcpy4K);
BENCHMARK(BM_Seal4K);
BENCHMARK(BM_Open4K);

// Keeps each benchmark's bytes per second for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // Keyed by the bare function name, the form main looks up; a later run of the same function
      // replaces the earlier figure.
      if (it != run.counters.end()) rate[run.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Arguments left over after Initialize took its own end the program with status 1 before
  // anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nencoded record: %zu bytes (768 floats); sealed payload: %zu bytes\n", sample_encoded().size(),
              kSealSize);
  // Each operation with its reference. The names must match the benchmark functions exactly, since
  // a name that isn't found prints no line.
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_RecordEncode768", "BM_MemcpyRecord768"},
      {"BM_RecordDecode768", "BM_MemcpyRecord768"},
      {"BM_Seal4K", "BM_Memcpy4K"},
      {"BM_Open4K", "BM_Memcpy4K"},
  };
  for (const auto& [op, ref] : pairs) {
    auto a = reporter.rate.find(op), b = reporter.rate.find(ref);
    // A benchmark filtered out on the command line has no entry, so its pair is skipped; the last
    // test keeps the division below from a zero rate.
    if (a == reporter.rate.end() || b == reporter.rate.end() || b->second <= 0) continue;
    // For example, 2e9 bytes per second against a memcpy at 8e9 prints 2000.0 MB/s = 0.250 x
    // memcpy (8000.0 MB/s).
    std::printf("%-20s %9.1f MB/s = %.3f x memcpy (%.1f MB/s)\n", op, a->second / 1e6, a->second / b->second,
                b->second / 1e6);
  }
  return 0;
}
