#include "process/connection_limit.hpp"

#include <charconv>
#include <string_view>

#include "api/api_error.hpp"

namespace velmorinth_service {

brain_core::Result<size_t, std::string> max_connections_setting(const std::optional<std::string>& text) {
  if (!text.has_value()) return kDefaultMaxConnections;
  const std::string_view s = *text;
  size_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value == 0) {
    return brain_core::fail(std::string("VELMORINTH_MAX_CONNECTIONS must be a whole number of at least 1"));
  }
  return value;
}

std::optional<http::Response> connection_limit_reply(const http::Request& request, size_t limit) {
  if (request.path() == "/health" && (request.method() == http::Method::Get || request.method() == http::Method::Head)) {
    return std::nullopt;
  }
  ErrorReply reply =
      api_error_response(503, "TOO_MANY_CONNECTIONS", "too many connections (limit " + std::to_string(limit) + ")");
  reply.headers.emplace_back("Retry-After", "1");
  return to_response(reply);
}

}  // namespace velmorinth_service
