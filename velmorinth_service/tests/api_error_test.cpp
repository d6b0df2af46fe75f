// Error replies: the JSON form of ApiError and the code-to-status table.
#include <gtest/gtest.h>

#include <set>

#include "api/api_error.hpp"

using namespace velmorinth_service;

// Pins the JSON text of error replies, the argument order of the factories and the code-to-status
// lookup. Replies are compared as whole strings, so key order counts, and so does leaving out the
// optional fields that were not set. Each test builds its own values, so the tests share no state
// and can run in any order.
TEST(ApiError, JsonForms) {
  ApiError with_all = api_error_new("m", "C", std::string("h"));
  with_all.docs_url = "d";
  with_all.request_id = "r";
  with_all.pii_types = std::vector<std::string>{"email", "phone"};
  // A hint set to the empty string is still a hint: it must come out as "hint":"", while the first
  // case, given no hint, has no such key.
  ApiError empty_hint = api_error_new("m", "C", std::string());
  ApiError escaped = api_error_unknown("say \"no\"\n\x01 end\\");
  struct Case {
    ApiError error;
    std::string json;
  } cases[] = {
      {api_error_new("ingest queue full", "QUEUE_FULL"), R"({"error_code":"QUEUE_FULL","message":"ingest queue full"})"},
      {empty_hint, R"({"error_code":"C","message":"m","hint":""})"},
      {with_all, R"({"error_code":"C","message":"m","hint":"h","docs_url":"d","request_id":"r","pii_types":["email","phone"]})"},
      {escaped, R"({"error_code":"UNKNOWN","message":"say \"no\"\n\u0001 end\\"})"},
      {api_error_unknown_owned(""), R"({"error_code":"UNKNOWN","message":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(api_error_json(c.error), c.json);
}

TEST(ApiError, ArgumentOrderOfTheTwoFactories) {
  // Both arguments are texts, so a swapped call would still compile; only these checks on the two
  // fields would show it.
  ApiError e = api_error_new("the message", "THE_CODE");
  EXPECT_EQ(e.error_code, "THE_CODE");
  EXPECT_EQ(e.message, "the message");
  ErrorReply r = api_error_response(503, "QUEUE_CLOSED", "ingest queue unavailable");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.body_json(), R"({"error_code":"QUEUE_CLOSED","message":"ingest queue unavailable"})");
}

TEST(ApiError, StatusTable) {
  struct Case {
    const char* code;
    std::optional<int> status;
  } cases[] = {{"UNKNOWN", std::nullopt},     {"MISSING_TOKEN", 401},     {"RATE_LIMITED", 429},
               {"BAD_REQUEST", 422},          {"PII_BLOCKED", 422},       {"EXPLAIN_FAILED", 400},
               {"QUEUE_FULL", 429},           {"QUEUE_CLOSED", 503},      {"INGEST_DROPPED", 500},
               {"STORE_FAILED", 500},         {"MEMORY_LIMIT_EXCEEDED", 429}, {"AGENT_NOT_FOUND", 404},
               {"MAINTENANCE_DISABLED", 503}, {"TOKEN_LIST_FAILED", 500}, {"queue_full", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(api_error_status(c.code), c.status) << c.code;
  std::set<std::string_view> seen;
  // insert gives false in its second value when the code is already in the set, so a code listed
  // twice fails by name.
  for (const ApiErrorCode& c : api_error_codes()) EXPECT_TRUE(seen.insert(c.code).second) << c.code;
}
