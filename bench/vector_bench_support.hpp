// Helpers shared by the vector-store benchmarks: ids, clustered test vectors,
// an exact top-k scan as the reference, timing, and a scratch folder.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include "core/endian.hpp"
#include "core/memory_id.hpp"

namespace vector_bench {

// The memory id of base vector n, and back.
inline brain_core::MemoryId id_of(uint64_t n) {
  brain_core::MemoryId id;
  brain_core::store_le64(id.bytes.data(), n);
  brain_core::store_le64(id.bytes.data() + 8, n);
  return id;
}

inline uint64_t n_of(const brain_core::MemoryId& id) { return brain_core::load_le64(id.bytes.data()); }

// `count` points of `dim` components scattered around 200 random centres
// (flat, one point after another): closer to real embeddings than uniform
// noise, where every neighbour is about equally far. The centres are the
// same for every seed, so base and query sets drawn with different seeds
// share them.
inline std::vector<float> clustered(size_t count, size_t dim, uint32_t seed) {
  constexpr size_t kClusters = 200;
  std::mt19937 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> centres(kClusters * dim);
  std::mt19937 centre_rng(7);
  for (float& x : centres) x = unit(centre_rng);
  std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
  std::vector<float> out(count * dim);
  for (size_t i = 0; i < count; ++i) {
    const float* c = &centres[pick(rng) * dim];
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = c[j] + 0.35f * unit(rng);
  }
  return out;
}

// Squared L2 with sixteen independent partial sums, so the compiler keeps
// them in vector registers (no reassociation needed).
inline float l2sq(const float* a, const float* b, size_t dim) {
  float acc[16] = {};
  const size_t whole = dim - dim % 16;
  for (size_t i = 0; i < whole; i += 16) {
    for (size_t j = 0; j < 16; ++j) {
      float t = a[i + j] - b[i + j];
      acc[j] += t * t;
    }
  }
  float s = 0;
  for (float x : acc) s += x;
  for (size_t i = whole; i < dim; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// The positions of the k vectors of `base` (flat, `dim` each) nearest to q by
// squared L2, nearest first; with `among`, only of those positions.
inline std::vector<uint64_t> exact_top_k(const std::vector<float>& base, size_t dim, const float* q, size_t k,
                                         const std::vector<uint64_t>* among = nullptr) {
  std::priority_queue<std::pair<float, uint64_t>> heap;
  const size_t n = among != nullptr ? among->size() : base.size() / dim;
  for (size_t at = 0; at < n; ++at) {
    const uint64_t i = among != nullptr ? (*among)[at] : at;
    float d = l2sq(&base[i * dim], q, dim);
    if (heap.size() < k) {
      heap.emplace(d, i);
    } else if (d < heap.top().first) {
      heap.pop();
      heap.emplace(d, i);
    }
  }
  std::vector<uint64_t> out(heap.size());
  for (size_t i = out.size(); i-- > 0;) {
    out[i] = heap.top().second;
    heap.pop();
  }
  return out;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// CPU time of the calling thread: a rate measured with it holds on a machine
// that other work keeps busy.
inline double thread_cpu_seconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Where a benchmark's store goes: VELMORINTH_BENCH_SCRATCH when set (a
// store too large for memory twice over: its files and the process), else
// /dev/shm when present (so the figures are the store's, not the disk's),
// the temporary folder otherwise.
inline std::filesystem::path scratch_root() {
  if (const char* chosen = std::getenv("VELMORINTH_BENCH_SCRATCH"); chosen != nullptr && *chosen != '\0') return chosen;
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace vector_bench
