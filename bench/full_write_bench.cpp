// The resident memory a checkpoint's full writes add to the process, with an
// engine of --memories memories of --dim floats in one scratch folder:
//
//   first checkpoint  every tier written whole (the episodic store streamed
//                     from the live store, the semantic state, the maps)
//   episodic rewrite  the episodic full files merged with their delta
//                     pieces (stores since in pieces, until the delta files
//                     are about --delta-share of the full files)
//   episodic stream   the episodic store streamed whole again
//   semantic full     the semantic state written whole (after a few more
//                     stores, so that it has changes to write)
//   whole checkpoint  after more stores, a checkpoint whose every tier is
//                     written whole
//
// For each: VmRSS before it, VmHWM during it (the peak reset to the resident
// memory just before: "5" into /proc/self/clear_refs) and the rise between,
// the bytes written and its time. The goal: no full write holds a second
// copy of its tier, so the rise stays far below the tier's file (at 300,000
// memories the episodic rewrite rose 1.7 GB over a 972 MB file before its
// files were let go as passed), and VmHWM at most 1.3x VmRSS at the end.
//
//   full_write_bench [--memories=100000] [--dim=768] [--delta-share=0.5]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_scratch.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/checkpoint/episodic_checkpoint.hpp"
#include "mas/checkpoint/semantic_snapshot.hpp"
#include "mas/snapshot/episodic_chain.hpp"

using namespace brain_core;

namespace {

struct Memory {
  double rss_mib = 0, peak_mib = 0;
};

Memory memory_now() {
  Memory m;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    auto field = [&](const char* name, double& out) {
      if (line.rfind(name, 0) == 0) out = std::strtod(line.c_str() + std::string(name).size(), nullptr) / 1024.0;
    };
    field("VmRSS:", m.rss_mib);
    field("VmHWM:", m.peak_mib);
  }
  return m;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

uint64_t arg(int argc, char** argv, const std::string& name, uint64_t fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(name + "=", 0) == 0) return std::stoull(a.substr(name.size() + 1));
  }
  return fallback;
}

double arg_double(int argc, char** argv, const std::string& name, double fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(name + "=", 0) == 0) return std::stod(a.substr(name.size() + 1));
  }
  return fallback;
}

MemoryInput input_of(uint64_t n, size_t dim) {
  std::mt19937_64 rng(n * 7919 + 1);
  std::normal_distribution<float> normal;
  MemoryInput in;
  in.embedding.resize(dim);
  double norm = 0;
  for (float& x : in.embedding) {
    x = normal(rng);
    norm += double(x) * x;
  }
  for (float& x : in.embedding) x = static_cast<float>(x / std::sqrt(norm));
  const std::string text = "note " + std::to_string(n) + " filed";
  in.content.assign(text.begin(), text.end());
  in.user_id = "user-" + std::to_string(n % 100);
  in.importance = 0.5f;
  in.context = R"({"infer_emotion": false})";
  return in;
}

// Stores memories [from, to) from three threads.
void store_range(MasEngine& engine, uint64_t from, uint64_t to, size_t dim) {
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t n = from + t; n < to; n += 3) {
        if (!mas_store_allow_duplicates(engine, input_of(n, dim))) std::abort();
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

template <class F>
void measured(const char* what, F&& step) {
  const Memory before = memory_now();
  const bool reset = reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string written = step();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const Memory after = memory_now();
  std::printf("%-18s VmRSS before %8.1f MiB, VmHWM during %8.1f MiB (%s), rise %7.1f MiB, %7.0f ms; %s\n", what,
              before.rss_mib, after.peak_mib, reset ? "peak reset before" : "peak NOT reset: since the start",
              after.peak_mib - before.rss_mib, ms, written.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t memories = arg(argc, argv, "--memories", 100000);
  const size_t dim = arg(argc, argv, "--dim", 768);
  const double share = arg_double(argc, argv, "--delta-share", 0.5);
  const auto folder = engine_scratch::fresh_folder("full-write-bench");
  auto engine = engine_scratch::open_engine(folder, dim);
  // Pieces until this bench asks for a full write.
  engine->delta_policy = DeltaPolicy{100.0, 0};

  const auto t0 = std::chrono::steady_clock::now();
  store_range(*engine, 0, memories, dim);
  std::printf("%llu memories of %zu floats stored in %.1f s\n", static_cast<unsigned long long>(memories), dim,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  measured("first checkpoint", [&] {
    if (!mas_checkpoint(*engine)) std::abort();
    return std::string("every tier whole");
  });

  // Pieces until the delta files are about `share` of the full files.
  const std::filesystem::path episodic = engine->config.episodic_path;
  uint64_t next = memories;
  const uint64_t step = std::max<uint64_t>(1, memories / 40);
  auto due = [&] {
    std::lock_guard<std::mutex> one(engine->checkpoint_mutex);
    const EpisodicChain& chain = *engine->episodic_chain;
    uint64_t full = 0;
    for (const SnapshotFile& f : chain.mark.files) full += f.size;
    return DeltaPolicy{share, 0}.rewrite_due(full, chain.entries_length + chain.graph_length);
  };
  for (int round = 0; round < 200 && !due(); ++round) {
    store_range(*engine, next, next + step, dim);
    next += step;
    if (!mas_checkpoint(*engine)) std::abort();
  }
  {
    std::lock_guard<std::mutex> one(engine->checkpoint_mutex);
    const EpisodicChain& chain = *engine->episodic_chain;
    std::printf("%llu memories; episodic chain of %llu pieces, %llu + %llu delta bytes\n",
                static_cast<unsigned long long>(next), static_cast<unsigned long long>(chain.pieces),
                static_cast<unsigned long long>(chain.entries_length),
                static_cast<unsigned long long>(chain.graph_length));
  }

  measured("episodic rewrite", [&] {
    std::lock_guard<std::mutex> one(engine->checkpoint_mutex);
    auto temps = episodic_chain_temps(episodic, /*rewrite=*/true);
    if (!temps) std::abort();
    auto rewritten = episodic_rewrite_full_files(episodic, dim, *engine->episodic_chain, *temps);
    if (!rewritten) {
      std::fprintf(stderr, "rewrite failed: %s\n", rewritten.error().c_str());
      std::abort();
    }
    engine->episodic_chain = rewritten->chain;
    return std::to_string(rewritten->bytes) + " B";
  });

  measured("episodic stream", [&] {
    std::lock_guard<std::mutex> one(engine->checkpoint_mutex);
    const WalPosition w = *engine->checkpointed_at;
    engine->episodic_chain.reset();
    auto taken = EpisodicCheckpoint::take(*engine, w);
    if (!taken) std::abort();
    const Status s = taken->write(*engine, w);
    std::string written = taken->written();
    taken->finish(*engine);
    if (!s) std::abort();
    return written;
  });

  store_range(*engine, next, next + step, dim);
  next += step;
  mas_wait_pending_writes(*engine);
  measured("semantic full", [&] {
    std::lock_guard<std::mutex> one(engine->checkpoint_mutex);
    const WalPosition w = *engine->checkpointed_at;
    auto saved = semantic_snapshot_save(engine->semantic, engine->config.semantic_path, w, DeltaPolicy{0.0, 0},
                                        /*name_all=*/true);
    if (!saved || !saved->full) std::abort();
    // The vectors that left went to no maps snapshot: the next one is whole.
    engine->maps_names_lost = true;
    return std::to_string(saved->bytes) + " B, the store's exclusive hold " + std::to_string(saved->held_ms) + " ms";
  });

  store_range(*engine, next, next + step, dim);
  engine->delta_policy = DeltaPolicy{0.0, 0};
  measured("whole checkpoint", [&] {
    if (!mas_checkpoint(*engine)) std::abort();
    return std::string("every tier due whole");
  });
  const Memory end = memory_now();
  std::printf("at the end: VmRSS %.1f MiB, VmHWM (since the last reset) %.1f MiB: %.2fx\n", end.rss_mib, end.peak_mib,
              end.peak_mib / end.rss_mib);
  engine.reset();
  std::filesystem::remove_all(folder);
  return 0;
}
