// Fixture verbs for the request decoder tests: decode a body as a client's
// request would be, and read the outcome as the client would see it.
#pragma once

#include <string>
#include <string_view>

#include "api/body.hpp"
#include "api/requests_change.hpp"
#include "api/requests_persona.hpp"
#include "api/requests_profile.hpp"
#include "api/requests_query.hpp"
#include "api/requests_store.hpp"

namespace velmorinth_service::api::testing {

// "ok", or the rejection as "<status> <body>".
template <class Record>
std::string outcome(std::string_view body) {
  auto r = decode_json_body<Record>(std::string_view("application/json"), body);
  if (r.ok()) return "ok";
  return std::to_string(r.error().status) + " " + r.error().body;
}

inline std::string unprocessable(std::string_view located) {
  return "422 Failed to deserialize the JSON body into the target type: " + std::string(located);
}

inline std::string bad_json(std::string_view located) {
  return "400 Failed to parse the request body as JSON: " + std::string(located);
}

// The record, for tests that look at the decoded values; fails the test when
// the body is refused.
template <class Record>
Record decoded(std::string_view body) {
  auto r = decode_json<Record>(body);
  if (!r.ok()) {
    ADD_FAILURE() << "refused: " << r.error().located() << "\nbody: " << body;
    return Record{};
  }
  return std::move(r).value();
}

}  // namespace velmorinth_service::api::testing
