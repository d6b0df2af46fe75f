/*
 * Decides from the text of a Host value alone, with no name lookup, whether it names the loopback.
 * The screen passes each Host header to loopback_host_allowed, which splits off a port and hands
 * the rest to the name and IPv4 checks. A value that fails turns the request into a 421 reply;
 * otherwise the screen returns none and the request goes on.
 */
#include "process/host_guard.hpp"

#include <cstdint>
#include <string>

#include "api/api_error.hpp"
#include "core/text/text_codec.hpp"

namespace velmorinth_service {

namespace {

using brain_core::is_ascii_digit;

// 1 to 5 digits; the value is not checked beyond that (the port a client
// names is not ours to judge, only the host).
bool port_text(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Four decimal parts of one to three digits, each at most 255, the first 127.
bool loopback_ipv4(std::string_view s) {
  int parts = 0;
  unsigned first = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part covers "", "127..1" and a dot at either end. Three digits at most keep the
    // value under 1000, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) {
      if (!is_ascii_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4 && first == 127;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view s, std::string_view lower_text) {
  if (s.size() != lower_text.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower_text[i]) return false;
  }
  return true;
}

bool label_char(char c) {
  c = lower(c);
  return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-';
}

// "localhost" or "<labels>.localhost", labels of letters, digits and hyphens.
bool localhost_name(std::string_view s) {
  constexpr std::string_view kName = "localhost";
  if (equals_lower(s, kName)) return true;
  // At least one character must stand before ".localhost"; this also keeps the subtraction below
  // from wrapping.
  if (s.size() <= kName.size() + 1) return false;
  const std::string_view head = s.substr(0, s.size() - kName.size() - 1);
  if (s[head.size()] != '.' || !equals_lower(s.substr(head.size() + 1), kName)) return false;
  char previous = '.';
  for (char c : head) {
    // Starting from a dot refuses a leading dot and an empty label the same way; the check after
    // the loop refuses "a..localhost".
    if (c == '.' ? previous == '.' : !label_char(c)) return false;
    previous = c;
  }
  return previous != '.';
}

}  // namespace

bool loopback_host_allowed(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    // The brackets must hold exactly "::1"; a longer spelling of the same address is refused.
    if (close == std::string_view::npos || host.substr(1, close - 1) != "::1") return false;
    const std::string_view rest = host.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && port_text(rest.substr(1)));
  }
  std::string_view name = host;
  // The split is at the first colon, so a bare "::1" leaves ":1" as its port and is refused.
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!port_text(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return localhost_name(name) || loopback_ipv4(name);
}

std::function<std::optional<http::Response>(const http::Request&)> loopback_host_screen() {
  return [](const http::Request& request) -> std::optional<http::Response> {
    // The loop does not stop at an allowed Host, so one bad value among several is enough for the
    // 421.
    for (const http::HeaderField& field : request.headers()) {
      if (http::header_name_equal(field.name, "Host") && !loopback_host_allowed(field.value)) {
        return to_response(api_error_response(421, "MISDIRECTED_REQUEST", "host not allowed"));
      }
    }
    return std::nullopt;
  };
}

}  // namespace velmorinth_service
