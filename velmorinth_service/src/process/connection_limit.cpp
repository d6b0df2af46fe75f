/*
 * Reads the connection limit from its setting text and builds the 503 reply for a request beyond
 * it, leaving the health probe unanswered here so that it is served.
 */
#include "process/connection_limit.hpp"

#include "api/api_error.hpp"
#include "process/number_setting.hpp"

namespace velmorinth_service {

brain_core::Result<size_t, std::string> max_connections_setting(const std::optional<std::string>& text) {
  return whole_number_setting("VELMORINTH_MAX_CONNECTIONS", text, kDefaultMaxConnections);
}

std::optional<http::Response> connection_limit_reply(const http::Request& request, size_t limit) {
  // Path and method must both match: a POST to "/health" still gets the 503.
  if (request.path() == "/health" && (request.method() == http::Method::Get || request.method() == http::Method::Head)) {
    return std::nullopt;
  }
  ErrorReply reply =
      api_error_response(503, "TOO_MANY_CONNECTIONS", "too many connections (limit " + std::to_string(limit) + ")");
  reply.headers.emplace_back("Retry-After", "1");
  return to_response(reply);
}

}  // namespace velmorinth_service
