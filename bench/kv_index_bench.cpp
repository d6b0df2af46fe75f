// Key-value index lookups as an index grows, beside the reference measured in
// the same run:
//   with tables  each table file's filter and index blocks held beside it
//                while the index is open (what the indexes do); a fresh key
//                written with put once its lookup found nothing
//   reference    filter and index blocks in the shared 8 MiB block cache,
//                evicted with the data blocks; a fresh key written with
//                insert, whose own lookup reads the filters again
// At each size N (--sizes, default 100,000 and 1,000,000) one index is loaded
// with N keys of 16 random bytes to 8-byte values (the shape of the graph's
// node index, the archive's id and time indexes and the semantic payload
// index: four such keys a memory) once for each way, its write buffers
// written to table files, closed, opened that way and measured:
//   add   --ops fresh keys as the graph adds a node: a lookup that finds
//         nothing, then the write
//   find  --ops lookups of present keys, at random
// both after --ops unmeasured lookups, so that the shared cache holds what it
// holds for an index in use.
// Printed for each: operations a second, filter and index blocks read from
// the files a operation (missed in the shared cache; table files opened,
// each reading both of its blocks, beside them), and the bytes the index
// holds beside its table files, a key.
//
// usage: kv_index_bench [--sizes=100000,1000000] [--ops=20000]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/kv_index.hpp"

namespace {

using namespace brain_core;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::vector<size_t> sizes{100'000, 1'000'000};
  size_t ops = 20'000;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--sizes=", 0) == 0) {
      o.sizes.clear();
      std::stringstream in(a.substr(8));
      for (std::string part; std::getline(in, part, ',');) o.sizes.push_back(std::stoul(part));
    } else if (a.rfind("--ops=", 0) == 0) {
      o.ops = std::stoul(a.substr(6));
    } else {
      std::fprintf(stderr, "usage: kv_index_bench [--sizes=100000,1000000] [--ops=20000]\n");
      std::exit(2);
    }
  }
  if (o.sizes.empty() || o.ops == 0 || std::find(o.sizes.begin(), o.sizes.end(), 0u) != o.sizes.end()) {
    std::fprintf(stderr, "--sizes and --ops need values above 0\n");
    std::exit(2);
  }
  return o;
}

// 16 bytes spread like a random id, fixed per number.
struct Key {
  std::array<uint8_t, 16> bytes;
  ByteView view() const { return ByteView(bytes.data(), bytes.size()); }
};

Key key_of(uint64_t n) { return Key{bench::spread_id_bytes(n)}; }

const uint8_t kValue[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const ByteView kValueView(kValue, sizeof kValue);

template <class T>
T or_abort(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

void ok_or_abort(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
    std::abort();
  }
}

struct Phase {
  double ops_per_second = 0;
  double filter_per_op = 0;
  double index_per_op = 0;
  double table_opens_per_op = 0;
};

template <class F>
Phase measure(size_t ops, F&& one) {
  const KvIndexBlockMisses before = kv_index_block_misses();
  const auto t0 = SteadyClock::now();
  for (size_t i = 0; i < ops; ++i) one(i);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const KvIndexBlockMisses after = kv_index_block_misses();
  const double n = static_cast<double>(ops);
  return {n / secs, static_cast<double>(after.filter - before.filter) / n,
          static_cast<double>(after.index - before.index) / n,
          static_cast<double>(after.table_opens - before.table_opens) / n};
}

struct Arrangement {
  const char* name;
  KvIndexBlocks blocks;
};

struct Figures {
  Phase add, find;
  double held_bytes_per_key = 0;
};

// The graph's add of a node that is not there yet: its lookup, then the
// write (put where the lookup's answer is all the caller needs, insert in the
// reference).
Figures run(const fs::path& folder, const Arrangement& a, size_t size, size_t ops) {
  auto index = or_abort(KvIndex::open(folder, a.blocks), "open");
  Figures f;
  f.held_bytes_per_key = static_cast<double>(kv_index_memory().table_readers) / static_cast<double>(size);
  std::mt19937_64 rng(7);
  auto find = [&](size_t) {
    auto found = index->get(key_of(rng() % size).view());
    if (!found.ok() || !found->has_value()) std::abort();
  };
  (void)measure(ops, find);
  f.add = measure(ops, [&](size_t i) {
    const Key k = key_of(size + i);
    auto found = index->get(k.view());
    if (!found.ok() || found->has_value()) std::abort();
    if (a.blocks == KvIndexBlocks::kWithTables) {
      ok_or_abort(index->put(k.view(), kValueView), "put");
    } else if (!index->insert(k.view(), kValueView).ok()) {
      std::abort();
    }
  });
  f.find = measure(ops, find);
  ok_or_abort(index->close(), "close");
  return f;
}

void load(const fs::path& folder, size_t size) {
  auto index = or_abort(KvIndex::open(folder), "open");
  for (size_t i = 0; i < size; ++i) ok_or_abort(index->put(key_of(i).view(), kValueView), "put");
  ok_or_abort(kv_index_release_write_buffers(), "release write buffers");
  ok_or_abort(index->close(), "close");
}

void print_row(const char* arrangement, const char* phase, const Phase& p, const Phase& reference) {
  std::printf("  %-12s %-5s %10.0f ops/s (%5.2fx)  filter %7.4f  index %7.4f  table opens %7.5f a op\n", arrangement,
              phase, p.ops_per_second, p.ops_per_second / reference.ops_per_second, p.filter_per_op, p.index_per_op,
              p.table_opens_per_op);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const Arrangement with_tables{"with tables", KvIndexBlocks::kWithTables};
  const Arrangement reference{"reference", KvIndexBlocks::kInSharedCache};
  for (size_t size : o.sizes) {
    bench::TempFolder folder("velmorinth-kv-bench");
    const auto t0 = SteadyClock::now();
    const fs::path mine = folder.path() / "with_tables.idx";
    const fs::path theirs = folder.path() / "reference.idx";
    load(mine, size);
    load(theirs, size);
    const double load_secs = std::chrono::duration<double>(SteadyClock::now() - t0).count() / 2;

    const Figures f = run(mine, with_tables, size, o.ops);
    const Figures r = run(theirs, reference, size, o.ops);
    std::printf("%zu keys (loaded in %.1f s), %zu operations each:\n", size, load_secs, o.ops);
    print_row(with_tables.name, "add", f.add, r.add);
    print_row(reference.name, "add", r.add, r.add);
    print_row(with_tables.name, "find", f.find, r.find);
    print_row(reference.name, "find", r.find, r.find);
    std::printf("  held beside the table files: %.2f bytes a key, %.1f MiB\n", f.held_bytes_per_key,
                f.held_bytes_per_key * static_cast<double>(size) / (1u << 20));
  }
  return 0;
}
