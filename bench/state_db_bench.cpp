// Costs of the engine's SQLite work per store and recall, each against the
// plainest SQLite doing the same thing on the same disk, measured in the
// same run (ratios printed at the end):
//  - idempotency lookup (a connection per call, a hit) against opening a
//    connection and running the same SELECT by hand;
//  - idempotency record (a connection, one transaction, the 32 KB bloom file
//    replaced and synced) against opening a connection and running the same
//    INSERT OR REPLACE;
//  - memory-index row through the state database's pool (borrow with its
//    liveness check, prepare, insert, give back) against the same INSERT on
//    a connection held open.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "core/sqlite.hpp"
#include "database/memory_index.hpp"
#include "database/state_db.hpp"
#include "mas/state/idempotency.hpp"

using namespace brain_core;
using bench::timed_loop;

namespace {

constexpr const char* kSelectKey = "SELECT memory_id, expires_at FROM idempotency WHERE ikey = ?1";
constexpr const char* kUpsertKey =
    "INSERT OR REPLACE INTO idempotency (ikey, memory_id, expires_at) VALUES (?1, ?2, ?3)";
constexpr const char* kIndexRow =
    "INSERT OR REPLACE INTO memories (memory_id, user_id, category, session_id, created_at) VALUES (?1, ?2, ?3, "
    "?4, ?5)";

IdempotencyOptions options(const bench::TempFolder& dir) {
  IdempotencyOptions o;
  o.db_path = dir.path() / "idempotency.db";
  o.bloom_path = dir.path() / "idempotency.bloom";
  return o;
}

// An idempotency database holding 1000 keys.
struct KeyFixture {
  bench::TempFolder dir;
  IdempotencyKeys keys;
  MemoryId id = MemoryId::random_v4();
  KeyFixture() : keys(options(dir)) {
    std::vector<std::pair<std::string, MemoryId>> items;
    for (int i = 0; i < 1000; ++i) items.emplace_back("key-" + std::to_string(i), id);
    idempotency_record_batch(keys, items, 86400);
  }
};

void BM_IdempotencyLookup(benchmark::State& state) {
  KeyFixture f;
  timed_loop(state, "lookup", [&] { benchmark::DoNotOptimize(idempotency_lookup(f.keys, "key-500")); });
}
BENCHMARK(BM_IdempotencyLookup)->Iterations(2000)->UseRealTime();

void BM_PlainSelect(benchmark::State& state) {
  KeyFixture f;
  timed_loop(state, "plain_select", [&] {
    auto db = SqliteDb::open(f.keys.options().db_path, 5000);
    auto st = SqliteStatement::prepare(*db, kSelectKey);
    st->bind_text(1, "key-500");
    benchmark::DoNotOptimize(st->step().ok());
  });
}
BENCHMARK(BM_PlainSelect)->Iterations(2000)->UseRealTime();

void BM_IdempotencyRecord(benchmark::State& state) {
  KeyFixture f;
  int n = 0;
  timed_loop(state, "record", [&] { idempotency_record(f.keys, "new-" + std::to_string(n++), f.id, 86400); });
}
BENCHMARK(BM_IdempotencyRecord)->Iterations(200)->UseRealTime();

void BM_PlainUpsert(benchmark::State& state) {
  KeyFixture f;
  const std::string id_text = f.id.to_string();
  int n = 0;
  timed_loop(state, "plain_upsert", [&] {
    auto db = SqliteDb::open(f.keys.options().db_path, 5000);
    auto st = SqliteStatement::prepare(*db, kUpsertKey);
    st->bind_text(1, "new-" + std::to_string(n++));
    st->bind_text(2, id_text);
    st->bind_int(3, 1);
    benchmark::DoNotOptimize(st->run().ok());
  });
}
BENCHMARK(BM_PlainUpsert)->Iterations(200)->UseRealTime();

// A state database in a fresh folder; null (and the benchmark skipped) when it does not open.
std::unique_ptr<BrainStateDb> open_state_db(benchmark::State& state, const bench::TempFolder& dir) {
  StateDbSettings s;
  s.checkpoints_dir = std::nullopt;
  auto db = std::make_unique<BrainStateDb>(s);
  if (!database_open(*db, dir.path() / "brain_state.db", 4).ok()) {
    state.SkipWithError("open failed");
    return nullptr;
  }
  return db;
}

void BM_IndexMemoryRow(benchmark::State& state) {
  bench::TempFolder dir;
  auto db = open_state_db(state, dir);
  if (!db) return;
  timed_loop(state, "index_row", [&] {
    benchmark::DoNotOptimize(
        index_memory_row(*db, MemoryId::random_v4(), std::string("user"), std::string("category"), std::nullopt).ok());
  });
}
BENCHMARK(BM_IndexMemoryRow)->Iterations(1000)->UseRealTime();

void BM_PlainInsertOnHeldConnection(benchmark::State& state) {
  bench::TempFolder dir;
  auto db = open_state_db(state, dir);  // the schema
  if (!db) return;
  auto held = SqliteDb::open(dir.path() / "brain_state.db", 5000);
  timed_loop(state, "plain_insert", [&] {
    auto st = SqliteStatement::prepare(*held, kIndexRow);
    st->bind_text(1, MemoryId::random_v4().to_string());
    st->bind_text(2, "user");
    st->bind_text(3, "category");
    st->bind_null(4);
    st->bind_int(5, 1);
    benchmark::DoNotOptimize(st->run().ok());
  });
}
BENCHMARK(BM_PlainInsertOnHeldConnection)->Iterations(1000)->UseRealTime();

void BM_BloomContains(benchmark::State& state) {
  IdempotencyBloom bloom;
  for (int i = 0; i < 1000; ++i) bloom_insert(bloom, "key-" + std::to_string(i));
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bloom_contains(bloom, (n++ & 1) ? "key-500" : "absent-key"));
}
BENCHMARK(BM_BloomContains);

void print_ratio(const char* what, const char* measured, const char* reference) {
  const double* m = bench::recorded_seconds(measured);
  const double* r = bench::recorded_seconds(reference);
  if (m == nullptr || r == nullptr) return;
  std::printf("%s: %.1f us against %.1f us, ratio %.2f\n", what, *m * 1e6, *r * 1e6, *m / *r);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(&argc, argv)) return 1;
  std::printf("\n");
  print_ratio("idempotency lookup / plain SELECT on a new connection", "lookup", "plain_select");
  print_ratio("idempotency record / plain INSERT on a new connection", "record", "plain_upsert");
  print_ratio("memory-index row through the pool / INSERT on a held connection", "index_row", "plain_insert");
  return 0;
}
