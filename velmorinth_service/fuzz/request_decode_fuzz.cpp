// libFuzzer target for the request decoder: any bytes, read as each of a few
// request records that together use every kind of value. A finding is a
// crash, a sanitizer report, or a broken promise checked below.
// Built and run by scripts/fuzz_request_decoder.sh (clang with
// -fsanitize=fuzzer,address,undefined); the test suite runs a bounded random
// mutation loop of its own (tests/api_decode_hostile_test.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/body.hpp"
#include "api/query.hpp"
#include "api/requests_change.hpp"
#include "api/requests_persona.hpp"
#include "api/requests_profile.hpp"
#include "api/requests_query.hpp"
#include "api/requests_store.hpp"

namespace {

using namespace velmorinth_service::api;

template <class Record>
void check(std::string_view body) {
  auto first = decode_json<Record>(body);
  auto second = decode_json<Record>(body);
  if (first.ok() != second.ok()) std::abort();  // not deterministic
  if (first.ok()) return;
  const DecodeError& e = first.error();
  if (e.line == 0 || e.message.empty()) std::abort();  // every error is located
  if (e.located() != second.error().located()) std::abort();
  const Rejection r = json_rejection(e);
  if (r.status != (e.is_syntax() ? 400U : 422U)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check<StoreMemoryRequest>(body);
  check<BulkStoreRequest>(body);
  check<SearchMemoryRequest>(body);
  check<MasForgetRequest>(body);
  check<ContextWindowRequest>(body);
  check<ImportProfileRequest>(body);
  check<SpawnAgentRequest>(body);
  check<IssueTokenRequest>(body);
  (void)decode_query<SearchQueryParams>(body);
  (void)decode_query<SummaryQueryParams>(body);
  return 0;
}
