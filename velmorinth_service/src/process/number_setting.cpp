/*
 * Turns an optional setting text into a positive size, a fallback or an error text.
 */
#include "process/number_setting.hpp"

#include <charconv>

namespace velmorinth_service {

brain_core::Result<size_t, std::string> whole_number_setting(std::string_view name,
                                                             const std::optional<std::string>& text, size_t fallback) {
  if (!text.has_value()) return fallback;
  const std::string_view s = *text;
  size_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // std::from_chars accepts a numeric prefix, so the end check is what refuses "12x": parsing
  // gives 12 but stops at the x.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value == 0) {
    return brain_core::fail(std::string(name) + " must be a whole number of at least 1");
  }
  return value;
}

}  // namespace velmorinth_service
