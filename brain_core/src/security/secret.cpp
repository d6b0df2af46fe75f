#include "security/secret.hpp"

#include <cstdlib>

#include "config/load.hpp"
#include "core/file_io.hpp"
#include "core/text/utf8.hpp"

namespace brain_core {

Result<Bytes, BrainError> load_secret_key_with(const BrainConfig& config, const std::optional<std::string>& env_value) {
  Bytes secret;
  if (env_value && utf8_valid(*env_value)) {
    secret = to_bytes(*env_value);
  } else {
    const std::string& path = config.security.secret_key_file;
    auto file = read_file(path);
    // The cause (missing, unreadable, a folder) is deliberately not part of the text.
    if (!file.ok()) return fail(BrainError::security_error("secret key not set and secret file missing: " + path));
    secret = std::move(file).value();
  }
  if (secret.size() < kMinSecretKeyBytes) {
    return fail(BrainError::security_error("BRAIN_SECRET_KEY must be at least 32 bytes"));
  }
  return secret;
}

Result<Bytes, BrainError> load_secret_key() {
  // A failed load falls back to the normalised defaults, so the secret file
  // is looked for in the data folder, never beside the working folder.
  BrainConfig config = load_config_or_defaults();
  const char* env = std::getenv("BRAIN_SECRET_KEY");
  return load_secret_key_with(config, env ? std::optional<std::string>(env) : std::nullopt);
}

}  // namespace brain_core
