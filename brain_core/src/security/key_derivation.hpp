// Data keys and sealed payloads.
//
// Payloads are encrypted at rest with keys that are never stored: each key is
// derived with Argon2id from a passphrase and the installation's 16-byte salt
// (kept in the salt file), when the component that needs it opens. This
// module offers the salt file, the derivation, the passphrase chains that pick
// a passphrase for the write-ahead log, the semantic store and the archive,
// and sealing and opening with AES-256-GCM. A sealed payload is
//
//   nonce (12 random bytes) | ciphertext (as long as the plaintext) | tag (16 bytes)
//
// with no associated data, no version and no key id: the reader must already
// hold the right key. Changing a passphrase or the salt makes every payload
// sealed before unreadable; nothing re-encrypts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace brain_core {

inline constexpr size_t kDataKeySize = 32;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealTagSize = 16;
// A sealed payload is this many bytes longer than its plaintext.
inline constexpr size_t kSealOverhead = kSealNonceSize + kSealTagSize;

using InstallationSalt = std::array<uint8_t, kSaltSize>;

// 32 bytes of Argon2id output, held in memory only. Wiped when destroyed.
class DataKey {
 public:
  explicit DataKey(const std::array<uint8_t, kDataKeySize>& bytes) : bytes_(bytes) {}
  DataKey(const DataKey&) = default;
  DataKey& operator=(const DataKey&) = default;
  ~DataKey();

  const std::array<uint8_t, kDataKeySize>& bytes() const { return bytes_; }
  bool operator==(const DataKey&) const = default;

 private:
  std::array<uint8_t, kDataKeySize> bytes_;
};

// Argon2id, version 0x13, 19456 KiB, 2 passes, 1 lane, no secret or
// associated data, the passphrase's UTF-8 bytes as password, 32-byte output.
// Costs 19 MiB and two passes. Argon2 cannot fail for these inputs; if it
// ever does, the process stops with "argon2id hashing failed".
DataKey derive_data_key(std::string_view passphrase, const InstallationSalt& salt);

// The archive's key for one user: derive_data_key of "<passphrase>:<user_id>".
DataKey derive_user_archive_key(std::string_view passphrase, std::string_view user_id, const InstallationSalt& salt);

// The installation salt, shared by every derivation.
//  - A file of exactly 16 bytes is returned as it is.
//  - A missing file is created with 16 fresh random bytes, written atomically.
//  - A file of any other length is moved aside to "<path>.bad-<micros>"
//    (never deleted; logged at ERROR) and a new salt is made.
//  - A file that cannot be read fails the call and is left untouched.
//  - A new salt that cannot be written fails the call: a key from a salt
//    that is not on disk could never be derived again, and whatever it
//    sealed would be lost at the next start.
// Calls within the process are serialised.
Result<InstallationSalt> load_installation_salt(const std::filesystem::path& salt_path,
                                                const Clock& clock = *system_clock());

// Where a key chain gets the service secret from (load_secret_key in the
// service; a stub in tests). A failure means "no secret".
using SecretLoader = std::function<Result<Bytes, BrainError>()>;
// The service's own loader: load_secret_key().
SecretLoader service_secret_loader();

// The passphrase chains: the first value present wins (an empty text is
// present). The service secret, when reached, is turned into text by lossy
// UTF-8 decoding; a failure to load it is dropped and the chain yields
// nothing.
//  - log: considered when wal_encrypt_at_rest or encrypt_at_rest;
//    wal_key, archive_passphrase, archive_key, the secret.
//  - semantic store: considered when semantic_key is set or encrypt_at_rest;
//    semantic_key, archive_passphrase, archive_key, the secret.
//  - archive master: always; archive_passphrase, archive_key, and the secret
//    only when encrypt_at_rest.
std::optional<std::string> wal_passphrase(const BrainConfig& config, const SecretLoader& secret);
std::optional<std::string> semantic_passphrase(const BrainConfig& config, const SecretLoader& secret);
std::optional<std::string> archive_master_passphrase(const BrainConfig& config, const SecretLoader& secret);

// The keys of the log and the semantic store: nothing when the chain yields
// nothing (the store then keeps its payloads in plain; a warning is logged
// when encryption at rest was asked for), otherwise the key derived from the
// passphrase and the salt at `salt_path`. Fails only when the salt fails.
Result<std::optional<DataKey>> derive_wal_key(const BrainConfig& config,
                                              const SecretLoader& secret = service_secret_loader());
Result<std::optional<DataKey>> derive_semantic_key(const BrainConfig& config,
                                                   const SecretLoader& secret = service_secret_loader());

// Each store reports sealing failures in its own words.
struct SealTexts {
  std::string_view too_short;    // payload shorter than the nonce
  std::string_view auth_failed;  // authentication or length failure
  std::string_view seal_failed;  // encryption failed
};
inline constexpr SealTexts kWalSealTexts{"wal payload too short", "wal decrypt failed", "wal encrypt failed"};
inline constexpr SealTexts kArchiveSealTexts{"invalid encrypted payload", "decryption failed", "encryption failed"};
inline constexpr SealTexts kSemanticSealTexts{"invalid encrypted payload", "semantic decrypt failed",
                                              "semantic encrypt failed"};

// Seals with a fresh random nonce: kSealOverhead bytes longer than `plaintext`.
Result<Bytes> seal_payload(const DataKey& key, ByteView plaintext, const SealTexts& texts);
// Opens a sealed payload: the plaintext, or texts.too_short for fewer than
// 12 bytes, or texts.auth_failed for a wrong key, any damaged byte or a
// payload too short to hold the tag.
Result<Bytes> open_sealed_payload(const DataKey& key, ByteView sealed, const SealTexts& texts);

}  // namespace brain_core
