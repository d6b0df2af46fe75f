// Idempotency database (a SQLite file of its own, `idempotency_db_path`):
//
//   idempotency (ikey TEXT PRIMARY KEY, memory_id TEXT, expires_at INTEGER)
//   index idx_idempotency_expires ON idempotency(expires_at)
//
// One row per key: the key exactly as the caller gave it, the memory id as
// hyphenated lower-case UUID text and the Unix seconds at which the row
// expires (record time plus the time to live). A row is live while
// expires_at > now. Writers and the start-up rebuild create the table and
// index when missing; lookups do not. Expired rows are deleted by the
// lookups that meet them and by the hourly purge task.
//
// Bloom file (`idempotency_bloom_path`): exactly the filter's 32768 bytes in
// order, no header, no version, no checksum. A file of any other length is
// ignored and rewritten. Because nothing is decided by the filter alone, a
// file of the right length with wrong bits costs at most a database probe.
#include "mas/state/idempotency.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/sip_hash.hpp"
#include "core/sqlite.hpp"

namespace brain_core {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS idempotency (\n"
    "    ikey TEXT PRIMARY KEY,\n"
    "    memory_id TEXT,\n"
    "    expires_at INTEGER\n"
    ")";
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS idx_idempotency_expires ON idempotency(expires_at)";
constexpr const char* kSelectOne = "SELECT memory_id, expires_at FROM idempotency WHERE ikey = ?1";
constexpr const char* kDeleteOne = "DELETE FROM idempotency WHERE ikey = ?1";
constexpr const char* kUpsert = "INSERT OR REPLACE INTO idempotency (ikey, memory_id, expires_at) VALUES (?1, ?2, ?3)";
constexpr const char* kSelectLive = "SELECT ikey, expires_at FROM idempotency WHERE expires_at > ?1";

std::shared_ptr<spdlog::logger> mas_log() { return module_logger("brain_core::mas"); }

void warn(std::string_view what, const SqliteError& e) {
  mas_log()->warn("idempotency database: {}: {}", what, e.display());
}

// Hands each row to `row`; a failure while stepping is logged and ends the walk.
void each_row(SqliteStatement& st, std::string_view what, const std::function<void()>& row) {
  for (;;) {
    auto more = st.step();
    if (!more.ok()) {
      warn(what, more.error());
      return;
    }
    if (!*more) return;
    row();
  }
}

// A database that has never recorded a key has no table: that is a miss, not a fault.
bool is_missing_table(const SqliteError& e) { return e.message.rfind("no such table", 0) == 0; }

void create_schema(const SqliteDb& db) {
  (void)db.exec(kCreateTable);
  (void)db.exec(kCreateIndex);
}

void delete_key(const SqliteDb& db, std::string_view key) {
  auto st = SqliteStatement::prepare(db, kDeleteOne);
  if (!st.ok()) return;
  st->bind_text(1, key);
  (void)st->run();
}

// The id a row names, when it parses.
std::optional<MemoryId> row_memory_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto id = MemoryId::parse(*text);
  if (!id.ok()) return std::nullopt;
  return *id;
}

// Whether `key` has a live row naming another user's memory (`select` is kSelectOne).
bool held_by_other_user(SqliteStatement& select, std::string_view key, const MemoryId& id, int64_t now,
                        const ForeignMemoryCheck& foreign) {
  select.bind_text(1, key);
  auto row = select.step();
  bool held = false;
  if (row.ok() && *row && select.column_int(1).value_or(0) > now) {
    auto holder = row_memory_id(select.column_text(0));
    held = holder && *holder != id && foreign(*holder);
  }
  select.reset();
  return held;
}

std::optional<SqliteDb> open_db(const IdempotencyOptions& options) {
  auto db = SqliteDb::open(options.db_path, options.busy_timeout_ms);
  if (!db.ok()) {
    warn("open", db.error());
    return std::nullopt;
  }
  return std::move(db).value();
}

// A row to write: key, memory id, expiry.
struct KeyRow {
  std::string key;
  MemoryId id;
  int64_t expires_at = 0;
};

// Whether row `i`'s key may not be taken from the memory `holder` names.
using RowForeignCheck = std::function<bool(size_t i, const MemoryId& holder)>;

// The rows, in one transaction; true once committed. IMMEDIATE: the
// transaction reads rows before it writes, and a read lock that must later
// turn into a write lock can fail without waiting.
bool write_rows(const SqliteDb& db, int64_t now, const std::vector<KeyRow>& rows, const RowForeignCheck& foreign) {
  create_schema(db);
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r.ok()) {
    warn("record", r.error());
    return false;
  }
  {  // statements are finished before the transaction ends
    auto select = SqliteStatement::prepare(db, kSelectOne);
    auto upsert = SqliteStatement::prepare(db, kUpsert);
    if (!upsert.ok()) warn("record", upsert.error());
    for (size_t i = 0; upsert.ok() && i < rows.size(); ++i) {
      const KeyRow& row = rows[i];
      if (foreign && select.ok() &&
          held_by_other_user(*select, row.key, row.id, now, [&](const MemoryId& h) { return foreign(i, h); })) {
        continue;
      }
      upsert->bind_text(1, row.key);
      upsert->bind_text(2, row.id.to_string());
      upsert->bind_int(3, row.expires_at);
      if (auto r = upsert->run(); !r.ok()) warn("record", r.error());
      upsert->reset();
    }
  }
  if (auto r = db.exec("COMMIT"); !r.ok()) {
    warn("record", r.error());
    (void)db.exec("ROLLBACK");
    return false;
  }
  return true;
}

// Position `i` of a key.
uint64_t bloom_position(std::string_view key, uint8_t i) {
  SipHasher13 h;
  h.update_byte(i);
  h.update_text(key);
  return h.finish() & kBloomMask;
}

}  // namespace

std::array<uint64_t, kBloomHashCount> bloom_positions(std::string_view key) {
  std::array<uint64_t, kBloomHashCount> out{};
  for (uint8_t i = 0; i < kBloomHashCount; ++i) out[i] = bloom_position(key, i);
  return out;
}

void bloom_insert(IdempotencyBloom& bloom, std::string_view key) {
  for (uint64_t p : bloom_positions(key)) bloom.bits_[p >> 3] |= static_cast<uint8_t>(1u << (p & 7));
}

bool bloom_contains(const IdempotencyBloom& bloom, std::string_view key) {
  for (uint8_t i = 0; i < kBloomHashCount; ++i) {
    const uint64_t p = bloom_position(key, i);
    if ((bloom.bits()[p >> 3] & (1u << (p & 7))) == 0) return false;
  }
  return true;
}

bool IdempotencyBloom::load(ByteView saved) {
  if (saved.size() != kBloomBytes) return false;
  // Added, not copied: keys replayed from the log before the load keep their bits.
  for (size_t i = 0; i < kBloomBytes; ++i) bits_[i] |= saved[i];
  return true;
}

Status write_bloom_file(const std::filesystem::path& path, ByteView bits) { return write_file_atomic(path, bits); }

IdempotencyKeys::IdempotencyKeys(IdempotencyOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_clock();
}

bool bloom_contains(const IdempotencyKeys& keys, std::string_view key) {
  return keys.state_.with([&](const IdempotencyState& s) { return bloom_contains(s.bloom, key); });
}

void bloom_insert(IdempotencyKeys& keys, std::string_view key) {
  keys.state_.with([&](IdempotencyState& s) { bloom_insert(s.bloom, key); });
}

Bytes IdempotencyKeys::bloom_bits() const {
  return state_.with([](const IdempotencyState& s) { return s.bloom.bits(); });
}

void IdempotencyKeys::insert_and_save(const std::vector<std::string_view>& keys) {
  // The file lock keeps writes in the order of the bits they copy; the
  // filter's own lock is not held while the file is synced.
  std::lock_guard<std::mutex> file_lock(file_mutex_);
  const Bytes bits = state_.with([&](IdempotencyState& s) {
    for (std::string_view key : keys) bloom_insert(s.bloom, key);
    return s.bloom.bits();
  });
  if (auto s = write_bloom_file(options_.bloom_path, bits); !s.ok()) {
    mas_log()->warn("idempotency bloom file not written: {}", s.error());
  }
}

namespace {

// The memory of the key's live row in the database; an expired row is deleted.
std::optional<MemoryId> lookup_row(const IdempotencyKeys& keys, std::string_view key) {
  auto db = open_db(keys.options());
  if (!db) return std::nullopt;
  const int64_t now = keys.options().clock->now_secs();
  std::optional<std::string> id_text;
  int64_t expires_at = 0;
  {
    auto st = SqliteStatement::prepare(*db, kSelectOne);
    if (!st.ok()) {
      if (!is_missing_table(st.error())) warn("lookup", st.error());
      return std::nullopt;
    }
    st->bind_text(1, key);
    auto row = st->step();
    if (!row.ok()) {
      warn("lookup", row.error());
      return std::nullopt;
    }
    if (!*row) return std::nullopt;
    expires_at = st->column_int(1).value_or(0);  // NULL or another type counts as expired
    id_text = st->column_text(0);
  }  // the read is finished before the delete below
  if (expires_at <= now) {
    delete_key(*db, key);
    return std::nullopt;
  }
  return row_memory_id(id_text);
}

}  // namespace

std::optional<MemoryId> idempotency_lookup(const IdempotencyKeys& keys, std::string_view key,
                                           const ForeignMemoryCheck& foreign) {
  std::optional<MemoryId> id = lookup_row(keys, key);
  if (!id || (foreign && foreign(*id))) return std::nullopt;
  return id;
}

IdempotencyProbe idempotency_find(IdempotencyKeys& keys, std::string_view key, const ForeignMemoryCheck& foreign) {
  const int64_t now = keys.options().clock->now_secs();
  std::optional<UnwrittenKey> unwritten;
  bool in_filter = false;
  {
    auto state = keys.state_.lock();
    if (auto it = state->unwritten.find(std::string(key)); it != state->unwritten.end()) {
      unwritten = it->second;
    } else {
      in_filter = bloom_contains(state->bloom, key);
    }
  }
  IdempotencyProbe probe;
  if (unwritten) {
    // The newest record of the key; its row, when written, will say the same.
    if (unwritten->expires_at <= now) return probe;
    if (foreign && foreign(unwritten->id)) {
      probe.held_by_other = true;
      return probe;
    }
    probe.id = unwritten->id;
    return probe;
  }
  if (!in_filter) return probe;
  std::optional<MemoryId> id = lookup_row(keys, key);
  if (id && foreign && foreign(*id)) {
    probe.held_by_other = true;
    return probe;
  }
  probe.id = id;
  return probe;
}

bool idempotency_remember(IdempotencyKeys& keys, std::string_view key, const MemoryId& id, int64_t expires_at,
                          const std::optional<std::string>& user) {
  auto state = keys.state_.lock();
  bloom_insert(state->bloom, key);
  std::string owned(key);
  state->unwritten.insert_or_assign(owned, UnwrittenKey{id, expires_at, user, ++state->generation});
  state->to_write.push_back(std::move(owned));
  if (state->write_claimed) return false;
  state->write_claimed = true;
  return true;
}

size_t idempotency_unwritten_count(const IdempotencyKeys& keys) {
  return keys.state_.with([](const IdempotencyState& s) { return s.unwritten.size(); });
}

void idempotency_write_unwritten(IdempotencyKeys& keys, const KeyOwnerCheck& other_owner) {
  for (;;) {
    std::vector<KeyRow> rows;
    std::vector<std::optional<std::string>> users;
    std::vector<uint64_t> generations;
    {
      auto state = keys.state_.lock();
      if (state->to_write.empty()) {
        // Released under the lock that `to_write` is filled under, so a key
        // remembered after this point claims a writer of its own.
        state->write_claimed = false;
        return;
      }
      std::vector<std::string> taken;
      taken.swap(state->to_write);
      std::sort(taken.begin(), taken.end());
      taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
      for (std::string& key : taken) {
        auto it = state->unwritten.find(key);
        if (it == state->unwritten.end()) continue;
        rows.push_back(KeyRow{std::move(key), it->second.id, it->second.expires_at});
        users.push_back(it->second.user);
        generations.push_back(it->second.generation);
      }
    }
    bool committed = false;
    if (auto db = open_db(keys.options())) {
      committed = write_rows(*db, keys.options().clock->now_secs(), rows, [&](size_t i, const MemoryId& holder) {
        return other_owner && other_owner(holder, users[i]);
      });
    }
    keys.insert_and_save({});
    // A key whose row did not commit stays in memory, where lookups find it
    // for the rest of the run; the log brings it back after a restart.
    if (!committed) continue;
    auto state = keys.state_.lock();
    for (size_t i = 0; i < rows.size(); ++i) {
      auto it = state->unwritten.find(rows[i].key);
      if (it != state->unwritten.end() && it->second.generation == generations[i]) state->unwritten.erase(it);
    }
  }
}

void idempotency_record(IdempotencyKeys& keys, std::string_view key, const MemoryId& id, int64_t ttl_secs,
                        const ForeignMemoryCheck& foreign) {
  idempotency_record_batch(keys, {{std::string(key), id}}, ttl_secs, foreign);
}

void idempotency_record_batch(IdempotencyKeys& keys, const std::vector<std::pair<std::string, MemoryId>>& items,
                              int64_t ttl_secs, const ForeignMemoryCheck& foreign) {
  if (items.empty()) return;
  if (auto db = open_db(keys.options())) {
    const int64_t now = keys.options().clock->now_secs();
    std::vector<KeyRow> rows;
    rows.reserve(items.size());
    for (const auto& [key, id] : items) rows.push_back(KeyRow{key, id, sat_add(now, ttl_secs)});
    (void)write_rows(*db, now, rows, [&](size_t, const MemoryId& holder) { return foreign && foreign(holder); });
  }
  std::vector<std::string_view> key_list;
  key_list.reserve(items.size());
  for (const auto& item : items) key_list.push_back(item.first);
  keys.insert_and_save(key_list);
}

std::unordered_set<std::string> idempotency_lookup_batch(const IdempotencyKeys& keys,
                                                         const std::vector<std::string>& key_list,
                                                         const ForeignMemoryCheck& foreign) {
  std::unordered_set<std::string> known;
  if (key_list.empty()) return known;
  // Keys whose rows are still to be written answer from memory.
  const int64_t now_secs = keys.options().clock->now_secs();
  std::vector<std::pair<std::string, MemoryId>> remembered;
  keys.state_.with([&](const IdempotencyState& s) {
    for (const std::string& key : key_list) {
      auto it = s.unwritten.find(key);
      if (it != s.unwritten.end() && it->second.expires_at > now_secs) remembered.emplace_back(key, it->second.id);
    }
  });
  for (auto& [key, id] : remembered) {
    if (!foreign || !foreign(id)) known.insert(std::move(key));
  }
  auto db = open_db(keys.options());
  if (!db) return known;
  create_schema(*db);
  const int64_t now = keys.options().clock->now_secs();
  std::vector<std::string> expired;
  for (size_t start = 0; start < key_list.size(); start += kLookupChunk) {
    const size_t n = std::min(kLookupChunk, key_list.size() - start);
    std::string sql = "SELECT ikey, expires_at, memory_id FROM idempotency WHERE ikey IN (";
    for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    auto st = SqliteStatement::prepare(*db, sql);
    if (!st.ok()) {
      warn("batch lookup", st.error());
      continue;
    }
    for (size_t i = 0; i < n; ++i) st->bind_text(static_cast<int>(i + 1), key_list[start + i]);
    each_row(*st, "batch lookup", [&] {
      auto key = st->column_text(0);
      auto expires_at = st->column_int(1);
      if (!key || !expires_at) return;
      if (*expires_at <= now) {
        expired.push_back(std::move(*key));
        return;
      }
      if (foreign) {
        auto held = row_memory_id(st->column_text(2));
        if (held && foreign(*held)) return;
      }
      known.insert(std::move(*key));
    });
  }
  // One transaction for the housekeeping; when it cannot start, the hourly purge removes the rows.
  if (!expired.empty() && db->exec("BEGIN IMMEDIATE").ok()) {
    for (const std::string& key : expired) delete_key(*db, key);
    if (!db->exec("COMMIT").ok()) (void)db->exec("ROLLBACK");
  }
  return known;
}

void bloom_load_or_rebuild(IdempotencyKeys& keys) {
  const IdempotencyOptions& options = keys.options();
  auto saved = read_file_if_exists(options.bloom_path);
  if (saved.ok() && saved->has_value()) {
    if (!keys.state_.with([&](IdempotencyState& s) { return s.bloom.load(**saved); })) {
      mas_log()->warn("idempotency bloom file {} has {} bytes, not {}: rebuilt from the database",
                      options.bloom_path.string(), (*saved)->size(), kBloomBytes);
    }
  }
  auto db = open_db(options);
  if (!db) return;
  create_schema(*db);
  std::vector<std::string> live;
  {
    auto st = SqliteStatement::prepare(*db, kSelectLive);
    if (!st.ok()) {
      warn("rebuild", st.error());
      return;
    }
    st->bind_int(1, options.clock->now_secs());
    each_row(*st, "rebuild", [&] {
      if (auto key = st->column_text(0)) live.push_back(std::move(*key));
    });
  }
  keys.insert_and_save(std::vector<std::string_view>(live.begin(), live.end()));
}

}  // namespace brain_core
