// Tests of the token manager and its database: issue, check, refresh,
// revoke across restarts, listing, the last-use writer, sealed revocation
// entries, and a token database that is missing, locked or damaged.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/random.hpp"
#include "core/text/text_codec.hpp"
#include "security/revocation_sealer.hpp"
#include "security/token.hpp"
#include "security/token_manager.hpp"
#include "test_support.hpp"

using namespace brain_core;

namespace {

const std::string kManagerSecret = "0123456789abcdef0123456789abcdef";
constexpr int64_t kManagerStart = 1'700'000'000;

// The token database's real sealer over a key derived from `passphrase` and a fixed salt.
std::shared_ptr<const RevocationSealer> TestSealer(std::string_view passphrase) {
  InstallationSalt salt{};
  salt.fill(7);
  return make_revocation_sealer(derive_data_key(passphrase, salt));
}

// Runs SQL on the token database through a connection of its own.
void sql(const std::filesystem::path& db_path, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

int64_t count_rows(const std::filesystem::path& db_path, const std::string& query) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

class TokenManagerTest : public ::testing::Test {
 protected:
  TokenManagerTest() : clock_(std::make_shared<ManualClock>(kManagerStart * kMicrosPerSec)) {}

  TokenManagerOptions options(std::shared_ptr<const RevocationSealer> sealer = nullptr) const {
    TokenManagerOptions o;
    o.auth_db_path = db_path();
    o.sealer = std::move(sealer);
    o.clock = clock_;
    o.busy_timeout_ms = 100;
    return o;
  }
  std::unique_ptr<TokenManager> manager(std::shared_ptr<const RevocationSealer> sealer = nullptr) const {
    return std::make_unique<TokenManager>(as_bytes(kManagerSecret), options(std::move(sealer)));
  }
  std::filesystem::path db_path() const { return dir_.path() / "auth_tokens.db"; }

  // The full road of a request: the bearer text validated, then checked.
  static bool verifies(const TokenManager& m, const SecurityToken& t) {
    auto decoded = validate_bearer(encode_bearer(t, m.signing_key()), m.signing_key());
    if (!decoded.ok()) return false;
    auto ok = m.check_token(*decoded);
    return ok.ok() && *ok;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace

TEST_F(TokenManagerTest, IssueThenVerifyRoundTrips) {
  auto m = manager();
  SecurityToken t = m->issue_token("alice", {"read", "write"}, 900);
  EXPECT_EQ(t.user_id, "alice");
  EXPECT_EQ(t.capabilities, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(t.issued_at, static_cast<uint64_t>(kManagerStart));
  EXPECT_EQ(t.expiration, static_cast<uint64_t>(kManagerStart + 900));
  ASSERT_EQ(t.id.size(), 24u);
  EXPECT_TRUE(t.id.ends_with("=="));
  EXPECT_EQ(base64_decode(t.id)->size(), 16u);
  EXPECT_EQ(t.macaroon,
            token_macaroon(token_claims_json("alice", t.capabilities, t.expiration, t.issued_at), as_bytes(kManagerSecret)));
  EXPECT_TRUE(verifies(*m, t));

  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(m->issue_token("u", {}, 1).id);
  EXPECT_EQ(ids.size(), 50u);
}

TEST_F(TokenManagerTest, ExpiryIsInclusiveOfTheLastSecond) {
  auto m = manager();
  SecurityToken t = m->issue_token("alice", {"read"}, 10);
  clock_->advance_secs(10);
  EXPECT_TRUE(*m->check_token(t));  // expiration == now
  clock_->advance_secs(1);
  EXPECT_FALSE(*m->check_token(t));  // expiration == now - 1

  // A time to live of 0 holds during its own second, but is never listed.
  SecurityToken zero = m->issue_token("bob", {"read"}, 0);
  EXPECT_TRUE(*m->check_token(zero));
  auto rows = m->list_tokens();
  ASSERT_TRUE(rows.ok()) << rows.error();
  for (const auto& r : *rows) EXPECT_NE(r.token_id, zero.id);
}

TEST_F(TokenManagerTest, MacaroonChecks) {
  auto m = manager();
  SecurityToken t = m->issue_token("alice", {"read"}, 100);

  SecurityToken unpadded = t;
  unpadded.macaroon.resize(unpadded.macaroon.size() - 1);  // "=" padding lost
  auto r = m->check_token(unpadded);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid base64");

  struct Case {
    const char* name;
    SecurityToken token;
  };
  std::vector<Case> cases;
  cases.push_back({"other user", t});
  cases.back().token.user_id = "mallory";
  cases.push_back({"added capability", t});
  cases.back().token.capabilities.push_back("admin");
  cases.push_back({"longer life", t});
  cases.back().token.expiration += 1;
  cases.push_back({"wrong mac", t});
  cases.back().token.macaroon = base64_encode(Bytes(32, 7));
  cases.push_back({"short mac", t});
  cases.back().token.macaroon = base64_encode(Bytes(31, 7));
  cases.push_back({"empty mac", t});
  cases.back().token.macaroon = "";
  for (const auto& c : cases) {
    auto res = m->check_token(c.token);
    ASSERT_TRUE(res.ok()) << c.name;
    EXPECT_FALSE(*res) << c.name;
  }
  // The id is not covered by the macaroon (the envelope signature covers it).
  SecurityToken other_id = t;
  other_id.id = "x";
  EXPECT_TRUE(*m->check_token(other_id));
}

TEST_F(TokenManagerTest, RefreshTokensCarryRefreshOnce) {
  auto m = manager();
  SecurityToken a = m->issue_refresh_token("alice", {"read"}, 100);
  EXPECT_EQ(a.capabilities, (std::vector<std::string>{"read", "refresh"}));
  SecurityToken b = m->issue_refresh_token("alice", {"refresh", "read"}, 100);
  EXPECT_EQ(b.capabilities, (std::vector<std::string>{"refresh", "read"}));
  SecurityToken c = m->issue_refresh_token("alice", {"Refresh"}, 100);
  EXPECT_EQ(c.capabilities, (std::vector<std::string>{"Refresh", "refresh"}));
  auto rows = m->list_tokens();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& r : *rows) EXPECT_EQ(r.token_kind, "refresh");
  SecurityToken d = m->issue_token("alice", {"Refresh"}, 100);
  EXPECT_EQ(count_rows(db_path(), "SELECT count(*) FROM active_tokens WHERE token_kind = 'access' AND token_id = '" +
                                      d.id + "'"),
            1);
}

// A made token is good at once but has no row until it is recorded, so a
// caller may still decide not to hand it out.
TEST_F(TokenManagerTest, AMadeTokenHasNoRowUntilItIsRecorded) {
  auto m = manager();
  const SecurityToken access = m->make_token("alice", {"read"}, 100);
  const SecurityToken refresh = m->make_refresh_token("alice", {"read"}, 100);
  EXPECT_EQ(refresh.capabilities, (std::vector<std::string>{"read", "refresh"}));
  EXPECT_TRUE(*m->check_token(access));
  EXPECT_EQ(count_rows(db_path(), "SELECT count(*) FROM active_tokens"), 0);
  m->record_issued(access);
  m->record_issued(refresh);
  auto rows = m->list_tokens();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
}

TEST_F(TokenManagerTest, RevocationIsImmediateAndSurvivesARestartFor30Days) {
  SecurityToken t, kept;
  {
    auto m = manager();
    t = m->issue_token("alice", {"read"}, 100 * 86400);
    kept = m->issue_token("bob", {"read"}, 100 * 86400);
    ASSERT_TRUE(verifies(*m, t));
    ASSERT_TRUE(m->revoke_token(t.id).ok());
    EXPECT_FALSE(verifies(*m, t));
    EXPECT_TRUE(verifies(*m, kept));
  }
  EXPECT_EQ(count_rows(db_path(), "SELECT count(*) FROM active_tokens WHERE token_id = '" + t.id + "'"), 0);
  EXPECT_EQ(count_rows(db_path(), "SELECT expires_at FROM revocation_list"), kManagerStart + 2592000);
  EXPECT_EQ(count_rows(db_path(), "SELECT length(blob) FROM revocation_list"), 24);

  clock_->advance_secs(2592000 - 1);
  {
    auto m = manager();
    EXPECT_TRUE(m->is_revoked(t.id));
    EXPECT_FALSE(verifies(*m, t));
    EXPECT_TRUE(verifies(*m, kept));
  }
  clock_->advance_secs(1);  // the revocation row has now expired
  {
    auto m = manager();
    EXPECT_FALSE(m->is_revoked(t.id));
    EXPECT_TRUE(verifies(*m, t));
  }
  // The row itself is never pruned.
  EXPECT_EQ(count_rows(db_path(), "SELECT count(*) FROM revocation_list"), 1);
}

TEST_F(TokenManagerTest, OfConcurrentInMemoryRevocationsOfOneIdExactlyOneWins) {
  auto m = manager();
  SecurityToken t = m->issue_token("alice", {"read", "refresh"}, 900);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += m->revoke_in_memory(t.id) ? 1 : 0; });
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(m->check_live(t));
  // Refused in memory before any row is written; the record follows.
  EXPECT_EQ(count_rows(db_path(), "SELECT COUNT(*) FROM revocation_list"), 0);
  ASSERT_TRUE(m->record_revocation(t.id));
  EXPECT_EQ(count_rows(db_path(), "SELECT COUNT(*) FROM revocation_list"), 1);
  EXPECT_FALSE(*manager()->check_token(t));
}

TEST_F(TokenManagerTest, CheckSplitsIntoMacaroonAndLiveness) {
  auto m = manager();
  SecurityToken t = m->issue_token("alice", {"read"}, 10);
  EXPECT_TRUE(*m->verify_macaroon(t));
  EXPECT_TRUE(m->check_live(t));
  clock_->advance_secs(11);
  EXPECT_TRUE(*m->verify_macaroon(t)) << "the macaroon's verdict does not depend on time";
  EXPECT_FALSE(m->check_live(t));
  SecurityToken forged = t;
  forged.user_id = "mallory";
  EXPECT_FALSE(*m->verify_macaroon(forged));
  forged.macaroon.pop_back();
  EXPECT_FALSE(m->verify_macaroon(forged).ok());
}

TEST_F(TokenManagerTest, ListingOrderFilterAndUnreadableRows) {
  auto m = manager();
  SecurityToken a = m->issue_token("a", {"read", "admin"}, 1000);
  clock_->advance_secs(1);
  SecurityToken b = m->issue_token("b", {"read"}, 1000);
  clock_->advance_secs(1);
  SecurityToken c = m->issue_token("c", {"read"}, 1000);
  clock_->advance_secs(5);
  ASSERT_TRUE(*m->check_token(a));  // a is now the most recently used

  auto rows = m->list_tokens();
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (ActiveTokenRow{a.id, "a", {"read", "admin"}, kManagerStart + 1000, kManagerStart, kManagerStart + 7, "access"}));
  EXPECT_EQ((*rows)[1].token_id, c.id);  // same last_used as issued_at: newest issue first
  EXPECT_EQ((*rows)[2].token_id, b.id);

  sql(db_path(), "UPDATE active_tokens SET capabilities = 'not json' WHERE token_id = '" + b.id + "'");
  sql(db_path(), "UPDATE active_tokens SET capabilities = '[\"x\",1]' WHERE token_id = '" + c.id + "'");
  sql(db_path(), "INSERT INTO active_tokens VALUES ('blob-user', x'ff', '[]', " + std::to_string(kManagerStart + 500) +
                     ", 1, 1, 'access')");
  sql(db_path(), "INSERT INTO active_tokens VALUES ('expired', 'e', '[]', " + std::to_string(kManagerStart + 7) +
                     ", 1, 1, 'access')");
  rows = m->list_tokens();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);  // the blob user_id row and the expired row are left out
  EXPECT_EQ((*rows)[1].token_id, c.id);
  EXPECT_TRUE((*rows)[1].capabilities.empty());
  EXPECT_TRUE((*rows)[2].capabilities.empty());
}

TEST_F(TokenManagerTest, HugeTimeToLiveIsCappedSoTheRowStaysListed) {
  auto m = manager();
  SecurityToken t = m->issue_token("a", {"read"}, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(t.expiration, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  EXPECT_TRUE(verifies(*m, t));
  auto rows = m->list_tokens();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].expires_at, std::numeric_limits<int64_t>::max());
}

// Holds the last-use writer at its wait until the test lets it go, and
// reports each of its writes. Waits give up after 30 s so a fault fails the
// test instead of hanging it.
class GatedLastUseTimer final : public LastUseTimer {
 public:
  bool wait(std::stop_token stop, std::chrono::nanoseconds delay) override {
    std::unique_lock lock(mu_);
    delays_.push_back(delay);
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return releases_ > 0; });
    if (stop.stop_requested()) return false;
    --releases_;
    return true;
  }
  void written(const Status& outcome) override {
    std::lock_guard lock(mu_);
    outcomes_.push_back(outcome.ok() ? "ok" : outcome.error());
    cv_.notify_all();
  }

  // The delays the writer has waited (or is waiting) so far, once there are `n`.
  std::vector<std::chrono::nanoseconds> await_waits(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return delays_.size() >= n; });
    return delays_;
  }
  std::vector<std::string> await_writes(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return outcomes_.size() >= n; });
    return outcomes_;
  }
  void release() {
    std::lock_guard lock(mu_);
    ++releases_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::nanoseconds> delays_;
  std::vector<std::string> outcomes_;
  int releases_ = 0;
};

// A check writes nothing itself; the writer writes the use on its own within
// a minute (no later check needed), gathering the uses of that minute into
// one write, a listing writes it first when the writer has not yet, and the
// manager's end writes what is left.
TEST_F(TokenManagerTest, LastUseIsWrittenBehindWithinAMinuteAndBeforeAListing) {
  auto timer = std::make_shared<GatedLastUseTimer>();
  TokenManagerOptions o = options();
  o.last_use_timer = timer;
  auto m = std::make_unique<TokenManager>(as_bytes(kManagerSecret), o);
  SecurityToken t = m->issue_token("a", {"read"}, 1000);
  SecurityToken other = m->issue_token("b", {"read"}, 1000);
  auto last_used = [&](const SecurityToken& tok) {
    return count_rows(db_path(), "SELECT last_used FROM active_tokens WHERE token_id = '" + tok.id + "'");
  };

  clock_->advance_secs(3);
  ASSERT_TRUE(*m->check_token(t));
  auto delays = timer->await_waits(1);
  ASSERT_EQ(delays.size(), 1u) << "the writer never started on its own";
  // A token used every second would otherwise cost a transaction a second.
  EXPECT_GE(delays[0], std::chrono::seconds(60));
  EXPECT_LE(delays[0], std::chrono::seconds(60));
  EXPECT_EQ(last_used(t), kManagerStart);  // nothing written on the request path
  clock_->advance_secs(1);
  ASSERT_TRUE(*m->check_token(t));  // joins the same write
  ASSERT_TRUE(*m->check_token(other));
  timer->release();
  EXPECT_EQ(timer->await_writes(1), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(last_used(t), kManagerStart + 4);
  EXPECT_EQ(last_used(other), kManagerStart + 4);

  // A listing does not wait for the writer: it writes the pending use first.
  clock_->advance_secs(2);
  ASSERT_TRUE(*m->check_token(other));
  ASSERT_EQ(timer->await_waits(2).size(), 2u);
  auto rows = m->list_tokens();
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].token_id, other.id);
  EXPECT_EQ((*rows)[0].last_used, kManagerStart + 6);
  timer->release();
  EXPECT_EQ(timer->await_writes(2).size(), 2u);

  // A use still waiting when the manager goes away reaches the file.
  clock_->set_micros((kManagerStart + 50) * kMicrosPerSec);
  ASSERT_TRUE(*m->check_token(t));
  ASSERT_EQ(timer->await_waits(3).size(), 3u);
  m.reset();
  EXPECT_EQ(last_used(t), kManagerStart + 50);
}

// A write that fails keeps the uses and the writer tries again a delay later.
TEST_F(TokenManagerTest, FailedLastUseWriteIsRetried) {
  auto timer = std::make_shared<GatedLastUseTimer>();
  TokenManagerOptions o = options();
  o.last_use_timer = timer;
  TokenManager m(as_bytes(kManagerSecret), o);
  SecurityToken t = m.issue_token("a", {"read"}, 1000);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  clock_->advance_secs(3);
  ASSERT_TRUE(*m.check_token(t));
  timer->release();
  EXPECT_EQ(timer->await_writes(1), (std::vector<std::string>{"database is locked"}));
  ASSERT_EQ(timer->await_waits(2).size(), 2u);  // waiting to retry without any further use
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  timer->release();
  EXPECT_EQ(timer->await_writes(2).back(), "ok");
  EXPECT_EQ(count_rows(db_path(), "SELECT last_used FROM active_tokens"), kManagerStart + 3);
}

TEST_F(TokenManagerTest, EachManagerRecordsItsOwnUses) {
  // Two managers on one thread, the same token in the same second: each
  // records the use in its own database.
  auto a = manager();
  SecurityToken t = a->issue_token("a", {"read"}, 1000);
  TokenManagerOptions o = options();
  o.auth_db_path = dir_.path() / "other.db";
  TokenManager b(as_bytes(kManagerSecret), o);
  sql(o.auth_db_path, "INSERT INTO active_tokens VALUES ('" + t.id + "', 'a', '[]', " +
                          std::to_string(kManagerStart + 1000) + ", " + std::to_string(kManagerStart) + ", " +
                          std::to_string(kManagerStart) + ", 'access')");
  clock_->advance_secs(5);
  ASSERT_TRUE(*a->check_token(t));
  ASSERT_TRUE(*b.check_token(t));
  ASSERT_TRUE(*a->check_token(t));
  ASSERT_TRUE(a->flush_last_used().ok());
  ASSERT_TRUE(b.flush_last_used().ok());
  const std::string q = "SELECT last_used FROM active_tokens WHERE token_id = '" + t.id + "'";
  EXPECT_EQ(count_rows(db_path(), q), kManagerStart + 5);
  EXPECT_EQ(count_rows(o.auth_db_path, q), kManagerStart + 5);
}

TEST_F(TokenManagerTest, ConcurrentChecksUnderSharedAccess) {
  auto m = manager();
  std::vector<SecurityToken> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(m->issue_token("u" + std::to_string(i), {"read"}, 1000));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < 300; ++i) {
        if (th == 0 && i % 50 == 0) clock_->advance_micros(600'000);
        auto r = m->check_token(tokens[(th + i) % tokens.size()]);
        if (!r.ok() || !*r) ++refused;
      }
    });
  }
  // Revocations of other tokens meanwhile, without an outer lock: the set
  // they grow is the one every check reads.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) (void)m->revoke_token("other-" + std::to_string(i));
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(m->is_revoked("other-19"));
  auto rows = m->list_tokens();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), tokens.size());
  for (const auto& r : *rows) EXPECT_GT(r.last_used, r.issued_at);
}

TEST_F(TokenManagerTest, SealedRevocationEntries) {
  auto sealer = TestSealer("db passphrase");
  SecurityToken t;
  {
    auto m = manager(sealer);
    EXPECT_TRUE(m->encrypts_revocations());
    t = m->issue_token("alice", {"read"}, 1000);
    ASSERT_TRUE(m->revoke_token(t.id).ok());
  }
  EXPECT_EQ(count_rows(db_path(), "SELECT length(blob) FROM revocation_list"), 12 + 24 + 16);
  EXPECT_EQ(count_rows(db_path(), "SELECT count(*) FROM revocation_list WHERE instr(blob, CAST(token_id AS BLOB)) > 0"),
            0);
  {
    auto m = manager(sealer);
    EXPECT_FALSE(verifies(*m, t));
  }
  // The blob, not the token_id column, names the revoked token when it opens.
  sql(db_path(), "UPDATE revocation_list SET token_id = 'decoy'");
  {
    auto m = manager(sealer);
    EXPECT_TRUE(m->is_revoked(t.id));
    EXPECT_FALSE(m->is_revoked("decoy"));
  }
  // Under another key (a new passphrase or salt) the blob no longer opens:
  // the row falls back to its token_id column.
  {
    auto m = manager(TestSealer("another passphrase"));
    EXPECT_TRUE(m->is_revoked("decoy"));
    EXPECT_FALSE(m->is_revoked(t.id));
  }
  // Without sealing, a blob that is not UTF-8 falls back to the token_id too.
  {
    auto m = manager();
    EXPECT_TRUE(m->is_revoked("decoy"));
  }
  // Short and NULL blobs.
  sql(db_path(), "INSERT INTO revocation_list VALUES ('short', " + std::to_string(kManagerStart + 100) + ", x'0102')");
  sql(db_path(), "INSERT INTO revocation_list VALUES ('nullblob', " + std::to_string(kManagerStart + 100) + ", NULL)");
  sql(db_path(), "INSERT INTO revocation_list VALUES ('textblob', " + std::to_string(kManagerStart + 100) + ", 'other')");
  sql(db_path(), "INSERT INTO revocation_list VALUES ('badtime', 'soon', NULL)");
  {
    auto m = manager(sealer);
    EXPECT_TRUE(m->is_revoked("short"));
    EXPECT_TRUE(m->is_revoked("nullblob"));
    EXPECT_TRUE(m->is_revoked("textblob"));
    EXPECT_FALSE(m->is_revoked("other"));
    EXPECT_FALSE(m->is_revoked("badtime"));
  }
}

TEST_F(TokenManagerTest, PlainBlobNamesTheRevokedToken) {
  sql(db_path(), "CREATE TABLE revocation_list (token_id TEXT PRIMARY KEY, expires_at INTEGER, blob BLOB)");
  sql(db_path(), "INSERT INTO revocation_list VALUES ('col', " + std::to_string(kManagerStart + 100) + ", CAST('fromblob' AS BLOB))");
  sql(db_path(), "INSERT INTO revocation_list VALUES ('old', " + std::to_string(kManagerStart) + ", NULL)");
  auto m = manager();
  EXPECT_TRUE(m->is_revoked("fromblob"));
  EXPECT_FALSE(m->is_revoked("col"));
  EXPECT_FALSE(m->is_revoked("old"));  // expires_at must lie strictly ahead
}

// A blob that cannot be sealed never costs the revocation its row: the plain
// token_id column keeps the token refused after a restart, whether the key is
// still missing then or has come back.
TEST_F(TokenManagerTest, UnsealableRevocationIsStillRecorded) {
  BrainConfig config = default_config_in(dir_.path());
  config.auth_db_key = "db passphrase";
  config.salt_path = dir_.path() / "salt-folder" / "velmorinth.salt";  // the folder is missing: no salt
  auto with_config = [&] {
    TokenManagerOptions o = options(revocation_sealer_from_config(config));
    return std::make_unique<TokenManager>(as_bytes(kManagerSecret), o);
  };
  SecurityToken t, kept;
  {
    auto m = with_config();
    t = m->issue_token("alice", {"read"}, 100 * 86400);
    kept = m->issue_token("bob", {"read"}, 100 * 86400);
    Status s = m->revoke_token(t.id);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "auth encrypt failed");
    EXPECT_FALSE(verifies(*m, t));
  }
  EXPECT_EQ(count_rows(db_path(), "SELECT count(*) FROM revocation_list WHERE blob IS NULL AND token_id = '" + t.id +
                                      "'"),
            1);
  EXPECT_EQ(count_rows(db_path(), "SELECT count(*) FROM active_tokens WHERE token_id = '" + t.id + "'"), 0);

  struct Restart {
    const char* name;
    std::function<void()> before;
  };
  const std::vector<Restart> restarts = {
      {"salt still missing", [] {}},
      {"salt back", [&] { std::filesystem::create_directories(config.salt_path.parent_path()); }},
  };
  for (const auto& r : restarts) {
    r.before();
    auto m = with_config();
    EXPECT_EQ(m->encrypts_revocations(), true) << r.name;
    EXPECT_FALSE(verifies(*m, t)) << r.name;
    EXPECT_TRUE(verifies(*m, kept)) << r.name;
  }
}

// A token database that cannot be used never stops verification: issue and
// check work from memory, revocation holds in memory and reports the
// database's error, listing reports it.
TEST_F(TokenManagerTest, MissingLockedOrDamagedDatabaseNeverStopsVerification) {
  struct Scenario {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::filesystem::path path;
    const char* error;  // of revoke and list
  };
  const auto missing_dir = dir_.path() / "no" / "such" / "folder" / "auth_tokens.db";
  const auto garbage = dir_.path() / "garbage.db";
  const auto folder = dir_.path() / "a_folder.db";
  std::vector<Scenario> scenarios = {
      {"missing folder", [](const auto&) {}, missing_dir, "unable to open database file"},
      {"garbage bytes",
       [](const auto& p) {
         std::ofstream f(p, std::ios::binary);
         std::string junk(8192, '\0');
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
         f << junk;
       },
       garbage, "file is not a database"},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, folder,
       "unable to open database file"},
  };
  for (auto& sc : scenarios) {
    sc.prepare(sc.path);
    TokenManagerOptions o = options();
    o.auth_db_path = sc.path;
    TokenManager m(as_bytes(kManagerSecret), o);
    SecurityToken t = m.issue_token("alice", {"read"}, 100);
    SecurityToken r = m.issue_refresh_token("alice", {"read"}, 100);
    clock_->advance_secs(2);  // let a last-use write be due, and fail
    EXPECT_TRUE(verifies(m, t)) << sc.name;
    EXPECT_TRUE(verifies(m, r)) << sc.name;
    Status s = m.revoke_token(t.id);
    ASSERT_FALSE(s.ok()) << sc.name;
    EXPECT_EQ(s.error(), sc.error) << sc.name;
    EXPECT_FALSE(verifies(m, t)) << sc.name;
    EXPECT_TRUE(verifies(m, r)) << sc.name;
    auto rows = m.list_tokens();
    ASSERT_FALSE(rows.ok()) << sc.name;
    EXPECT_EQ(rows.error(), sc.error) << sc.name;
  }
}

TEST_F(TokenManagerTest, LockedDatabaseNeverStopsVerification) {
  SecurityToken revoked_before, t;
  {
    auto m = manager();
    revoked_before = m->issue_token("old", {"read"}, 1000);
    ASSERT_TRUE(m->revoke_token(revoked_before.id).ok());
  }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    auto m = manager();  // cannot read the revocations: starts without them
    t = m->issue_token("alice", {"read"}, 1000);
    clock_->advance_secs(2);
    EXPECT_TRUE(verifies(*m, t));
    Status s = m->revoke_token(t.id);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "database is locked");
    EXPECT_FALSE(verifies(*m, t));
    auto rows = m->list_tokens();
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error(), "database is locked");
  }
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  auto m = manager();  // the lock is gone: the earlier revocation is back in force
  EXPECT_FALSE(verifies(*m, revoked_before));
}

TEST_F(TokenManagerTest, ReadOnlyDatabaseStillRevokesInMemory) {
  SecurityToken t;
  {
    auto m = manager();
    t = m->issue_token("alice", {"read"}, 1000);
  }
  // URI file names are allowed: this one opens the same file read-only.
  TokenManagerOptions o = options();
  o.auth_db_path = "file:" + db_path().string() + "?mode=ro";
  TokenManager m(as_bytes(kManagerSecret), o);
  ASSERT_TRUE(verifies(m, t));
  Status s = m.revoke_token(t.id);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "attempt to write a readonly database");
  EXPECT_FALSE(verifies(m, t));
  auto rows = m.list_tokens();
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows->size(), 1u);
}

// Every revocation acknowledged before the process is killed is found again.
TEST_F(TokenManagerTest, AcknowledgedRevocationsSurviveSigkill) {
  {
    auto m = manager();  // create the tables before forking
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    TokenManagerOptions o = options();
    o.clock = std::make_shared<ManualClock>(kManagerStart * kMicrosPerSec);
    TokenManager m(as_bytes(kManagerSecret), o);
    for (int i = 0; i < 100000; ++i) {
      std::string id = "tok-" + std::to_string(i);
      if (!m.revoke_token(id).ok()) ::_exit(3);
      id.push_back('\n');
      if (::write(fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string acked, buf(256, '\0');
  int lines = 0;
  while (lines < 40) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    acked.append(buf.data(), static_cast<size_t>(n));
    lines = static_cast<int>(std::count(acked.begin(), acked.end(), '\n'));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ssize_t n;
  while ((n = ::read(fds[0], buf.data(), buf.size())) > 0) acked.append(buf.data(), static_cast<size_t>(n));
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended before the kill";

  auto m = manager();
  size_t start = 0, count = 0;
  for (size_t nl; (nl = acked.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    EXPECT_TRUE(m->is_revoked(acked.substr(start, nl - start))) << acked.substr(start, nl - start);
  }
  EXPECT_GE(count, 40u);
}

TEST_F(TokenManagerTest, TablesAreCreatedWithTheirStatements) {
  auto m = manager();
  EXPECT_EQ(count_rows(db_path(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND sql = "
                                  "'CREATE TABLE revocation_list (token_id TEXT PRIMARY KEY, expires_at INTEGER, "
                                  "blob BLOB)'"),
            1);
  EXPECT_EQ(count_rows(db_path(), "SELECT count(*) FROM sqlite_master WHERE name = 'active_tokens' AND sql = "
                                  "'CREATE TABLE active_tokens (\n                token_id TEXT PRIMARY KEY,\n"
                                  "                user_id TEXT NOT NULL,\n                capabilities TEXT NOT NULL,\n"
                                  "                expires_at INTEGER NOT NULL,\n                issued_at INTEGER NOT "
                                  "NULL,\n                last_used INTEGER NOT NULL,\n                token_kind TEXT "
                                  "NOT NULL\n            )'"),
            1);
}

TEST_F(TokenManagerTest, SealerFollowsTheConfiguredKey) {
  BrainConfig config = default_config_in(dir_.path());
  config.salt_path = dir_.path() / "velmorinth.salt";
  config.auth_db_path = db_path().string();
  EXPECT_EQ(revocation_sealer_from_config(config), nullptr);
  EXPECT_FALSE(std::filesystem::exists(config.salt_path)) << "no key, no salt file";

  config.auth_db_key = "";  // an empty text counts as set
  auto opts = token_manager_options(config);
  ASSERT_NE(opts.sealer, nullptr);
  auto sealed = opts.sealer->seal(as_bytes("token-id"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 8u + 28u);
  // A second start derives the same key from the same salt file.
  auto again = revocation_sealer_from_config(config);
  auto opened = again->open(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(as_chars(*opened), "token-id");
  EXPECT_EQ(again->open(as_bytes("short")).error(), "invalid auth ciphertext");

  // A salt that cannot be made: every seal is refused, nothing is written in plain.
  config.salt_path = dir_.path() / "missing-folder" / "velmorinth.salt";
  auto refusing = revocation_sealer_from_config(config);
  ASSERT_NE(refusing, nullptr);
  EXPECT_EQ(refusing->seal(as_bytes("x")).error(), "auth encrypt failed");
}
