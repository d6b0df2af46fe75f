// The installation salt file and the sealed-payload layout.
//
// Salt file: exactly 16 raw bytes, no header; any other length is not a
// salt. It is made once, when missing, written to a sibling temporary that
// is synced and renamed over the name (then the folder is synced), so a crash
// never leaves a partial salt. A file of the wrong length is renamed to
// "<name>.bad-<micros>" before a new salt takes its place: its bytes may be
// what old payloads need.
//
// Sealed payload (n = plaintext length):
//   offset 0       12 bytes  nonce, fresh random bytes for every seal
//   offset 12      n bytes   AES-256-GCM ciphertext
//   offset 12 + n  16 bytes  AES-256-GCM tag
#include "security/key_derivation.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/text/utf8.hpp"
#include "security/secret.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kArgonPasses = 2;
constexpr uint32_t kArgonMemoryKiB = 19456;
constexpr uint32_t kArgonLanes = 1;

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = module_logger("brain_core::key_derivation");
  return *instance;
}

}  // namespace

DataKey::~DataKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

DataKey derive_data_key(std::string_view passphrase, const InstallationSalt& salt) {
  std::array<uint8_t, kDataKeySize> out{};
  // argon2id_hash_raw uses the current version, 0x13.
  int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, passphrase.data(), passphrase.size(),
                             salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    // Unreachable for a 16-byte salt and a 32-byte output; going on without
    // the key would mean writing data nobody can read back.
    logger().critical("argon2id hashing failed: {}", argon2_error_message(rc));
    std::fputs("argon2id hashing failed\n", stderr);
    std::abort();
  }
  DataKey key(out);
  OPENSSL_cleanse(out.data(), out.size());
  return key;
}

DataKey derive_user_archive_key(std::string_view passphrase, std::string_view user_id, const InstallationSalt& salt) {
  std::string combined;
  combined.reserve(passphrase.size() + 1 + user_id.size());
  combined.append(passphrase).append(":").append(user_id);
  DataKey key = derive_data_key(combined, salt);
  OPENSSL_cleanse(combined.data(), combined.size());
  return key;
}

// ---- salt file ----

namespace {

// A free name "<path>.bad-<micros>[-<n>]" beside the salt file.
fs::path aside_name(const fs::path& path, int64_t micros) {
  fs::path base = path;
  base += ".bad-";
  base += std::to_string(micros);
  fs::path candidate = base;
  for (int n = 1;; ++n) {
    std::error_code ec;
    // On an error the rename itself reports what is wrong.
    if (!fs::exists(candidate, ec) || ec) return candidate;
    candidate = base;
    candidate += "-";
    candidate += std::to_string(n);
  }
}

}  // namespace

Result<InstallationSalt> load_installation_salt(const fs::path& salt_path, const Clock& clock) {
  // Two first readers in one process must not both make a salt.
  static std::mutex salt_mutex;
  std::lock_guard<std::mutex> hold(salt_mutex);

  auto existing = read_file_if_exists(salt_path);
  if (!existing.ok()) {
    // Never replace a salt we could not read: it may be the right one.
    logger().error("installation salt unreadable, left untouched: {}", existing.error());
    return fail("read installation salt: " + existing.error());
  }
  if (existing->has_value()) {
    const Bytes& bytes = **existing;
    if (bytes.size() == kSaltSize) {
      InstallationSalt salt;
      std::memcpy(salt.data(), bytes.data(), kSaltSize);
      return salt;
    }
    fs::path aside = aside_name(salt_path, clock.now_micros());
    if (::rename(salt_path.c_str(), aside.c_str()) != 0) {
      std::string err = io_error_text("rename", salt_path, errno);
      logger().error("installation salt {} has {} bytes instead of {} and could not be moved aside: {}",
                    salt_path.string(), bytes.size(), kSaltSize, err);
      return fail("move aside installation salt: " + err);
    }
    logger().error(
        "installation salt {} has {} bytes instead of {}; moved aside to {} and replaced by a new salt; "
        "payloads sealed under the old salt cannot be opened with the new one",
        salt_path.string(), bytes.size(), kSaltSize, aside.string());
  }

  InstallationSalt salt;
  secure_random_fill(salt.data(), salt.size());
  Status written = write_file_atomic(salt_path, ByteView(salt.data(), salt.size()));
  if (!written.ok()) {
    logger().error("installation salt could not be written: {}", written.error());
    return fail("write installation salt: " + written.error());
  }
  return salt;
}

// ---- passphrase chains ----

SecretLoader service_secret_loader() {
  return [] { return load_secret_key(); };
}

namespace {

std::optional<std::string> first_present(std::initializer_list<const std::optional<std::string>*> options,
                                         bool use_secret, const SecretLoader& secret) {
  for (const auto* option : options) {
    if (option->has_value()) return **option;
  }
  if (!use_secret || !secret) return std::nullopt;
  auto loaded = secret();
  if (!loaded.ok()) return std::nullopt;  // no secret: no key, as if the chain ended
  return utf8_lossy(as_chars(*loaded));
}

bool wal_encryption_considered(const BrainConfig& c) { return c.wal_encrypt_at_rest || c.encrypt_at_rest; }
bool semantic_encryption_considered(const BrainConfig& c) { return c.semantic_key.has_value() || c.encrypt_at_rest; }

Result<std::optional<DataKey>> derive_store_key(std::optional<std::string> passphrase, bool considered,
                                                const fs::path& salt_path, std::string_view store) {
  if (!passphrase) {
    if (considered) {
      logger().warn("encryption at rest requested for the {} but no key material is available; storing unencrypted",
                   store);
    }
    return std::optional<DataKey>();
  }
  auto salt = load_installation_salt(salt_path);
  if (!salt.ok()) return fail(std::move(salt).error());
  DataKey key = derive_data_key(*passphrase, *salt);
  OPENSSL_cleanse(passphrase->data(), passphrase->size());
  return std::optional<DataKey>(key);
}

}  // namespace

std::optional<std::string> wal_passphrase(const BrainConfig& c, const SecretLoader& secret) {
  if (!wal_encryption_considered(c)) return std::nullopt;
  return first_present({&c.wal_key, &c.archive_passphrase, &c.archive_key}, true, secret);
}

std::optional<std::string> semantic_passphrase(const BrainConfig& c, const SecretLoader& secret) {
  if (!semantic_encryption_considered(c)) return std::nullopt;
  return first_present({&c.semantic_key, &c.archive_passphrase, &c.archive_key}, true, secret);
}

std::optional<std::string> archive_master_passphrase(const BrainConfig& c, const SecretLoader& secret) {
  return first_present({&c.archive_passphrase, &c.archive_key}, c.encrypt_at_rest, secret);
}

Result<std::optional<DataKey>> derive_wal_key(const BrainConfig& c, const SecretLoader& secret) {
  return derive_store_key(wal_passphrase(c, secret), wal_encryption_considered(c), c.salt_path, "write-ahead log");
}

Result<std::optional<DataKey>> derive_semantic_key(const BrainConfig& c, const SecretLoader& secret) {
  return derive_store_key(semantic_passphrase(c, secret), semantic_encryption_considered(c), c.salt_path,
                          "semantic store");
}

// ---- sealing ----

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: an implicit fetch on every seal costs more than sealing 4 KiB.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// EVP lengths are ints: feed large inputs in pieces.
constexpr size_t kEvpChunk = size_t{1} << 30;

template <class UpdateFn>
bool evp_update_all(EVP_CIPHER_CTX* ctx, UpdateFn update, const uint8_t* in, size_t n, uint8_t* out) {
  size_t done = 0;
  while (done < n) {
    int piece = static_cast<int>(std::min(kEvpChunk, n - done));
    int written = 0;
    if (update(ctx, out + done, &written, in + done, piece) != 1 || written != piece) return false;
    done += static_cast<size_t>(piece);
  }
  return true;
}

}  // namespace

Result<Bytes> seal_payload(const DataKey& key, ByteView plaintext, const SealTexts& texts) {
  const size_t n = plaintext.size();
  Bytes out(kSealOverhead + n);
  uint8_t* nonce = out.data();
  uint8_t* body = nonce + kSealNonceSize;
  uint8_t* tag = body + n;
  secure_random_fill(nonce, kSealNonceSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = aes_256_gcm();
  int final_len = 0;
  // GCM's default IV length is 12 bytes, the nonce size.
  bool ok = ctx && cipher && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.bytes().data(), nonce) == 1 &&
            evp_update_all(ctx.get(), EVP_EncryptUpdate, plaintext.data(), n, body) &&
            EVP_EncryptFinal_ex(ctx.get(), tag, &final_len) == 1 && final_len == 0 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize), tag) == 1;
  if (!ok) return fail(std::string(texts.seal_failed));
  return out;
}

Result<Bytes> open_sealed_payload(const DataKey& key, ByteView sealed, const SealTexts& texts) {
  if (sealed.size() < kSealNonceSize) return fail(std::string(texts.too_short));
  // 12 to 27 bytes cannot hold a tag: the same failure as a wrong tag.
  if (sealed.size() < kSealOverhead) return fail(std::string(texts.auth_failed));
  const size_t n = sealed.size() - kSealOverhead;
  const uint8_t* nonce = sealed.data();
  const uint8_t* body = nonce + kSealNonceSize;
  const uint8_t* tag = body + n;
  Bytes out(n);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = aes_256_gcm();
  int final_len = 0;
  bool ok = ctx && cipher && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.bytes().data(), nonce) == 1 &&
            evp_update_all(ctx.get(), EVP_DecryptUpdate, body, n, out.data()) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagSize),
                                const_cast<uint8_t*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &final_len) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(std::string(texts.auth_failed));
  }
  return out;
}

}  // namespace brain_core
