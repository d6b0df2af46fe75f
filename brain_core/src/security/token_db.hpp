// The token database auth_tokens.db: which tokens were issued and revoked.
//
// A record kept beside the token manager's in-memory state, never the
// authority: a connection is opened for each operation and closed after it,
// and callers decide which failures they drop. The revocation entries may be
// sealed (AES-256-GCM under a key derived from `auth_db_key`) through a
// `RevocationSealer`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace brain_core {

// One row of the token listing.
struct ActiveTokenRow {
  std::string token_id;
  std::string user_id;
  std::vector<std::string> capabilities;  // parsed from the stored JSON; empty when it does not parse
  int64_t expires_at = 0;
  int64_t issued_at = 0;
  int64_t last_used = 0;
  std::string token_kind;  // "access" or "refresh"

  bool operator==(const ActiveTokenRow&) const = default;
};

// Seals and opens the token ids stored in revocation rows. The sealed form
// is a 12-byte nonce, the ciphertext and a 16-byte tag. Failure texts:
// "auth encrypt failed" (seal), "invalid auth ciphertext" (shorter than the
// nonce), "auth decrypt failed" (authentication failed).
class RevocationSealer {
 public:
  virtual ~RevocationSealer() = default;
  virtual Result<Bytes> seal(ByteView plaintext) const = 0;
  virtual Result<Bytes> open(ByteView sealed) const = 0;
};

// A revocation row as read at start-up; `blob` is absent for NULL or a non-blob value.
struct RevocationRow {
  std::string token_id;
  int64_t expires_at = 0;
  std::optional<Bytes> blob;
};

// One open connection to the token database. Errors are SQLite's own texts.
class TokenDbConnection {
 public:
  // Opens read-write, creating the file, URI names allowed, no per-connection
  // mutex; a statement waits up to `busy_timeout_ms` on a locked database.
  static Result<TokenDbConnection> open(const std::filesystem::path& path, int busy_timeout_ms);

  // Creates revocation_list, then (only if that worked) active_tokens.
  Status create_tables();
  // Records an issued token; last_used starts at issued_at.
  Status upsert_active(std::string_view token_id, std::string_view user_id, std::string_view capabilities_json,
                       int64_t expires_at, int64_t issued_at, std::string_view token_kind);
  // Sets last_used of each (token id, time) in one transaction; missing rows are no error.
  Status touch_last_used(std::span<const std::pair<std::string, int64_t>> uses);
  // A revocation row; an absent blob is stored as NULL.
  Status insert_revocation(std::string_view token_id, int64_t expires_at, const std::optional<Bytes>& blob);
  Status delete_active(std::string_view token_id);
  // Revocation rows with expires_at > now, handed to `row` one by one. Rows
  // whose id or time cannot be read are skipped; a failure ends the walk and
  // is returned after the rows read before it were handed over.
  Status load_revocations(int64_t now, const std::function<void(RevocationRow&&)>& row);
  // Active rows with expires_at > now, most recently used first, then most
  // recently issued. Unreadable rows are left out; a failure while stepping
  // ends the list with the rows read so far.
  Result<std::vector<ActiveTokenRow>> list_active(int64_t now);

 private:
  explicit TokenDbConnection(SqliteDb db) : db_(std::move(db)) {}
  Status exec(const char* sql);
  // Prepares `sql`, lets `bind` set its parameters and runs it to the end.
  Status run_one(const char* sql, const std::function<void(SqliteStatement&)>& bind);

  SqliteDb db_;
};

}  // namespace brain_core
