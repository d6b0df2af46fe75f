// Which Host a service listening on a loopback address answers.
//
// A web page can reach a loopback service through DNS rebinding: its own
// name, re-pointed at 127.0.0.1, arrives as the request's Host, and the open
// "/auth/token" hands that page a token. A loopback listener therefore routes
// only requests whose Host names the loopback itself: "localhost", a name
// ending in ".localhost", an IPv4 address in 127.0.0.0/8, or "[::1]", each
// with or without ":port" (names in any letter case). A request without Host
// (HTTP/1.0) is served. Any other is answered 421 with the `ApiError`
// MISDIRECTED_REQUEST "host not allowed". A proxy in front of the service
// sends the upstream's address as Host.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace velmorinth_service {

// True when a Host value names the loopback as described above.
bool loopback_host_allowed(std::string_view host);

// The server's screen for a loopback listener: the 421 reply for a request
// with any Host header that is not allowed.
std::function<std::optional<http::Response>(const http::Request&)> loopback_host_screen();

}  // namespace velmorinth_service
