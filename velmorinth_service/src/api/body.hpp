// Reading a JSON request body into a record, and the plain-text rejections of
// every step: the content type (415), the body limit (413), the transport
// (400), JSON syntax (400) and a document that does not fit the record (422).
//
// Steps in order, each one ending the request when it fails:
//  1. `is_json_content_type`: "application/json", any "application/*+json",
//     parameters allowed; tested before a byte of the body is read.
//  2. `read_limited_body`: the bytes counted against the route's limit.
//  3. `decode_json<Record>` (api/json_decode.hpp, instantiated beside each
//     record in requests_*.cpp) and `json_rejection` for its error.
// Rejections are plain text ("text/plain; charset=utf-8"); the HTTP layer sends
// them as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/json_reader.hpp"
#include "core/result.hpp"

namespace velmorinth_service::api {

inline constexpr size_t kDefaultBodyLimit = 2'097'152;  // every route but the bulk store
inline constexpr size_t kBulkBodyLimit = 33'554'432;    // POST /memory/bulk
inline constexpr std::string_view kRejectionContentType = "text/plain; charset=utf-8";

// A refused request: status and plain-text body.
struct Rejection {
  unsigned status = 400;
  std::string body;
};

// True when the Content-Type header value is visible ASCII and a media type
// of type "application" with subtype "json" or suffix "+json" (either letter
// case). A missing header is not.
bool is_json_content_type(std::optional<std::string_view> header_value);

Rejection unsupported_media_type();                          // 415
Rejection body_too_large();                                  // 413
Rejection body_read_failed(std::string_view transport_error);  // 400
// 400 for syntax errors, early ends and nesting; 422 for values that do not fit.
Rejection json_rejection(const DecodeError& error);

// Where the body's bytes come from (the HTTP layer's connection).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the next bytes into `buffer`: how many (0 at the end of the body), or
  // the transport's error text.
  virtual brain_core::Result<size_t> read_some(std::span<char> buffer) = 0;
  // The length the request announced (Content-Length), when it did.
  virtual std::optional<uint64_t> announced_length() const { return std::nullopt; }
};

// The whole body, or 413 as soon as more than `limit` bytes are announced or
// arrive (a body of exactly `limit` bytes is read), or 400 when reading fails.
// Never holds more than `limit` bytes plus one read.
brain_core::Result<std::string, Rejection> read_limited_body(BodySource& source, size_t limit);

// Decodes a body into `Record`; defined in api/json_decode.hpp and
// instantiated in the requests_*.cpp file that declares the record.
template <class Record>
brain_core::Result<Record, DecodeError> decode_json(std::string_view text);

// Steps 1 and 3 for a body already read (the HTTP layer counted its bytes).
template <class Record>
brain_core::Result<Record, Rejection> decode_json_body(std::optional<std::string_view> content_type,
                                                       std::string_view body) {
  if (!is_json_content_type(content_type)) return brain_core::fail(unsupported_media_type());
  auto decoded = decode_json<Record>(body);
  if (!decoded.ok()) return brain_core::fail(json_rejection(decoded.error()));
  return std::move(decoded).value();
}

// All three steps.
template <class Record>
brain_core::Result<Record, Rejection> read_json_body(std::optional<std::string_view> content_type,
                                                     BodySource& source, size_t limit) {
  if (!is_json_content_type(content_type)) return brain_core::fail(unsupported_media_type());
  auto body = read_limited_body(source, limit);
  if (!body.ok()) return brain_core::fail(std::move(body).error());
  return decode_json_body<Record>(content_type, body.value());
}

}  // namespace velmorinth_service::api
