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
// A check touches no file: its last-use time is noted in memory and written
// behind by the manager's own writer thread, within `last_use_write_delay`
// of the use, and always before a listing (so the listing's order is exact).
//
// Locking: every call is safe on many threads at once; the manager's locks
// are leaves (nothing else is taken while one is held) and no database work
// runs under the revocation lock, so an owner's reader/writer lock around
// the manager is optional.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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

// How the last-use writer waits before each write. The default waits on the
// steady clock; tests hold the writer here to see what it does and when.
class LastUseTimer {
 public:
  virtual ~LastUseTimer() = default;
  // Waits `delay`; false when `stop` was requested first.
  virtual bool wait(std::stop_token stop, std::chrono::nanoseconds delay) = 0;
  // Follows each write by the writer, with its outcome.
  virtual void written(const Status& outcome) {}
};

struct TokenManagerOptions {
  // The token database file (configuration key `auth_db_path`).
  std::filesystem::path auth_db_path = "auth_tokens.db";
  // Seals revocation entries; set when the configuration key `auth_db_key`
  // is set (an empty text included), null otherwise.
  std::shared_ptr<const RevocationSealer> sealer;
  std::shared_ptr<Clock> clock = system_clock();
  // How long a database statement waits on a locked file.
  int busy_timeout_ms = 5000;
  // The writer writes the pending last-use times this long after the first
  // of them was noted. Zero starts no writer: uses then wait for a listing,
  // `flush_last_used` or the manager's end. A minute: a client that uses its
  // token every second then costs one small transaction a minute, not one a
  // second, and a listing is exact whatever the delay.
  std::chrono::milliseconds last_use_write_delay{60'000};
  // Null: the steady clock.
  std::shared_ptr<LastUseTimer> last_use_timer;
};

class TokenManager {
 public:
  // Copies the secret, creates the tables if needed and loads the
  // revocations still in force. Never fails: whatever cannot be read is
  // left out.
  TokenManager(ByteView secret, TokenManagerOptions options);
  // Stops the writer and writes the last-use times not yet written.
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

  // The two halves of issue_token, for a caller that decides after making a
  // token whether to hand it out: `make_token` and `make_refresh_token` touch
  // no file; `record_issued` writes the token's row when the database allows.
  SecurityToken make_token(std::string user_id, std::vector<std::string> capabilities, uint64_t ttl_secs) const;
  SecurityToken make_refresh_token(std::string user_id, std::vector<std::string> capabilities,
                                   uint64_t ttl_secs) const;
  void record_issued(const SecurityToken& token) const;

  // False when expired (expiration before now; equal is still good), revoked
  // or the macaroon does not match; the error "Invalid base64" when the
  // macaroon is not padded standard base64. On true the last-use time is
  // noted for the writer; the call itself does no file work.
  Result<bool> check_token(const SecurityToken& token) const;

  // The two halves of check_token, for callers that keep verified tokens:
  // the macaroon's verdict never changes for a given token text, while
  // expiry and revocation must be asked again at every use.
  // `verify_macaroon`: false when the macaroon does not match, the error
  // "Invalid base64" when it is not padded standard base64.
  Result<bool> verify_macaroon(const SecurityToken& token) const;
  // False when expired or revoked; on true the use is noted as check_token does.
  bool check_live(const SecurityToken& token) const;

  // Refuses the id from now on, whatever happens next; then records the
  // revocation in the database. Errors are the database's texts, or
  // "auth encrypt failed" when the row was written without its sealed blob;
  // the revocation stays in force in memory either way.
  Status revoke_token(std::string_view token_id);

  // The halves of revoke_token. `revoke_in_memory` refuses the id from now
  // on and tells whether this call did it (false: it was already refused),
  // so of two callers racing to revoke one id exactly one sees true; it
  // touches no file. `record_revocation` writes the database rows.
  bool revoke_in_memory(std::string_view token_id);
  Status record_revocation(std::string_view token_id);

  // Active rows of tokens that have not expired, most recently used first.
  Result<std::vector<ActiveTokenRow>> list_tokens() const;

  // Writes the pending last-use times now.
  Status flush_last_used() const;

  const Bytes& secret() const { return secret_; }
  const HmacSha256Key& signing_key() const { return signing_key_; }
  bool encrypts_revocations() const { return options_.sealer != nullptr; }
  bool is_revoked(const std::string& token_id) const;

 private:
  // Unix seconds, never below zero.
  uint64_t now_secs() const;
  void record_use(const std::string& token_id, int64_t now) const;
  void run_last_use_writer(std::stop_token stop) const;
  void load_revocations();

  const Bytes secret_;
  const HmacSha256Key signing_key_;
  const TokenManagerOptions options_;
  const uint64_t instance_id_;  // never reused, so per-thread notes cannot mix managers
  mutable std::shared_mutex revoked_mu_;
  std::unordered_set<std::string> revoked_;

  // Last-use times waiting to be written: the check path only notes them
  // here, and one caller at a time writes them in a single transaction.
  mutable std::mutex pending_mu_;
  mutable std::unordered_map<std::string, int64_t> pending_;
  mutable std::condition_variable_any pending_cv_;  // a first use was noted
  mutable std::mutex flush_mu_;  // held while writing; never while holding pending_mu_
  std::jthread writer_;          // last: it starts after, and stops before, everything it uses
};

}  // namespace brain_core
