#include "core/digest.hpp"

#include <isa-l/crc.h>
#include <oneapi/tbb/parallel_for.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <vector>

namespace brain_core {

// ISA-L's reflected CRC-32 is zlib's (and gzip's) CRC-32, folded with the
// carry-less multiply instructions: two to three times zlib's speed here,
// which a start pays on every byte of the snapshots it reads.
uint32_t crc32_update(uint32_t crc, ByteView data) {
  if (data.empty()) return crc;
  return ::crc32_gzip_refl(crc, data.data(), data.size());
}

uint32_t crc32(ByteView data) { return crc32_update(crc32_init(), data); }

uint32_t crc32_parallel(ByteView data) {
  constexpr size_t kPiece = size_t{8} << 20;
  const size_t pieces = (data.size() + kPiece - 1) / kPiece;
  if (pieces <= 1) return crc32(data);
  std::vector<uint32_t> crcs(pieces);
  auto piece = [&](size_t i) { return data.subspan(i * kPiece, std::min(kPiece, data.size() - i * kPiece)); };
  tbb::parallel_for(size_t{0}, pieces, [&](size_t i) { crcs[i] = crc32(piece(i)); });
  uint32_t crc = crcs[0];
  for (size_t i = 1; i < pieces; ++i) crc = crc32_concat(crc, crcs[i], piece(i).size());
  return crc;
}

uint32_t crc32_concat(uint32_t first, uint32_t second, size_t second_size) {
  return static_cast<uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

Digest32 sha256(ByteView data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::abort();  // out of memory inside OpenSSL: nothing sensible to continue with
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

Digest32 Sha256::digest() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX*>(ctx_)) != 1) std::abort();
  Digest32 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  return out;
}

Digest32 hmac_sha256(ByteView key, ByteView data) {
  Digest32 out{};
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  return out;
}

namespace {

std::atomic<uint64_t> g_next_hmac_key_id{1};

[[noreturn]] void hmac_abort() {
  std::abort();  // OpenSSL out of memory or without SHA-256: nothing sensible to continue with
}

EVP_MAC_CTX* dup_or_abort(const void* ctx) {
  EVP_MAC_CTX* d = EVP_MAC_CTX_dup(static_cast<const EVP_MAC_CTX*>(ctx));
  if (d == nullptr) hmac_abort();
  return d;
}

// The working context of this thread: a copy of the last key used here.
struct ThreadHmacContext {
  uint64_t key_id = 0;
  EVP_MAC_CTX* ctx = nullptr;
  ~ThreadHmacContext() { EVP_MAC_CTX_free(ctx); }
};
thread_local ThreadHmacContext t_hmac;

}  // namespace

HmacSha256Key::HmacSha256Key(ByteView key) : id_(g_next_hmac_key_id.fetch_add(1)) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) hmac_abort();
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context holds its own reference
  if (ctx == nullptr) hmac_abort();
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  static const uint8_t kEmpty = 0;
  if (EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) hmac_abort();
  ctx_ = ctx;
}

HmacSha256Key::~HmacSha256Key() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

HmacSha256Key::HmacSha256Key(const HmacSha256Key& o)
    : ctx_(dup_or_abort(o.ctx_)), id_(g_next_hmac_key_id.fetch_add(1)) {}

HmacSha256Key& HmacSha256Key::operator=(const HmacSha256Key& o) {
  if (this != &o) {
    HmacSha256Key copy(o);
    *this = std::move(copy);
  }
  return *this;
}

HmacSha256Key::HmacSha256Key(HmacSha256Key&& o) noexcept : ctx_(o.ctx_), id_(o.id_) {
  o.ctx_ = nullptr;
  o.id_ = 0;
}

HmacSha256Key& HmacSha256Key::operator=(HmacSha256Key&& o) noexcept {
  if (this != &o) {
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
    ctx_ = o.ctx_;
    id_ = o.id_;
    o.ctx_ = nullptr;
    o.id_ = 0;
  }
  return *this;
}

Digest32 HmacSha256Key::mac(ByteView data) const {
  // A moved-from key has no context; using it is a programming error.
  assert(ctx_ != nullptr);
  if (t_hmac.key_id != id_) {
    EVP_MAC_CTX_free(t_hmac.ctx);
    t_hmac.ctx = dup_or_abort(ctx_);
    t_hmac.key_id = id_;
  }
  // Initialising without a key restarts the MAC with the key already set.
  Digest32 out{};
  size_t len = 0;
  if (EVP_MAC_init(t_hmac.ctx, nullptr, 0, nullptr) != 1 ||
      (!data.empty() && EVP_MAC_update(t_hmac.ctx, data.data(), data.size()) != 1) ||
      EVP_MAC_final(t_hmac.ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    hmac_abort();
  }
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brain_core
