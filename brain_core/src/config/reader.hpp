// Reading the merged configuration into a `BrainConfig` and its sections.
//
// A table is read entry by entry in ascending byte order of its keys: a key
// the record does not know (any difference in case, spelling or blanks makes
// a key unknown) is skipped with its value, a known key is read by its field
// kind, and the first refused value ends the read with the key in front of
// its key path. Only then are missing keys looked for, in declaration order,
// so a refused value always wins over a missing key.
//
// A section may also be given as an array: element i is read as the key at
// position i; a short array is a length failure, extra elements are ignored,
// and every key (the optional `token_max_rps` included) must have its element.
// No default is supplied here: defaults come from the defaults layer.
#pragma once

#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "config/value.hpp"
#include "core/result.hpp"

namespace brain_core {

// The key's position 0..42 in `BrainConfig`'s declaration order, or nothing.
std::optional<size_t> identify_config_key(std::string_view key);

Result<BrainConfig, ConfigFailure> read_brain_config(const ConfigValue& merged);
Result<BackupConfig, ConfigFailure> read_backup_config(const ConfigValue& v);
Result<ScoringWeights, ConfigFailure> read_scoring_weights(const ConfigValue& v);
Result<SecurityConfig, ConfigFailure> read_security_config(const ConfigValue& v);

}  // namespace brain_core
