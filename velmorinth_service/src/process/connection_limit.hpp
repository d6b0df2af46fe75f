// How many connections the service serves at once, and what a connection
// beyond them is told.
//
// `VELMORINTH_MAX_CONNECTIONS` sets the limit (default 4,096); the server
// lowers it to half the open-file limit it finds at start. A request on a
// connection beyond the limit gets 503 TOO_MANY_CONNECTIONS "too many
// connections (limit N)" with Retry-After 1, except GET (and HEAD) "/health",
// which is served: a full service still answers its probe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace velmorinth_service {

inline constexpr size_t kDefaultMaxConnections = 4096;

// The limit from the variable's text: none gives the default; otherwise
// decimal digits of a number from 1 up, or the error text
// "VELMORINTH_MAX_CONNECTIONS must be a whole number of at least 1".
brain_core::Result<size_t, std::string> max_connections_setting(const std::optional<std::string>& text);

// The server's reply to a request beyond the limit; none for the health probe.
std::optional<http::Response> connection_limit_reply(const http::Request& request, size_t limit);

}  // namespace velmorinth_service
