// The token manager: issues tokens, decides whether a token is still good
// (not expired, not revoked, macaroon intact), revokes and lists tokens.
//
// The in-memory state decides; the token database is a record. A check
// never reads the database, and database failures during construction,
// issue and check are dropped, so the service keeps authenticating when the
// file is missing, locked or damaged. Only `revoke_token` and `list_tokens`
// report database failures. Revocations are written to the database and
// reloaded at construction, so they hold across restarts for 30 days.
//
// Locking: the manager is meant to sit behind one reader/writer lock held
// by its owner. `revoke_token` needs exclusive access; every other call is
// const and safe on many threads at once under shared access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/result.hpp"
#include "security/token.hpp"
#include "security/token_db.hpp"

namespace brain_core {

// How long a revocation is honoured across restarts.
constexpr int64_t kRevocationRetentionSecs = 2592000;  // 30 days

struct TokenManagerOptions {
  // The token database file (configuration key `auth_db_path`).
  std::filesystem::path auth_db_path = "auth_tokens.db";
  // Seals revocation entries; set when the configuration key `auth_db_key`
  // is set (an empty text included), null otherwise.
  std::shared_ptr<const RevocationSealer> sealer;
  std::shared_ptr<Clock> clock = system_clock();
  // How long a database statement waits on a locked file.
  int busy_timeout_ms = 5000;
};

class TokenManager {
 public:
  // Copies the secret, creates the tables if needed and loads the
  // revocations still in force. Never fails: whatever cannot be read is
  // left out.
  TokenManager(ByteView secret, TokenManagerOptions options);
  // Writes the last-use times not yet written.
  ~TokenManager();
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  // A new token with a fresh random id, expiring `ttl_secs` from now
  // (capped at 2^63 - 1 so its row stays readable). Its database row is
  // written when the database allows; the token is returned either way.
  SecurityToken issue_token(std::string user_id, std::vector<std::string> capabilities, uint64_t ttl_secs) const;
  // As issue_token, with "refresh" appended unless already present.
  SecurityToken issue_refresh_token(std::string user_id, std::vector<std::string> capabilities,
                                    uint64_t ttl_secs) const;

  // False when expired (expiration before now; equal is still good), revoked
  // or the macaroon does not match; the error "Invalid base64" when the
  // macaroon is not padded standard base64. On true the last-use time is
  // recorded (written to the database at most about once a second, and
  // before every listing).
  Result<bool> check_token(const SecurityToken& token) const;

  // Refuses the id from now on, whatever happens next; then records the
  // revocation in the database. Errors are the database's texts, or
  // "auth encrypt failed" when the row was written without its sealed blob;
  // the revocation stays in force in memory either way.
  Status revoke_token(std::string_view token_id);

  // Active rows of tokens that have not expired, most recently used first.
  Result<std::vector<ActiveTokenRow>> list_tokens() const;

  // Writes the pending last-use times now.
  Status flush_last_used() const;

  const Bytes& secret() const { return secret_; }
  const HmacSha256Key& signing_key() const { return signing_key_; }
  bool encrypts_revocations() const { return options_.sealer != nullptr; }
  bool is_revoked(const std::string& token_id) const { return revoked_.contains(token_id); }

 private:
  // Unix seconds, never below zero.
  uint64_t now_secs() const;
  void record_use(const std::string& token_id, int64_t now) const;
  Status flush_pending(int busy_timeout_ms) const;
  void load_revocations();

  const Bytes secret_;
  const HmacSha256Key signing_key_;
  const TokenManagerOptions options_;
  const uint64_t instance_id_;  // never reused, so per-thread notes cannot mix managers
  std::unordered_set<std::string> revoked_;

  // Last-use times waiting to be written: the check path only notes them
  // here, and one caller at a time writes them in a single transaction.
  mutable std::mutex pending_mu_;
  mutable std::unordered_map<std::string, int64_t> pending_;
  mutable int64_t last_flush_mono_ = 0;
  mutable std::mutex flush_mu_;  // held while writing; never while holding pending_mu_
};

}  // namespace brain_core
