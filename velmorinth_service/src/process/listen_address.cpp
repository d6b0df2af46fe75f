/*
 * Turns a port text and a bind address into a ListenAddress, which can print itself and tell
 * whether it is a loopback address. Parsing is strict: inet_pton accepts numeric addresses alone,
 * and a failure comes back as a value.
 */
#include "process/listen_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace velmorinth_service {

std::optional<uint16_t> parse_port(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so the value is at most 65535 before the next step and 655359
    // after it, well inside 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::string ListenAddress::text() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

bool ListenAddress::loopback() const {
  if (v6) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, ip.c_str(), &a) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // ::ffff:127.x.x.x
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  in_addr a{};
  return ::inet_pton(AF_INET, ip.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

brain_core::Result<ListenAddress> parse_listen_address(std::string_view host, uint16_t port) {
  const auto bad = [] { return brain_core::fail("invalid socket address syntax"); };
  ListenAddress addr;
  addr.port = port;
  if (!host.empty() && host.front() == '[') {
    // The size check refuses a lone "[".
    if (host.size() < 2 || host.back() != ']') return bad();
    addr.ip = std::string(host.substr(1, host.size() - 2));
    addr.v6 = true;
    in6_addr a{};
    // A zone ("%eth0") is not part of the numeric forms accepted here.
    if (addr.ip.find('%') != std::string::npos || ::inet_pton(AF_INET6, addr.ip.c_str(), &a) != 1) return bad();
    return addr;
  }
  addr.ip = std::string(host);
  in_addr a{};
  if (::inet_pton(AF_INET, addr.ip.c_str(), &a) != 1) return bad();
  return addr;
}

}  // namespace velmorinth_service
