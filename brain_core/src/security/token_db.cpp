// Token database file format (SQLite, one file at `auth_db_path`; all times
// are Unix seconds, stored as signed 64-bit integers with the bits of the
// unsigned token times):
//
//   revocation_list (token_id TEXT PRIMARY KEY, expires_at INTEGER, blob BLOB)
//     One row per revoked token. expires_at is the time of revocation plus
//     30 days; a row is honoured at start-up only while that lies ahead.
//     blob is the token id's UTF-8 bytes, or, with `auth_db_key` set, their
//     sealed form (12-byte nonce, AES-256-GCM ciphertext, 16-byte tag).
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

#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/text_codec.hpp"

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

// A prepared statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // A null data pointer would bind SQL NULL; empty texts and blobs must stay empty values.
  bool bind_text(int i, std::string_view v) {
    return sqlite3_bind_text(stmt_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC) ==
           SQLITE_OK;
  }
  bool bind_blob(int i, ByteView v) {
    static const uint8_t kEmpty = 0;
    return sqlite3_bind_blob(stmt_, i, v.empty() ? &kEmpty : v.data(), static_cast<int>(v.size()),
                             SQLITE_STATIC) == SQLITE_OK;
  }
  bool bind_int(int i, int64_t v) { return sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK; }

  // Text columns must hold TEXT in valid UTF-8; integer columns INTEGER.
  std::optional<std::string> column_text(int i) const {
    if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    std::string s(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
    if (!utf8_valid(s)) return std::nullopt;
    return s;
  }
  std::optional<int64_t> column_int(int i) const {
    if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
  }
  std::optional<Bytes> column_blob(int i) const {
    if (sqlite3_column_type(stmt_, i) != SQLITE_BLOB) return std::nullopt;
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p == nullptr ? Bytes{} : Bytes(p, p + n);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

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

}  // namespace

Result<TokenDbConnection> TokenDbConnection::open(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(std::move(text));
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return TokenDbConnection(db);
}

TokenDbConnection::TokenDbConnection(TokenDbConnection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

TokenDbConnection& TokenDbConnection::operator=(TokenDbConnection&& o) noexcept {
  if (this != &o) {
    sqlite3_close(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

TokenDbConnection::~TokenDbConnection() { sqlite3_close(db_); }

std::string TokenDbConnection::last_error() const { return sqlite3_errmsg(db_); }

Status TokenDbConnection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(last_error());
  return ok_status();
}

Status TokenDbConnection::create_tables() {
  if (auto s = exec(kCreateRevocationList); !s.ok()) return s;
  return exec(kCreateActiveTokens);
}

Status TokenDbConnection::upsert_active(std::string_view token_id, std::string_view user_id,
                                        std::string_view capabilities_json, int64_t expires_at, int64_t issued_at,
                                        std::string_view token_kind) {
  Statement st(db_, kInsertActive);
  if (!st.prepared()) return fail(last_error());
  if (!st.bind_text(1, token_id) || !st.bind_text(2, user_id) || !st.bind_text(3, capabilities_json) ||
      !st.bind_int(4, expires_at) || !st.bind_int(5, issued_at) || !st.bind_int(6, issued_at) ||
      !st.bind_text(7, token_kind)) {
    return fail(last_error());
  }
  if (sqlite3_step(st.get()) != SQLITE_DONE) return fail(last_error());
  return ok_status();
}

Status TokenDbConnection::touch_last_used(std::span<const std::pair<std::string, int64_t>> uses) {
  if (uses.empty()) return ok_status();
  if (auto s = exec("BEGIN"); !s.ok()) return s;
  Status result = ok_status();
  {
    Statement st(db_, kTouchLastUsed);
    if (!st.prepared()) result = fail(last_error());
    for (size_t i = 0; result.ok() && i < uses.size(); ++i) {
      if (!st.bind_int(1, uses[i].second) || !st.bind_text(2, uses[i].first) ||
          sqlite3_step(st.get()) != SQLITE_DONE) {
        result = fail(last_error());
      }
      sqlite3_reset(st.get());
    }
  }
  if (result.ok()) {
    result = exec("COMMIT");
    if (result.ok()) return result;
  }
  (void)exec("ROLLBACK");  // nothing more to do if even this fails: the connection closes next
  return result;
}

Status TokenDbConnection::insert_revocation(std::string_view token_id, int64_t expires_at, ByteView blob) {
  Statement st(db_, kInsertRevocation);
  if (!st.prepared()) return fail(last_error());
  if (!st.bind_text(1, token_id) || !st.bind_int(2, expires_at) || !st.bind_blob(3, blob)) return fail(last_error());
  if (sqlite3_step(st.get()) != SQLITE_DONE) return fail(last_error());
  return ok_status();
}

Status TokenDbConnection::delete_active(std::string_view token_id) {
  Statement st(db_, kDeleteActive);
  if (!st.prepared()) return fail(last_error());
  if (!st.bind_text(1, token_id)) return fail(last_error());
  if (sqlite3_step(st.get()) != SQLITE_DONE) return fail(last_error());
  return ok_status();
}

Status TokenDbConnection::load_revocations(int64_t now, const std::function<void(RevocationRow&&)>& row) {
  Statement st(db_, kLoadRevocations);
  if (!st.prepared()) return fail(last_error());
  if (!st.bind_int(1, now)) return fail(last_error());
  for (;;) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return ok_status();
    if (rc != SQLITE_ROW) return fail(last_error());
    auto id = st.column_text(0);
    auto expires = st.column_int(1);
    if (!id || !expires) continue;
    row(RevocationRow{std::move(*id), *expires, st.column_blob(2)});
  }
}

Result<std::vector<ActiveTokenRow>> TokenDbConnection::list_active(int64_t now) {
  Statement st(db_, kListActive);
  if (!st.prepared()) return fail(last_error());
  if (!st.bind_int(1, now)) return fail(last_error());
  std::vector<ActiveTokenRow> rows;
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    auto id = st.column_text(0);
    auto user = st.column_text(1);
    auto caps = st.column_text(2);
    auto expires = st.column_int(3);
    auto issued = st.column_int(4);
    auto used = st.column_int(5);
    auto kind = st.column_text(6);
    if (!id || !user || !caps || !expires || !issued || !used || !kind) continue;
    rows.push_back(ActiveTokenRow{std::move(*id), std::move(*user), parse_capabilities(*caps), *expires, *issued,
                                  *used, std::move(*kind)});
  }
  return rows;
}

}  // namespace brain_core
