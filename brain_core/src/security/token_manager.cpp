#include "security/token_manager.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "core/random.hpp"
#include "core/text/text_codec.hpp"

namespace brain_core {

namespace {

// Distinct tokens whose last use may wait to be written; beyond this, uses of
// further tokens are not recorded until the next successful write.
constexpr size_t kMaxPendingUses = 65536;

std::atomic<uint64_t> g_next_manager_id{1};

// The last (manager, token, second) this thread noted. Last-use times have a
// resolution of one second, so noting the same token again within the same
// second changes nothing and skips the shared lock on the hot path.
struct ThreadLastNote {
  uint64_t manager_id = 0;
  int64_t second = 0;
  std::string token_id;
};
thread_local ThreadLastNote t_last_note;

constexpr uint64_t kMaxStoredTime = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// now + ttl, capped where the database's signed integers end.
uint64_t expiry_after(uint64_t now, uint64_t ttl) {
  if (now > kMaxStoredTime || ttl > kMaxStoredTime - now) return kMaxStoredTime;
  return now + ttl;
}

std::string fresh_token_id() {
  uint8_t raw[16];
  secure_random_fill(raw, sizeof raw);
  return base64_encode(ByteView(raw, sizeof raw), Base64Alphabet::kStandard, Base64Padding::kPadded);
}

class SteadyLastUseTimer final : public LastUseTimer {
 public:
  bool wait(std::stop_token stop, std::chrono::nanoseconds delay) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, stop, delay, [] { return false; });  // only the stop ends it early
    return !stop.stop_requested();
  }
};

}  // namespace

TokenManager::TokenManager(ByteView secret, TokenManagerOptions options)
    : secret_(secret.begin(), secret.end()),
      signing_key_(secret),
      options_(std::move(options)),
      instance_id_(g_next_manager_id.fetch_add(1)) {
  load_revocations();
  if (options_.last_use_write_delay.count() > 0) {
    writer_ = std::jthread([this](std::stop_token stop) { run_last_use_writer(std::move(stop)); });
  }
}

TokenManager::~TokenManager() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  (void)flush_last_used();
}

bool TokenManager::is_revoked(const std::string& token_id) const {
  std::shared_lock lock(revoked_mu_);
  return revoked_.contains(token_id);
}

uint64_t TokenManager::now_secs() const {
  const int64_t now = options_.clock->now_secs();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

void TokenManager::load_revocations() {
  // Every failure here is dropped: the manager starts with what it could read.
  {
    auto conn = TokenDbConnection::open(options_.auth_db_path, options_.busy_timeout_ms);
    if (conn.ok()) (void)conn->create_tables();
  }
  auto conn = TokenDbConnection::open(options_.auth_db_path, options_.busy_timeout_ms);
  if (!conn.ok()) return;
  const auto now = static_cast<int64_t>(std::min(now_secs(), kMaxStoredTime));
  (void)conn->load_revocations(now, [&](RevocationRow&& row) {
    std::string key = row.token_id;
    if (row.blob) {
      if (options_.sealer != nullptr) {
        // A blob sealed under another key (a changed passphrase or salt)
        // does not open: the row falls back to its token_id.
        auto plain = options_.sealer->open(*row.blob);
        if (plain.ok() && utf8_valid(as_chars(*plain))) key.assign(as_chars(*plain));
      } else if (utf8_valid(as_chars(*row.blob))) {
        key.assign(as_chars(*row.blob));
      }
    }
    revoked_.insert(std::move(key));
  });
}

SecurityToken TokenManager::issue_token(std::string user_id, std::vector<std::string> capabilities,
                                        uint64_t ttl_secs) const {
  SecurityToken token = make_token(std::move(user_id), std::move(capabilities), ttl_secs);
  record_issued(token);
  return token;
}

SecurityToken TokenManager::issue_refresh_token(std::string user_id, std::vector<std::string> capabilities,
                                                uint64_t ttl_secs) const {
  SecurityToken token = make_refresh_token(std::move(user_id), std::move(capabilities), ttl_secs);
  record_issued(token);
  return token;
}

SecurityToken TokenManager::make_token(std::string user_id, std::vector<std::string> capabilities,
                                       uint64_t ttl_secs) const {
  SecurityToken token;
  token.issued_at = now_secs();
  token.expiration = expiry_after(token.issued_at, ttl_secs);
  token.macaroon = token_macaroon(
      token_claims_json(user_id, capabilities, token.expiration, token.issued_at), signing_key_);
  token.id = fresh_token_id();
  token.user_id = std::move(user_id);
  token.capabilities = std::move(capabilities);
  return token;
}

SecurityToken TokenManager::make_refresh_token(std::string user_id, std::vector<std::string> capabilities,
                                               uint64_t ttl_secs) const {
  if (std::find(capabilities.begin(), capabilities.end(), "refresh") == capabilities.end()) {
    capabilities.emplace_back("refresh");
  }
  return make_token(std::move(user_id), std::move(capabilities), ttl_secs);
}

void TokenManager::record_issued(const SecurityToken& token) const {
  // The row is a record only: a failure leaves it missing or stale.
  auto conn = TokenDbConnection::open(options_.auth_db_path, options_.busy_timeout_ms);
  if (conn.ok()) {
    (void)conn->upsert_active(token.id, token.user_id, capabilities_json(token.capabilities),
                              static_cast<int64_t>(token.expiration), static_cast<int64_t>(token.issued_at),
                              token_kind(token.capabilities));
  }
}

Result<bool> TokenManager::check_token(const SecurityToken& token) const {
  const uint64_t now = now_secs();
  if (token.expiration < now) return false;
  if (is_revoked(token.id)) return false;
  auto macaroon = verify_macaroon(token);
  if (!macaroon.ok() || !*macaroon) return macaroon;
  record_use(token.id, static_cast<int64_t>(std::min(now, kMaxStoredTime)));
  return true;
}

Result<bool> TokenManager::verify_macaroon(const SecurityToken& token) const {
  auto macaroon = base64_decode(token.macaroon, Base64Alphabet::kStandard, Base64Padding::kPadded);
  if (!macaroon.ok()) return fail("Invalid base64");
  const Digest32 expected =
      signing_key_.mac(as_bytes(token_claims_json(token.user_id, token.capabilities, token.expiration,
                                                  token.issued_at)));
  return constant_time_equal(*macaroon, expected);
}

bool TokenManager::check_live(const SecurityToken& token) const {
  const uint64_t now = now_secs();
  if (token.expiration < now) return false;
  if (is_revoked(token.id)) return false;
  record_use(token.id, static_cast<int64_t>(std::min(now, kMaxStoredTime)));
  return true;
}

void TokenManager::record_use(const std::string& token_id, int64_t now) const {
  ThreadLastNote& last = t_last_note;
  if (last.manager_id == instance_id_ && last.second == now && last.token_id == token_id) return;
  last.manager_id = instance_id_;
  last.second = now;
  last.token_id = token_id;
  bool first;
  {
    std::lock_guard lock(pending_mu_);
    first = pending_.empty();
    auto it = pending_.find(token_id);
    if (it != pending_.end()) {
      it->second = std::max(it->second, now);
    } else if (pending_.size() < kMaxPendingUses) {
      pending_.emplace(token_id, now);
    }
  }
  if (first) pending_cv_.notify_one();
}

// Sleeps until a use is noted, waits the delay so that the uses of that
// stretch go out in one transaction, and writes them. A write that fails
// leaves them pending, so the next round retries a delay later.
void TokenManager::run_last_use_writer(std::stop_token stop) const {
  SteadyLastUseTimer steady;
  LastUseTimer& timer = options_.last_use_timer ? *options_.last_use_timer : steady;
  for (;;) {
    {
      std::unique_lock lock(pending_mu_);
      if (!pending_cv_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
    }
    if (!timer.wait(stop, options_.last_use_write_delay)) return;  // the destructor writes what is left
    timer.written(flush_last_used());
  }
}

Status TokenManager::flush_last_used() const {
  std::lock_guard flush_lock(flush_mu_);
  std::vector<std::pair<std::string, int64_t>> batch;
  {
    std::lock_guard lock(pending_mu_);
    batch.assign(pending_.begin(), pending_.end());
  }
  if (batch.empty()) return ok_status();
  auto conn = TokenDbConnection::open(options_.auth_db_path, options_.busy_timeout_ms);
  if (!conn.ok()) return fail(conn.error());
  if (auto s = conn->touch_last_used(batch); !s.ok()) return s;
  std::lock_guard lock(pending_mu_);
  for (const auto& [id, t] : batch) {
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second <= t) pending_.erase(it);
  }
  return ok_status();
}

Status TokenManager::revoke_token(std::string_view token_id) {
  // In force from here on, whatever the database steps below do.
  (void)revoke_in_memory(token_id);
  return record_revocation(token_id);
}

bool TokenManager::revoke_in_memory(std::string_view token_id) {
  std::unique_lock lock(revoked_mu_);
  return revoked_.emplace(token_id).second;
}

Status TokenManager::record_revocation(std::string_view token_id) {
  const uint64_t now = now_secs();
  auto conn = TokenDbConnection::open(options_.auth_db_path, options_.busy_timeout_ms);
  if (!conn.ok()) return fail(conn.error());
  // A blob that cannot be sealed is left out rather than written in plain:
  // the row's token_id column alone keeps the token refused after a restart.
  std::optional<Bytes> blob;
  bool sealing_failed = false;
  if (options_.sealer != nullptr) {
    auto sealed = options_.sealer->seal(as_bytes(token_id));
    if (sealed.ok()) {
      blob = std::move(*sealed);
    } else {
      sealing_failed = true;
    }
  } else {
    blob = to_bytes(token_id);
  }
  const auto expires_at = static_cast<int64_t>(expiry_after(now, kRevocationRetentionSecs));
  if (auto s = conn->insert_revocation(token_id, expires_at, blob); !s.ok()) return s;
  if (auto s = conn->delete_active(token_id); !s.ok()) return s;
  if (sealing_failed) return fail("auth encrypt failed");
  return ok_status();
}

Result<std::vector<ActiveTokenRow>> TokenManager::list_tokens() const {
  // Pending last-use times go first so the listing's order is exact; a
  // failure to write them does not stop the listing.
  (void)flush_last_used();
  auto conn = TokenDbConnection::open(options_.auth_db_path, options_.busy_timeout_ms);
  if (!conn.ok()) return fail(conn.error());
  return conn->list_active(static_cast<int64_t>(std::min(now_secs(), kMaxStoredTime)));
}

}  // namespace brain_core
