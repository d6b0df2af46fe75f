/*
 * Picks how revocation blobs are protected, then hands that choice to the token manager through
 * its options. The outcome is a null sealer, one holding a derived key, or one that fails each
 * call.
 */
#include "security/revocation_sealer.hpp"

#include <spdlog/spdlog.h>

#include "core/log.hpp"

namespace brain_core {

namespace {

class KeySealer final : public RevocationSealer {
 public:
  explicit KeySealer(const DataKey& key) : key_(key) {}
  Result<Bytes> seal(ByteView plaintext) const override { return seal_payload(key_, plaintext, kAuthSealTexts); }
  Result<Bytes> open(ByteView sealed) const override { return open_sealed_payload(key_, sealed, kAuthSealTexts); }

 private:
  // An own copy, so the sealer may outlive the caller's key; DataKey's destructor wipes it.
  DataKey key_;
};

// Used when the key cannot be derived: nothing is sealed with a key that a
// later start could not derive again, and nothing is written in plain.
class RefusingSealer final : public RevocationSealer {
 public:
  Result<Bytes> seal(ByteView) const override { return fail(std::string(kAuthSealTexts.seal_failed)); }
  // Even input shorter than a nonce gets this text, where KeySealer would answer too_short.
  Result<Bytes> open(ByteView) const override { return fail(std::string(kAuthSealTexts.auth_failed)); }
};

}  // namespace

std::shared_ptr<const RevocationSealer> make_revocation_sealer(const DataKey& key) {
  return std::make_shared<KeySealer>(key);
}

std::shared_ptr<const RevocationSealer> revocation_sealer_from_config(const BrainConfig& config) {
  // No fallback to the archive passphrases or the service secret, and encrypt_at_rest has no say.
  // Returning before the salt is loaded also avoids creating a salt file.
  if (!config.auth_db_key.has_value()) return nullptr;
  auto salt = load_installation_salt(config.salt_path);
  if (!salt.ok()) {
    module_logger("brain_core::security")
        ->error("token database key unavailable, revocations are recorded without their sealed copy: {}",
                salt.error());
    return std::make_shared<RefusingSealer>();
  }
  return make_revocation_sealer(derive_data_key(*config.auth_db_key, *salt));
}

TokenManagerOptions token_manager_options(const BrainConfig& config) {
  TokenManagerOptions o;
  o.auth_db_path = config.auth_db_path;
  // Runs Argon2id on each call when a key is set.
  o.sealer = revocation_sealer_from_config(config);
  return o;
}

}  // namespace brain_core
