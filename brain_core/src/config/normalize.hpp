// Finishing a read `BrainConfig`: path resolution against the data folder,
// the encryption switch, the edge-mode reductions, and validation.
//
// The data folder is the folder holding the resolved `db_path`; `db_path`
// itself is resolved against the default data folder (the folder holding
// `default_db_path`). Relative path keys are joined onto the data folder,
// absolute ones stay; nothing is cleaned up and no file is touched. When the
// system reports no roaming folder the default data folder is the relative
// "./velmorinth", so a resolved record then holds relative paths (and the
// folder name twice: "./velmorinth/./velmorinth/..."); callers must not
// assume that paths are absolute.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace brain_core {

// The folder holding `path`, by path components: trailing separators and "."
// segments make no component of their own, a leading "." is kept. A root
// alone, or the empty path, has no parent; a single relative name has the
// empty path as its parent.
std::optional<std::filesystem::path> config_path_parent(const std::filesystem::path& path);

// The folder holding default_db_path(), or "." when it has none.
std::filesystem::path default_data_dir();
std::filesystem::path default_data_dir_in(const std::optional<std::filesystem::path>& roaming);

// An absolute `value` unchanged; anything else joined onto `folder` (an empty
// value gives the folder followed by a separator). The bytes are kept as they
// are, so text keys and path keys name the same folder even when the folder
// is not valid UTF-8.
std::string resolve_config_path(std::string_view value, const std::filesystem::path& folder);

// What normalisation reads from outside: the roaming folder and the value of
// VELMORINTH_ENCRYPT_AT_REST, which is on by the switch rule of
// core/env_switch.hpp (exactly "1", or "true" in any case; not trimmed).
struct NormalizeInputs {
  std::optional<std::filesystem::path> roaming;
  std::optional<std::string> encrypt_at_rest_var;
};
NormalizeInputs process_normalize_inputs();

// Resolves every path key, applies the encryption switch and edge mode, and
// replaces an `ann_dimensions` of 0 by `embedding_dim`. Never fails.
BrainConfig normalize_config_paths(BrainConfig config);
BrainConfig normalize_config_paths_with(BrainConfig config, const NormalizeInputs& in);

// The first failing rule as ConfigError ("pool_size must be > 0", ...).
Result<void, BrainError> validate_config(const BrainConfig& config);

}  // namespace brain_core
