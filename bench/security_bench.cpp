// Token verification throughput against a bare HMAC-SHA-256 of the same
// bytes, measured in the same run.
//
// A verification is what the authentication layer does per request:
// validate_bearer (envelope parse, base64url, hex, HMAC over the token text,
// token parse) then check_token (expiry, revocation, HMAC over the claims,
// last-use note). It holds two HMACs, so the floor of the ratio is about 2.
// The counters "verify_per_hmac" (against the prepared-key HMAC the
// verification itself uses) and "verify_per_oneshot_hmac" (against OpenSSL's
// one-shot HMAC with the raw secret) give the ratio.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "security/token.hpp"
#include "security/token_manager.hpp"

using namespace brain_core;

namespace {

const std::string kSecret = "bench-secret-0123456789abcdef-0123456789";

struct Fixture {
  bench::TempFolder folder;
  std::filesystem::path dir = folder.path();
  std::unique_ptr<TokenManager> manager;
  SecurityToken token;
  std::string bearer;
  std::string token_text;

  Fixture() {
    TokenManagerOptions o;
    o.auth_db_path = dir / "auth_tokens.db";
    manager = std::make_unique<TokenManager>(as_bytes(kSecret), o);
    token = manager->issue_token("user-1234", {"read", "write", "max_rps:50"}, 3600);
    bearer = encode_bearer(token, manager->signing_key());
    token_text = token_json(token);
  }
  ~Fixture() { manager.reset(); }  // closes the database before the folder goes
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool verify_once(const Fixture& f) {
  auto token = validate_bearer(f.bearer, f.manager->signing_key());
  if (!token.ok()) return false;
  auto ok = f.manager->check_token(*token);
  return ok.ok() && *ok;
}

void BM_HmacPreparedKey(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.manager->signing_key().mac(as_bytes(f.token_text)));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(f.token_text.size()) + " bytes");
}
BENCHMARK(BM_HmacPreparedKey)->Threads(1)->Threads(4)->UseRealTime();

void BM_HmacOneShot(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(hmac_sha256(as_bytes(kSecret), as_bytes(f.token_text)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmacOneShot);

void BM_ValidateBearer(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(validate_bearer(f.bearer, f.manager->signing_key()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateBearer);

void BM_VerifyToken(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!verify_once(f)) {
    state.SkipWithError("the token does not verify");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(verify_once(f));
  const double verify_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());

  // The references, over the same bytes, right after the timed loop.
  const double hmac_ns = bench::nanos_per_call([&] { benchmark::DoNotOptimize(f.manager->signing_key().mac(as_bytes(f.token_text))); }, 200000);
  const double oneshot_ns = bench::nanos_per_call([&] { benchmark::DoNotOptimize(hmac_sha256(as_bytes(kSecret), as_bytes(f.token_text))); }, 200000);
  state.counters["verify_ns"] = verify_ns;
  state.counters["hmac_ns"] = hmac_ns;
  state.counters["verify_per_hmac"] = verify_ns / hmac_ns;
  state.counters["verify_per_oneshot_hmac"] = verify_ns / oneshot_ns;
}
BENCHMARK(BM_VerifyToken)->UseRealTime();

// Throughput of verifications on several threads at once (shared access to
// one manager, as under the shared lock of the service).
void BM_VerifyTokenThreads(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(verify_once(f));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyTokenThreads)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
