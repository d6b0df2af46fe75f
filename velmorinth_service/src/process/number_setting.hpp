// A setting of the service read from one environment variable as a whole
// number of at least 1 (a count or a size), for the limits that the
// configuration files do not carry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmorinth_service {

// `fallback` when the variable is unset (`text` none); otherwise its decimal
// digits as a number from 1 up, or the error text "<name> must be a whole
// number of at least 1" (empty, signs, blanks, zero and numbers past the
// size type are refused).
brain_core::Result<size_t, std::string> whole_number_setting(std::string_view name,
                                                             const std::optional<std::string>& text, size_t fallback);

}  // namespace velmorinth_service
