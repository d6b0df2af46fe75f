/*
 * Reads environment variables as validated text and folds ASCII case by hand, so the process
 * locale has no say in a switch.
 */
#include "core/env_switch.hpp"

#include <cstdlib>

#include "core/text/utf8.hpp"

namespace brain_core {

bool switch_value_on(const std::optional<std::string>& value) {
  if (!value || !utf8_valid(*value)) return false;
  const std::string& v = *value;
  if (v == "1") return true;
  // Checked first so that v[i] below stays in range and longer words are refused.
  if (v.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

bool env_switch_on(const char* name) { return switch_value_on(env_text(name)); }

}  // namespace brain_core
