// Costs of the engine's SQLite work per store and recall, each against the
// plainest SQLite doing the same thing on the same disk, measured in the
// same run:
//  - idempotency lookup (a connection per call, a hit) against opening a
//    connection and running the same SELECT by hand: "lookup_per_plain";
//  - idempotency record (a connection, one transaction, the 32 KB bloom file
//    replaced and synced) against opening a connection and running the same
//    INSERT OR REPLACE: "record_per_plain";
//  - memory-index row through the state database's pool (borrow with its
//    liveness check, prepare, insert, give back) against the same INSERT on
//    a connection held open: "index_per_plain".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/sqlite.hpp"
#include "database/memory_index.hpp"
#include "database/state_db.hpp"
#include "mas/idempotency.hpp"

using namespace brain_core;

namespace {

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmorinth-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

template <class F>
double nanos_per_call(F&& f, int n) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

template <class F>
double timed_loop(benchmark::State& state, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

IdempotencyOptions idempotency_options(const TempFolder& dir) {
  IdempotencyOptions o;
  o.db_path = dir.path / "idempotency.db";
  o.bloom_path = dir.path / "idempotency.bloom";
  return o;
}

void BM_IdempotencyLookup(benchmark::State& state) {
  TempFolder dir;
  IdempotencyKeys keys(idempotency_options(dir));
  const MemoryId id = MemoryId::random_v4();
  for (int i = 0; i < 1000; ++i) idempotency_record_batch(keys, {{"key-" + std::to_string(i), id}}, 86400);
  const double lookup_ns = timed_loop(state, [&] { benchmark::DoNotOptimize(idempotency_lookup(keys, "key-500")); });
  const double plain_ns = nanos_per_call(
      [&] {
        auto db = SqliteDb::open(keys.options().db_path, 5000);
        auto st = SqliteStatement::prepare(*db, "SELECT memory_id, expires_at FROM idempotency WHERE ikey = ?1");
        st->bind_text(1, "key-500");
        benchmark::DoNotOptimize(*st->step());
      },
      2000);
  state.counters["lookup_us"] = lookup_ns / 1000;
  state.counters["plain_us"] = plain_ns / 1000;
  state.counters["lookup_per_plain"] = lookup_ns / plain_ns;
}
BENCHMARK(BM_IdempotencyLookup)->Iterations(2000)->UseRealTime();

void BM_IdempotencyRecord(benchmark::State& state) {
  TempFolder dir;
  IdempotencyKeys keys(idempotency_options(dir));
  const MemoryId id = MemoryId::random_v4();
  int n = 0;
  const double record_ns =
      timed_loop(state, [&] { idempotency_record(keys, "key-" + std::to_string(n++), id, 86400); });
  const std::string id_text = id.to_string();
  const double plain_ns = nanos_per_call(
      [&] {
        auto db = SqliteDb::open(keys.options().db_path, 5000);
        auto st = SqliteStatement::prepare(
            *db, "INSERT OR REPLACE INTO idempotency (ikey, memory_id, expires_at) VALUES (?1, ?2, ?3)");
        st->bind_text(1, "plain-" + std::to_string(n++));
        st->bind_text(2, id_text);
        st->bind_int(3, 1);
        benchmark::DoNotOptimize(st->run().ok());
      },
      200);
  state.counters["record_us"] = record_ns / 1000;
  state.counters["plain_us"] = plain_ns / 1000;
  state.counters["record_per_plain"] = record_ns / plain_ns;
}
BENCHMARK(BM_IdempotencyRecord)->Iterations(200)->UseRealTime();

void BM_IndexMemoryRow(benchmark::State& state) {
  TempFolder dir;
  StateDbSettings s;
  s.checkpoints_dir = std::nullopt;
  BrainStateDb db(s);
  if (!database_open(db, dir.path / "brain_state.db", 4).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  const double index_ns = timed_loop(state, [&] {
    benchmark::DoNotOptimize(index_memory_row(db, MemoryId::random_v4(), std::string("user"),
                                              std::string("category"), std::nullopt)
                                 .ok());
  });
  auto held = SqliteDb::open(dir.path / "brain_state.db", 5000);
  const double plain_ns = nanos_per_call(
      [&] {
        auto st = SqliteStatement::prepare(*held,
                                           "INSERT OR REPLACE INTO memories (memory_id, user_id, category, "
                                           "session_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
        st->bind_text(1, MemoryId::random_v4().to_string());
        st->bind_text(2, "user");
        st->bind_text(3, "category");
        st->bind_null(4);
        st->bind_int(5, 1);
        benchmark::DoNotOptimize(st->run().ok());
      },
      2000);
  state.counters["index_us"] = index_ns / 1000;
  state.counters["plain_us"] = plain_ns / 1000;
  state.counters["index_per_plain"] = index_ns / plain_ns;
}
BENCHMARK(BM_IndexMemoryRow)->Iterations(2000)->UseRealTime();

void BM_BloomContains(benchmark::State& state) {
  IdempotencyBloom bloom;
  for (int i = 0; i < 1000; ++i) bloom_insert(bloom, "key-" + std::to_string(i));
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bloom_contains(bloom, (n++ & 1) ? "key-500" : "absent-key"));
}
BENCHMARK(BM_BloomContains);

}  // namespace

BENCHMARK_MAIN();
