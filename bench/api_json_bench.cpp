// The API's JSON against Boost.JSON on the same bytes, in the same run.
//
// Decoding: a store request with a 768-float embedding and a 1 KiB text, read
// by our streaming decoder straight into the record, against Boost.JSON
// parsing the same body into its tree (the plain `parse`, and a reused parser
// on a monotonic buffer, its fastest use). Goal: ours at least 1.5x faster
// than the plain parse. The printed ratios compare each side's fastest run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>

#include "api/body.hpp"
#include "api/requests_store.hpp"
#include "bench_support.hpp"

namespace {

using velmorinth_service::api::decode_json;

// The fastest repetition of each loop: on a shared machine the least
// disturbed run is the best estimate of the code's own speed.
std::map<std::string, double>& best_seconds() {
  static std::map<std::string, double> m;
  return m;
}

template <class F>
void best_loop(benchmark::State& state, const std::string& name, F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (state.iterations() == 0) return;
  const double per_op = secs / static_cast<double>(state.iterations());
  auto [it, fresh] = best_seconds().emplace(name, per_op);
  if (!fresh) it->second = std::min(it->second, per_op);
  state.SetItemsProcessed(state.iterations());
}
using velmorinth_service::api::StoreMemoryRequest;

// A body as a client sends it: embedding values with nine significant digits,
// a text of 1 KiB with a few escapes, and the usual small keys.
const std::string& store_body() {
  static const std::string body = [] {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> value(-1.0F, 1.0F);
    std::string s = R"({"content":")";
    const std::string sentence = "Met Alice at the \\\"blue\\\" cafe on Tuesday; she prefers tea over coffee.\\n ";
    while (s.size() < 12 + 1024) s += sentence;
    s += R"(","modality":"text","tags":["person:alice","category:social"],"pinned":false,"embedding":[)";
    char buf[32];
    for (int i = 0; i < 768; ++i) {
      std::snprintf(buf, sizeof buf, "%s%.9g", i == 0 ? "" : ",", static_cast<double>(value(rng)));
      s += buf;
    }
    s += R"(],"importance":0.7,"user_id":"user-42","session_id":"s-1","idempotency_key":"k-9"})";
    return s;
  }();
  return body;
}

void BM_DecodeStore_Ours(benchmark::State& state) {
  const std::string& body = store_body();
  if (!decode_json<StoreMemoryRequest>(body).ok()) state.SkipWithError("the body did not decode");
  best_loop(state, "decode/ours", [&] {
    auto r = decode_json<StoreMemoryRequest>(body);
    benchmark::DoNotOptimize(r);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeStore_Ours);

void BM_DecodeStore_BoostParse(benchmark::State& state) {
  const std::string& body = store_body();
  best_loop(state, "decode/boost-parse", [&] {
    auto v = boost::json::parse(body);
    benchmark::DoNotOptimize(v);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeStore_BoostParse);

void BM_DecodeStore_BoostReusedParser(benchmark::State& state) {
  const std::string& body = store_body();
  boost::json::parser parser;
  unsigned char buffer[64 * 1024];
  best_loop(state, "decode/boost-parser", [&] {
    boost::json::monotonic_resource mr(buffer, sizeof buffer);
    parser.reset(&mr);
    parser.write(body);
    auto v = parser.release();
    benchmark::DoNotOptimize(v);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeStore_BoostReusedParser);

// The writer's half (a search reply against Boost.JSON's serialiser) is
// api_json_write_bench.cpp.

void print_ratio(const char* what, const std::string& ours, const std::string& reference) {
  const auto a = best_seconds().find(ours);
  const auto b = best_seconds().find(reference);
  if (a == best_seconds().end() || b == best_seconds().end()) return;
  std::printf("%-48s ours %8.2f us  reference %8.2f us  ours %.2fx faster\n", what, a->second * 1e6, b->second * 1e6,
              b->second / a->second);
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments: several repetitions in random order, so that a busy
  // machine disturbs both sides alike; the ratio uses each side's best run.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=8";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (argc == 1) {
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
  }
  int count = static_cast<int>(args.size());
  if (!bench::run_benchmarks(&count, args.data())) return 1;
  std::printf("\nstore request, %zu bytes (768 floats, 1 KiB text):\n", store_body().size());
  print_ratio("decode vs boost::json::parse", "decode/ours", "decode/boost-parse");
  print_ratio("decode vs reused boost::json::parser (monotonic)", "decode/ours", "decode/boost-parser");
  return 0;
}
