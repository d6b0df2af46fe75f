// The service's signing secret: `load_secret_key`.
//
// The secret is the value of BRAIN_SECRET_KEY when that variable is set and
// valid UTF-8 (even when empty; the file is then not consulted), otherwise
// the raw bytes of the file named by `security.secret_key_file`. It is never
// trimmed, decoded or hashed, and must be at least 32 bytes long. Nothing is
// cached: every call reads the configuration, the environment and the file
// again.
#pragma once

#include <optional>
#include <string>

#include "config/config.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace brain_core {

inline constexpr size_t kMinSecretKeyBytes = 32;

// The secret from an explicit configuration and value of BRAIN_SECRET_KEY
// (nothing when the variable is unset). Fails with a SecurityError:
// "secret key not set and secret file missing: <path>" when the file is
// needed and cannot be read, "BRAIN_SECRET_KEY must be at least 32 bytes"
// when the secret is shorter.
Result<Bytes, BrainError> load_secret_key_with(const BrainConfig& config, const std::optional<std::string>& env_value);

// The secret as the service sees it: the configuration from load_config()
// (the normalised defaults when loading fails) and the process environment.
Result<Bytes, BrainError> load_secret_key();

}  // namespace brain_core
