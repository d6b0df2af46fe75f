// Error replies that handlers and layers answer themselves: one `ApiError`
// JSON object with an upper-case code, a short message and optional fields.
//
// The JSON form is compact, keys in declaration order ("error_code",
// "message", then "hint", "docs_url", "request_id", "pii_types" for those
// present); an absent optional field is left out, never written as null.
// Failures the router or the request decoder answer before a handler runs
// (404, 405, body rejections) are plain text and not built here.
//
// Handlers return a finished `ErrorReply` (status, extra headers, body); the
// HTTP layer turns it into a response with Content-Type "application/json".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response.hpp"

namespace velmorinth_service {

struct ApiError {
  std::string error_code;
  std::string message;
  std::optional<std::string> hint;
  std::optional<std::string> docs_url;
  std::optional<std::string> request_id;
  std::optional<std::vector<std::string>> pii_types;
};

// "UNKNOWN" with the message: a handler passing on another component's text.
ApiError api_error_unknown(std::string_view message);
ApiError api_error_unknown_owned(std::string message);
// Note the order: the message first, the code second.
ApiError api_error_new(std::string_view message, std::string_view code, std::optional<std::string> hint = std::nullopt);

// The compact JSON object.
std::string api_error_json(const ApiError& error);

// A code of the system and the status it is answered with.
struct ApiErrorCode {
  std::string_view code;
  int status;  // 0 for "UNKNOWN": the caller chooses
};

// Every code of the system, each once.
std::span<const ApiErrorCode> api_error_codes();
// The status of a known code; none for "UNKNOWN" and for codes not in the table.
std::optional<int> api_error_status(std::string_view code);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A complete error reply: status, the headers a handler adds (Retry-After),
// and the body.
struct ErrorReply {
  int status = 500;
  HeaderList headers;
  ApiError body;

  std::string body_json() const { return api_error_json(body); }
};

// Note the order: the code first, the message second; no optional field.
ErrorReply api_error_response(int status, std::string_view code, std::string_view message);

// The HTTP reply: the status, Content-Type "application/json", the extra
// headers, the JSON body.
http::Response to_response(const ErrorReply& reply);

}  // namespace velmorinth_service
