// The listen address: PORT and BIND_ADDR turned into a numeric socket
// address. Host names are never resolved; an IPv6 address needs brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmorinth_service {

inline constexpr uint16_t kDefaultPort = 9999;
inline constexpr std::string_view kDefaultBindAddress = "0.0.0.0";

// An optional "+", then only ASCII digits (leading zeros allowed), at most
// 65535; anything else (none, "", "+", "-1", "80a") gives none.
std::optional<uint16_t> parse_port(const std::optional<std::string>& text);

struct ListenAddress {
  std::string ip;    // the address without brackets: "0.0.0.0", "::1"
  uint16_t port = 0;
  bool v6 = false;

  // "0.0.0.0:9999", "[::1]:8080": the address as asked for, port 0 included.
  std::string text() const;
  bool loopback() const;
};

// Parses "<host>:<port>": an IPv4 address, or an IPv6 address in brackets.
// Error: "invalid socket address syntax".
brain_core::Result<ListenAddress> parse_listen_address(std::string_view host, uint16_t port);

}  // namespace velmorinth_service
