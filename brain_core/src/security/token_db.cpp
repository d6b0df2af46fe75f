// Token database file format (SQLite, one file at `auth_db_path`; all times
// are Unix seconds, stored as signed 64-bit integers with the bits of the
// unsigned token times):
//
//   revocation_list (token_id TEXT PRIMARY KEY, expires_at INTEGER, blob BLOB)
//     One row per revoked token. expires_at is the time of revocation plus
//     30 days; a row is honoured at start-up only while that lies ahead.
//     blob is the token id's UTF-8 bytes, or, with `auth_db_key` set, their
//     sealed form (12-byte nonce, AES-256-GCM ciphertext, 16-byte tag);
//     NULL when they could not be sealed (the token_id column then names the
//     revoked token).
//
//   active_tokens (token_id TEXT PRIMARY KEY, user_id, capabilities,
//                  expires_at, issued_at, last_used, token_kind; all NOT NULL)
//     One row per issued token until it is revoked. capabilities is a
//     compact JSON array of strings; last_used starts at issued_at;
//     token_kind is "access" or "refresh".
//
// Neither table is pruned: expired rows stay in the file. The statements
// below are kept byte for byte as earlier versions wrote them, so files and
// tools made by either read the same.
#include "security/token_db.hpp"

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace brain_core {

namespace {

constexpr const char* kCreateRevocationList =
    "CREATE TABLE IF NOT EXISTS revocation_list (token_id TEXT PRIMARY KEY, expires_at INTEGER, blob BLOB)";

constexpr const char* kCreateActiveTokens =
    "CREATE TABLE IF NOT EXISTS active_tokens (\n"
    "                token_id TEXT PRIMARY KEY,\n"
    "                user_id TEXT NOT NULL,\n"
    "                capabilities TEXT NOT NULL,\n"
    "                expires_at INTEGER NOT NULL,\n"
    "                issued_at INTEGER NOT NULL,\n"
    "                last_used INTEGER NOT NULL,\n"
    "                token_kind TEXT NOT NULL\n"
    "            )";

constexpr const char* kInsertActive =
    "INSERT OR REPLACE INTO active_tokens\n"
    "                (token_id, user_id, capabilities, expires_at, issued_at, last_used, token_kind)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* kTouchLastUsed = "UPDATE active_tokens SET last_used = ?1 WHERE token_id = ?2";

constexpr const char* kInsertRevocation =
    "INSERT OR REPLACE INTO revocation_list (token_id, expires_at, blob) VALUES (?1, ?2, ?3)";

constexpr const char* kDeleteActive = "DELETE FROM active_tokens WHERE token_id = ?1";

constexpr const char* kListActive =
    "SELECT token_id, user_id, capabilities, expires_at, issued_at, last_used, token_kind\n"
    "                 FROM active_tokens\n"
    "                 WHERE expires_at > ?1\n"
    "                 ORDER BY last_used DESC, issued_at DESC";

// "Now" is bound from the caller's clock rather than read from SQLite's own.
constexpr const char* kLoadRevocations =
    "SELECT token_id, expires_at, blob FROM revocation_list WHERE expires_at > ?1";

// The stored capabilities text as a list; anything but an array of strings gives none.
std::vector<std::string> parse_capabilities(const std::string& text) {
  std::vector<std::string> out;
  try {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& item : v.get_array()) {
      if (!item.is_string()) return {};
      out.emplace_back(item.get_string().c_str(), item.get_string().size());
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// The text of a failure, as the token manager reports it.
std::string text_of(const SqliteError& e) { return e.message; }

}  // namespace

Result<TokenDbConnection> TokenDbConnection::open(const std::filesystem::path& path, int busy_timeout_ms) {
  auto db = SqliteDb::open(path, busy_timeout_ms);
  if (!db.ok()) return fail(text_of(db.error()));
  return TokenDbConnection(std::move(db).value());
}

Status TokenDbConnection::exec(const char* sql) {
  if (auto s = db_.exec(sql); !s.ok()) return fail(text_of(s.error()));
  return ok_status();
}

Status TokenDbConnection::create_tables() {
  if (auto s = exec(kCreateRevocationList); !s.ok()) return s;
  return exec(kCreateActiveTokens);
}

Status TokenDbConnection::run_one(const char* sql, const std::function<void(SqliteStatement&)>& bind) {
  auto st = SqliteStatement::prepare(db_, sql);
  if (!st.ok()) return fail(text_of(st.error()));
  bind(*st);
  if (auto r = st->run(); !r.ok()) return fail(text_of(r.error()));
  return ok_status();
}

Status TokenDbConnection::upsert_active(std::string_view token_id, std::string_view user_id,
                                        std::string_view capabilities_json, int64_t expires_at, int64_t issued_at,
                                        std::string_view token_kind) {
  return run_one(kInsertActive, [&](SqliteStatement& st) {
    st.bind_text(1, token_id);
    st.bind_text(2, user_id);
    st.bind_text(3, capabilities_json);
    st.bind_int(4, expires_at);
    st.bind_int(5, issued_at);
    st.bind_int(6, issued_at);
    st.bind_text(7, token_kind);
  });
}

Status TokenDbConnection::touch_last_used(std::span<const std::pair<std::string, int64_t>> uses) {
  if (uses.empty()) return ok_status();
  if (auto s = exec("BEGIN"); !s.ok()) return s;
  Status result = ok_status();
  {
    auto st = SqliteStatement::prepare(db_, kTouchLastUsed);
    if (!st.ok()) result = fail(text_of(st.error()));
    for (size_t i = 0; result.ok() && i < uses.size(); ++i) {
      st->bind_int(1, uses[i].second);
      st->bind_text(2, uses[i].first);
      if (auto r = st->run(); !r.ok()) result = fail(text_of(r.error()));
      st->reset();
    }
  }
  if (result.ok()) {
    result = exec("COMMIT");
    if (result.ok()) return result;
  }
  (void)exec("ROLLBACK");  // nothing more to do if even this fails: the connection closes next
  return result;
}

Status TokenDbConnection::insert_revocation(std::string_view token_id, int64_t expires_at,
                                            const std::optional<Bytes>& blob) {
  return run_one(kInsertRevocation, [&](SqliteStatement& st) {
    st.bind_text(1, token_id);
    st.bind_int(2, expires_at);
    if (blob) {
      st.bind_blob(3, *blob);
    } else {
      st.bind_null(3);
    }
  });
}

Status TokenDbConnection::delete_active(std::string_view token_id) {
  return run_one(kDeleteActive, [&](SqliteStatement& st) { st.bind_text(1, token_id); });
}

Status TokenDbConnection::load_revocations(int64_t now, const std::function<void(RevocationRow&&)>& row) {
  auto st = SqliteStatement::prepare(db_, kLoadRevocations);
  if (!st.ok()) return fail(text_of(st.error()));
  st->bind_int(1, now);
  for (;;) {
    auto r = st->step();
    if (!r.ok()) return fail(text_of(r.error()));
    if (!*r) return ok_status();
    auto id = st->column_text(0);
    auto expires = st->column_int(1);
    if (!id || !expires) continue;
    row(RevocationRow{std::move(*id), *expires, st->column_blob(2)});
  }
}

Result<std::vector<ActiveTokenRow>> TokenDbConnection::list_active(int64_t now) {
  auto st = SqliteStatement::prepare(db_, kListActive);
  if (!st.ok()) return fail(text_of(st.error()));
  st->bind_int(1, now);
  std::vector<ActiveTokenRow> rows;
  for (;;) {
    auto r = st->step();
    if (!r.ok() || !*r) break;
    auto id = st->column_text(0);
    auto user = st->column_text(1);
    auto caps = st->column_text(2);
    auto expires = st->column_int(3);
    auto issued = st->column_int(4);
    auto used = st->column_int(5);
    auto kind = st->column_text(6);
    if (!id || !user || !caps || !expires || !issued || !used || !kind) continue;
    rows.push_back(ActiveTokenRow{std::move(*id), std::move(*user), parse_capabilities(*caps), *expires, *issued,
                                  *used, std::move(*kind)});
  }
  return rows;
}

}  // namespace brain_core
