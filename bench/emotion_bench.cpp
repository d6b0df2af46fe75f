// Emotion analysis speed: heuristic analyses per second of short (50 bytes)
// and long (4 KiB) texts, next to a plain full lower-casing pass over the
// same texts, measured in the same run; the ratio is printed at the end.
// ASCII and non-ASCII texts are measured apart because lower-casing takes a
// fast path for pure ASCII. Building an engine (the persona's per-message
// path, no model configured) is measured against one short analysis.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "emotion_engine/analysis.hpp"

using namespace brain_core;

namespace {

std::string fill_to(const std::string& unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  s.resize(bytes);
  // Do not leave a cut UTF-8 sequence at the end.
  while (!s.empty() && !utf8_valid(s)) s.pop_back();
  while (s.size() < bytes) s.push_back(' ');
  return s;
}

const std::string kAsciiUnit = "I am not happy, this is SO bad! Very good though. ";
const std::string kUnicodeUnit = "Je suis très HEUREUX 😀, mais ÇA ne va pas! Ωμέγα. ";

struct Texts {
  std::string short_ascii = fill_to(kAsciiUnit, 50);
  std::string long_ascii = fill_to(kAsciiUnit, 4096);
  std::string short_unicode = fill_to(kUnicodeUnit, 50);
  std::string long_unicode = fill_to(kUnicodeUnit, 4096);
};

const Texts& texts() {
  static const Texts t;
  return t;
}

const EmotionEngine& engine() {
  static const EmotionEngine e = [] {
    BrainConfig c = default_config_in(std::filesystem::path("/nonexistent"));
    return emotion_engine_load(c, EmotionEnvironment{});
  }();
  return e;
}

const std::string& pick(int which) {
  switch (which) {
    case 0: return texts().short_ascii;
    case 1: return texts().long_ascii;
    case 2: return texts().short_unicode;
    default: return texts().long_unicode;
  }
}

const char* kNames[] = {"short_ascii", "long_ascii", "short_unicode", "long_unicode"};

void BM_Analyze(benchmark::State& state) {
  const std::string& text = pick(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(emotion_analyze(engine(), text));
  state.SetLabel(kNames[state.range(0)]);
  state.counters["analyses_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LowerCase(benchmark::State& state) {
  const std::string& text = pick(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(unicode_to_lower(text));
  state.SetLabel(kNames[state.range(0)]);
  state.counters["passes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_EngineBuild(benchmark::State& state) {
  BrainConfig c = default_config_in(std::filesystem::path("/nonexistent"));
  for (auto _ : state) benchmark::DoNotOptimize(emotion_engine_load(c, EmotionEnvironment{}));
}

BENCHMARK(BM_Analyze)->DenseRange(0, 3);
BENCHMARK(BM_LowerCase)->DenseRange(0, 3);
BENCHMARK(BM_EngineBuild);

// Prints each analysis's time relative to lower-casing the same text.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int i = 0; i < 4; ++i) {
      std::string arg = "/";
      arg += std::to_string(i);  // not "/" + ...: GCC 12 warns falsely (-Wrestrict) on that form
      auto a = times_.find("BM_Analyze" + arg);
      auto l = times_.find("BM_LowerCase" + arg);
      if (a == times_.end() || l == times_.end() || l->second <= 0) continue;
      std::printf("ratio %-14s heuristic analysis / lower-casing pass = %.2fx\n", kNames[i], a->second / l->second);
    }
    auto b = times_.find("BM_EngineBuild");
    auto s = times_.find("BM_Analyze/0");
    if (b != times_.end() && s != times_.end() && s->second > 0) {
      std::printf("ratio engine build / short analysis = %.2fx\n", b->second / s->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
