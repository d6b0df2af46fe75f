// Idempotency keys: the first store under a client's key records which
// memory it made; for the next 24 hours a store under the same key gets that
// memory's id back instead of storing again.
//
// Two structures serve this. The idempotency database (a SQLite file of its
// own) holds one row per key with the memory id and an expiry time; it is
// the authority, asked about every key. The `IdempotencyBloom` is a 32 KB
// bloom filter of the keys seen, mirrored in the bloom file; it is kept up
// to date, reloaded and repaired, but no decision rests on it alone, so a
// damaged file can cost nothing but a wasted probe.
//
// Keys belong to users: a caller passes a check that tells whether a
// recorded memory belongs to another user, and such a row is a miss for the
// caller and is left as it is, also when the caller records the same key.
//
// The store's path costs a map insert: a key recorded by a store goes into
// memory (the filter's bits and a map of keys whose rows are still to be
// written) and its row is written later with the durable writes, many keys
// in one transaction. The key is durable before that through the store's log
// record, which carries it in its trailer; the replay remembers it again.
//
// No operation reports a failure to its caller: a database that cannot be
// opened or queried makes a lookup miss and a record leave the database
// unchanged (the filter is still updated); each such failure is logged as a
// warning. Every database operation opens its own connection and closes it
// at the end, and never runs while the filter's lock is held.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/lock_order.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"

namespace brain_core {

inline constexpr size_t kBloomBytes = 32768;        // 262,144 bits
inline constexpr uint64_t kBloomMask = 0x3FFFF;     // number of bits - 1
inline constexpr uint8_t kBloomHashCount = 3;
inline constexpr int64_t kIdempotencyTtlSecs = 86400;
// Keys bound per statement of a batch lookup.
inline constexpr size_t kLookupChunk = 200;

// Bit positions of a key: for i = 0, 1, 2, SipHash-1-3 under the zero key of
// the byte i, the key's UTF-8 bytes and the byte 0xFF, masked to the filter.
std::array<uint64_t, kBloomHashCount> bloom_positions(std::string_view key);

// The filter's bits, all zero at first. Position p is bit p & 7 (from the
// least significant bit) of byte p >> 3. Not synchronised: `IdempotencyKeys`
// guards it.
class IdempotencyBloom {
 public:
  IdempotencyBloom() : bits_(kBloomBytes, 0) {}
  const Bytes& bits() const { return bits_; }
  // Adds the bits of a saved file; false (and nothing changed) unless exactly kBloomBytes long.
  bool load(ByteView saved);

 private:
  friend void bloom_insert(IdempotencyBloom& bloom, std::string_view key);
  Bytes bits_;
};

// Sets the key's bits.
void bloom_insert(IdempotencyBloom& bloom, std::string_view key);
// Whether all of the key's bits are set; stops at the first clear bit.
bool bloom_contains(const IdempotencyBloom& bloom, std::string_view key);

// Replaces the bloom file with exactly the filter's bytes (no header, no
// checksum) through a synced sibling temporary, so a crash leaves the old
// file or the new one, never a torn mix. Failure: the I/O error's text.
Status write_bloom_file(const std::filesystem::path& path, ByteView bits);

// Whether a recorded memory belongs to a user other than the caller's. An
// empty check makes keys global.
using ForeignMemoryCheck = std::function<bool(const MemoryId&)>;

struct IdempotencyOptions {
  std::filesystem::path db_path;
  std::filesystem::path bloom_path;
  // How long a statement waits on a locked database before it fails.
  int busy_timeout_ms = 5000;
  // Unix seconds of "now" for expiry; the system clock when null.
  std::shared_ptr<const Clock> clock;
};

// A key remembered in memory whose row is not written yet.
struct UnwrittenKey {
  MemoryId id;
  int64_t expires_at = 0;
  std::optional<std::string> user;  // the owner of the store that recorded it
  uint64_t generation = 0;          // tells a row written from one remembered later
};

// The answer of the store's lookup (`idempotency_find`).
struct IdempotencyProbe {
  std::optional<MemoryId> id;
  bool held_by_other = false;
};

// What the engine's part keeps under its lock.
struct IdempotencyState {
  IdempotencyBloom bloom;
  std::unordered_map<std::string, UnwrittenKey> unwritten;
  std::vector<std::string> to_write;  // keys remembered since the last write was taken
  bool write_claimed = false;         // a writer will take `to_write`
  uint64_t generation = 0;
};

// Whether a memory recorded for a key belongs to someone other than `user`.
using KeyOwnerCheck = std::function<bool(const MemoryId& holder, const std::optional<std::string>& user)>;

// The engine's idempotency part: both paths, the filter and the unwritten
// keys behind one ranked mutex (idempotency_bloom in the engine's lock order).
class IdempotencyKeys {
 public:
  explicit IdempotencyKeys(IdempotencyOptions options);
  IdempotencyKeys(const IdempotencyKeys&) = delete;
  IdempotencyKeys& operator=(const IdempotencyKeys&) = delete;

  // A copy of the filter's bits.
  Bytes bloom_bits() const;
  const IdempotencyOptions& options() const { return options_; }

 private:
  friend void idempotency_record_batch(IdempotencyKeys&, const std::vector<std::pair<std::string, MemoryId>>&,
                                       int64_t, const ForeignMemoryCheck&);
  friend void bloom_load_or_rebuild(IdempotencyKeys&);
  friend bool bloom_contains(const IdempotencyKeys&, std::string_view);
  friend void bloom_insert(IdempotencyKeys&, std::string_view);
  friend IdempotencyProbe idempotency_find(IdempotencyKeys&, std::string_view, const ForeignMemoryCheck&);
  friend bool idempotency_remember(IdempotencyKeys&, std::string_view, const MemoryId&, int64_t,
                                   const std::optional<std::string>&);
  friend void idempotency_write_unwritten(IdempotencyKeys&, const KeyOwnerCheck&);
  friend size_t idempotency_unwritten_count(const IdempotencyKeys&);
  friend std::unordered_set<std::string> idempotency_lookup_batch(const IdempotencyKeys&,
                                                                  const std::vector<std::string>&,
                                                                  const ForeignMemoryCheck&);
  // Sets the keys' bits and rewrites the file.
  void insert_and_save(const std::vector<std::string_view>& keys);

  IdempotencyOptions options_;
  std::mutex file_mutex_;  // taken before the filter's lock, never the other way round
  mutable Guarded<IdempotencyState, LockRank::kIdempotencyBloom> state_;
};

// The store's lookup. A key remembered in this run whose row is not written
// yet answers from memory; any other key goes to the database only when the
// filter may hold it (every key recorded here, loaded from the file or the
// database, or replayed from the log sets its bits, so a clear bit is a
// certain miss). `held_by_other` says that a live record of the key names
// another user's memory: the caller must not record the key for itself.
IdempotencyProbe idempotency_find(IdempotencyKeys& keys, std::string_view key, const ForeignMemoryCheck& foreign);

// Remembers `key` for `id` until `expires_at` (Unix seconds), in memory
// only: the filter's bits and the unwritten map. True when the caller must
// see that the rows get written (`idempotency_write_unwritten`): no writer
// had been claimed yet.
bool idempotency_remember(IdempotencyKeys& keys, std::string_view key, const MemoryId& id, int64_t expires_at,
                          const std::optional<std::string>& user);

// The claimed writer: writes the rows of the remembered keys in one
// transaction (never replacing a live row of another user's memory, as
// `other_owner` tells) and the bloom file once, and goes on while keys
// arrive meanwhile; then releases the claim. A key leaves the unwritten map
// once its row is committed.
void idempotency_write_unwritten(IdempotencyKeys& keys, const KeyOwnerCheck& other_owner);
size_t idempotency_unwritten_count(const IdempotencyKeys& keys);

// The store's probe and its later insert: the filter alone, each under the
// filter's lock (memory only; the file is not rewritten).
bool bloom_contains(const IdempotencyKeys& keys, std::string_view key);
void bloom_insert(IdempotencyKeys& keys, std::string_view key);

// The memory recorded under `key` while its row is live. An expired row is
// deleted; a row whose id does not parse, or whose memory `foreign` says
// belongs to another user, is a miss and stays.
std::optional<MemoryId> idempotency_lookup(const IdempotencyKeys& keys, std::string_view key,
                                           const ForeignMemoryCheck& foreign = {});

// Records `key` for `id` until now + `ttl_secs` (replacing the caller's own
// earlier row, never a live row of another user's memory), then sets the
// key's bits and rewrites the bloom file. The database work happens before
// and outside the filter's lock; callers hold no engine lock across it.
void idempotency_record(IdempotencyKeys& keys, std::string_view key, const MemoryId& id, int64_t ttl_secs,
                        const ForeignMemoryCheck& foreign = {});

// `idempotency_record` for many keys: one transaction with one expiry, one
// file write. An empty list touches neither the database nor the file.
void idempotency_record_batch(IdempotencyKeys& keys, const std::vector<std::pair<std::string, MemoryId>>& items,
                              int64_t ttl_secs, const ForeignMemoryCheck& foreign = {});

// The keys of the list that have a live row (not of another user's memory).
// Expired rows met on the way are deleted. Chunks of kLookupChunk keys.
std::unordered_set<std::string> idempotency_lookup_batch(const IdempotencyKeys& keys,
                                                         const std::vector<std::string>& key_list,
                                                         const ForeignMemoryCheck& foreign = {});

// Once, while the engine is built and the filter is still empty: takes the
// bloom file's bits when the file has exactly the filter's size (any other
// file is ignored), adds every live key of the database and rewrites the
// file with the union. When the database cannot be queried the file is not
// rewritten.
void bloom_load_or_rebuild(IdempotencyKeys& keys);

}  // namespace brain_core
