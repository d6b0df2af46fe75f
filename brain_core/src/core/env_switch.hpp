// The one rule for on/off switches read from the environment: on when the
// value is exactly "1" or "true" in any ASCII letter case. Not trimmed; an
// unset variable, a value that is not valid UTF-8, and any other value
// ("yes", " 1", "0", "") are off.
#pragma once

#include <optional>
#include <string>

namespace brain_core {

bool switch_value_on(const std::optional<std::string>& value);

// The variable's value when it is set and valid UTF-8, else nothing.
std::optional<std::string> env_text(const char* name);

// switch_value_on(env_text(name)).
bool env_switch_on(const char* name);

}  // namespace brain_core
