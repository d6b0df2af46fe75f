// The environment layer of the configuration: every `VELMORINTH_` variable
// becomes a key path with a value.
//
// Name to key path: trim; require the prefix VELMORINTH_ (any ASCII case) and
// drop it; "__" becomes "." (left to right); "CONFIG" (any case) is never a
// setting; trim again; split at "." (an empty part drops the variable); lower
// the ASCII capitals. VELMORINTH_SECURITY__ACCESS_TOKEN_TTL_SECS sets
// security.access_token_ttl_secs.
//
// Value text to value, one literal with white space around it ignored:
//   true / false (exactly, lower case)        a boolean
//   {k = v, ...}                              a table (keys as written)
//   [v, ...]                                  an array
//   "..." with \" \\ \/ \b \f \n \r \t \0 \' \u{X..} \uXXXX   a text
//   'c' (one character, same escapes)         a single character
//   a bare word (up to the first [ ] { } ,), trimmed: a float when it holds
//   "." and reads as one (1.5, 1., .5, 1.e5, -2.5e-3), else an unsigned
//   integer ([+]digits, fits 64 bits), else a signed one, else the word.
// A trailing comma inside [..] and {..} is accepted. When no single literal
// takes the whole value, the whole value as written (blanks included) is the
// text; an empty or all-blank value is the empty text. So "a,b" is the text
// a,b, 127.0.0.1:9090 is a text, and 12345 is a number even for a text key
// (write "12345" with the quotes for a text).
//
// VELMORINTH_ENCRYPT_AT_REST (exact name) set to "1" or "true" in any case is
// the boolean true; any other value of it follows the literal rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/value.hpp"

namespace brain_core {

// Name and value of each variable, raw bytes, in the order the environment lists them.
using EnvSnapshot = std::vector<std::pair<std::string, std::string>>;

EnvSnapshot process_env_snapshot();

// The value of the first variable named exactly `name`, as getenv would give it.
std::optional<std::string> env_lookup(const EnvSnapshot& env, std::string_view name);

// The key path of a variable name (already valid UTF-8), or nothing when the
// variable is not taken.
std::optional<std::vector<std::string>> env_key_path(std::string_view name);

// One value text read as a literal; every value (nested ones too) from `src`.
ConfigValue parse_env_literal(std::string_view text, const ConfigSourceRef& src);

// The layer: a table merging every taken variable's key path and value, later
// variables winning. Names and values are decoded lossily (U+FFFD).
ConfigValue build_env_layer(const EnvSnapshot& env, const ConfigSourceRef& src);

}  // namespace brain_core
