// One HTTP reply: a status, an ordered list of headers, and either a buffered
// body or a stream of chunks (server-sent events).
//
// The server adds what the connection needs (Date, Content-Length or chunked
// framing, Connection); a handler sets only what the reply means. For HEAD the
// server sends the headers of the reply and drops its body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace velmorinth_service::http {

class StreamSource;

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kEventStreamContentType = "text/event-stream";

class Response {
 public:
  Response() = default;
  explicit Response(int status) : status_(status) {}

  // Status with Content-Type "application/json" and the given JSON text.
  static Response json(int status, std::string body);
  // Status with Content-Type "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  // Status with no body and no Content-Type.
  static Response empty(int status);
  // 200, Content-Type "text/event-stream", Cache-Control "no-cache"; the body
  // is whatever `source` yields until it ends or the client goes away.
  static Response event_stream(std::shared_ptr<StreamSource> source);
  // Status with the given Content-Type; the body is what `source` yields
  // until it ends (a document written as it is read).
  static Response streamed(int status, std::string content_type, std::shared_ptr<StreamSource> source);

  int status() const { return status_; }
  void set_status(int status) { status_ = status; }

  const std::vector<HeaderField>& headers() const { return headers_; }
  // The first value of the named header (case-insensitive name).
  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every header of that name with one holding `value`.
  void set_header(std::string_view name, std::string value);
  // Adds a header, keeping the ones of the same name.
  void add_header(std::string name, std::string value);
  void remove_header(std::string_view name);

  bool is_stream() const { return stream_ != nullptr; }
  const std::shared_ptr<StreamSource>& stream() const { return stream_; }

  // The buffered body (empty for a stream).
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }
  void set_body(std::string body) { body_ = std::move(body); }

 private:
  int status_ = 200;
  std::vector<HeaderField> headers_;
  std::string body_;
  std::shared_ptr<StreamSource> stream_;
};

}  // namespace velmorinth_service::http
