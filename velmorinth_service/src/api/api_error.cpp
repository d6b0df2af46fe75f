/*
 * Builds error replies from a status, extra headers and one JSON error object, and holds the table
 * pairing each code with its usual status. The constructors fill an ApiError; to_response
 * serialises it as the last step, through body_json and api_error_json. The table stands apart
 * from this path: no constructor looks a code up, so an unlisted code, or a status that differs
 * from the table, passes through unchanged.
 */
#include "api/api_error.hpp"

#include <array>

#include "core/text/json_text.hpp"

namespace velmorinth_service {

namespace {

// The size is written out: an entry added without raising it fails to compile, while a size larger
// than the list leaves trailing entries with an empty code and status 0.
constexpr std::array<ApiErrorCode, 27> kCodes{{
    {"UNKNOWN", 0},
    {"MISSING_TOKEN", 401},
    {"INVALID_TOKEN", 401},
    {"TOKEN_EXPIRED", 401},
    {"NO_READ", 403},
    {"RATE_LIMITED", 429},
    {"MISSING_REFRESH", 403},
    {"ADMIN_REQUIRED", 403},
    {"TOKEN_LIST_FAILED", 500},
    {"NO_WRITE", 403},
    {"USER_ID_MISMATCH", 403},
    {"INVALID_MODALITY", 400},
    {"BAD_REQUEST", 422},
    {"PII_BLOCKED", 422},
    {"EXPLAIN_FAILED", 400},
    {"QUEUE_FULL", 429},
    {"QUEUE_CLOSED", 503},
    {"INGEST_DROPPED", 500},
    {"STORE_FAILED", 500},
    {"MEMORY_LIMIT_EXCEEDED", 429},
    {"AGENT_NOT_FOUND", 404},
    {"NO_STEPS", 400},
    {"MAINTENANCE_DISABLED", 503},
    {"STARTING", 503},
    {"MISDIRECTED_REQUEST", 421},
    {"TOO_MANY_CONNECTIONS", 503},
    {"TOO_MANY_LISTINGS", 503},
}};

}  // namespace

ApiError api_error_unknown(std::string_view message) { return api_error_unknown_owned(std::string(message)); }

ApiError api_error_unknown_owned(std::string message) {
  ApiError e;
  e.error_code = "UNKNOWN";
  e.message = std::move(message);
  return e;
}

ApiError api_error_new(std::string_view message, std::string_view code, std::optional<std::string> hint) {
  ApiError e;
  e.error_code = std::string(code);
  e.message = std::string(message);
  e.hint = std::move(hint);
  return e;
}

std::string api_error_json(const ApiError& error) {
  brain_core::JsonWriter w;
  w.begin_object();
  w.field("error_code", error.error_code);
  w.field("message", error.message);
  if (error.hint) w.field("hint", *error.hint);
  if (error.docs_url) w.field("docs_url", *error.docs_url);
  if (error.request_id) w.field("request_id", *error.request_id);
  if (error.pii_types) w.field("pii_types", *error.pii_types);
  w.end_object();
  return w.take();
}

std::span<const ApiErrorCode> api_error_codes() { return kCodes; }

std::optional<int> api_error_status(std::string_view code) {
  for (const ApiErrorCode& c : kCodes) {
    // Status 0 marks a code without a fixed status, so UNKNOWN gives none, just like a miss, while
    // QUEUE_FULL gives 429.
    if (c.code == code) return c.status == 0 ? std::nullopt : std::optional<int>(c.status);
  }
  return std::nullopt;
}

ErrorReply api_error_response(int status, std::string_view code, std::string_view message) {
  return ErrorReply{status, {}, api_error_new(message, code)};
}

http::Response to_response(const ErrorReply& reply) {
  http::Response r = http::Response::json(reply.status, reply.body_json());
  for (const auto& [name, value] : reply.headers) r.add_header(name, value);
  return r;
}

}  // namespace velmorinth_service
