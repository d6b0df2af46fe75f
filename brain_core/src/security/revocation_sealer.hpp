// The token database's revocation sealer, built from the configuration.
//
// With `auth_db_key` set (an empty text counts as set) the revocation blobs
// are sealed with the data key derived from it and the installation salt;
// without it they are written in plain. When the salt cannot be loaded the
// sealer refuses every seal and open: nothing is sealed under a key a later
// start could not derive again, and a revocation row is written without its
// blob (its token_id column still keeps the token refused after a restart).
#pragma once

#include <memory>

#include "config/config.hpp"
#include "security/key_derivation.hpp"
#include "security/token_db.hpp"
#include "security/token_manager.hpp"

namespace brain_core {

inline constexpr SealTexts kAuthSealTexts{"invalid auth ciphertext", "auth decrypt failed", "auth encrypt failed"};

// A sealer over one data key.
std::shared_ptr<const RevocationSealer> make_revocation_sealer(const DataKey& key);

// Null when `auth_db_key` is absent.
std::shared_ptr<const RevocationSealer> revocation_sealer_from_config(const BrainConfig& config);

// The token manager's options from the configuration: `auth_db_path` and the sealer.
TokenManagerOptions token_manager_options(const BrainConfig& config);

}  // namespace brain_core
