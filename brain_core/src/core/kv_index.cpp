/*
 * Wraps one RocksDB database per object and turns the failures of its operations into Results.
 * Opening builds options around process-wide resources, opens the database and registers the
 * object in a global set. Changes then go through write_mu_ into the database's log, while reads
 * and scans take no lock of their own. The process-wide functions walk the set under its mutex.
 * Closing first takes the object out of the set and saves its counters, then closes and destroys
 * the database, after which reads, scans and changes are refused.
 */
#include "core/kv_index.hpp"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <rocksdb/write_buffer_manager.h>

#include <exception>
#include <map>
#include <unordered_set>

namespace brain_core {

namespace fs = std::filesystem;

namespace {

// Resources shared by every index of the process.
struct SharedResources {
  // The process's default environment, which RocksDB owns; it is not deleted here.
  rocksdb::Env* env = nullptr;
  std::shared_ptr<rocksdb::Cache> block_cache;
  std::shared_ptr<rocksdb::WriteBufferManager> write_buffers;
};

// The open indexes, for kv_index_release_write_buffers and the counters. A
// leaf lock: an index leaves the set before its engine closes, so every index
// in it stays usable while the lock is held. `closed` keeps what the closed
// indexes counted, by their folder's name, so a store's figures run on across
// the reopenings of its index.
struct OpenIndexes {
  std::mutex mu;
  std::unordered_set<KvIndex*> indexes;
  std::map<std::string, KvIndexBlockMisses> closed;
};

KvIndexBlockMisses& operator+=(KvIndexBlockMisses& a, const KvIndexBlockMisses& b) {
  a.filter += b.filter;
  a.index += b.index;
  a.table_opens += b.table_opens;
  return a;
}

std::shared_ptr<rocksdb::Statistics> new_statistics() {
  // Counters only: the timers and histograms would cost every lookup.
  std::shared_ptr<rocksdb::Statistics> s = rocksdb::CreateDBStatistics();
  s->set_stats_level(rocksdb::StatsLevel::kExceptHistogramOrTimers);
  return s;
}

OpenIndexes& open_indexes() {
  static OpenIndexes open;
  return open;
}

constexpr size_t kBlockCacheBytes = 8u << 20;
// Entries are a fixed-width key and a short value: 1 MiB holds thousands of
// them, and the budget caps what all indexes of the process keep resident.
constexpr size_t kWriteBufferBudgetBytes = 16u << 20;
// With two buffers allowed, an index fills up to about 2 MiB, so eight busy indexes reach the 16
// MiB budget.
constexpr size_t kWriteBufferBytes = 1u << 20;

// Built once, on first use, even when several threads open their first index together; later calls
// return the same objects.
const SharedResources& shared_resources() {
  static const SharedResources shared = [] {
    SharedResources s;
    s.env = rocksdb::Env::Default();
    // Flushes and compactions of all indexes share these few threads.
    s.env->SetBackgroundThreads(2, rocksdb::Env::LOW);
    // RocksDB runs flushes in the HIGH pool when it has threads, so a long compaction in the LOW
    // pool does not hold them up.
    s.env->SetBackgroundThreads(1, rocksdb::Env::HIGH);
    s.block_cache = rocksdb::NewLRUCache(kBlockCacheBytes);
    s.write_buffers = std::make_shared<rocksdb::WriteBufferManager>(kWriteBufferBudgetBytes);
    return s;
  }();
  return shared;
}

// The caller keeps its own reference to the statistics, so the counters can be read through the
// index as well as filled by the engine.
rocksdb::Options index_options(KvIndexBlocks blocks, std::shared_ptr<rocksdb::Statistics> statistics) {
  const SharedResources& shared = shared_resources();
  rocksdb::Options o;
  o.create_if_missing = true;
  o.env = shared.env;
  o.max_background_jobs = 2;
  o.write_buffer_size = kWriteBufferBytes;
  o.max_write_buffer_number = 2;
  o.write_buffer_manager = shared.write_buffers;
  o.statistics = std::move(statistics);
  // A table file that is closed drops the filter and index blocks held with
  // it; an index has few files (they grow to 64 MiB), so all stay open.
  o.max_open_files = blocks == KvIndexBlocks::kWithTables ? -1 : 64;
  o.table_cache_numshardbits = 2;
  o.keep_log_file_num = 2;
  o.max_log_file_size = 1u << 20;
  o.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
  o.max_manifest_file_size = 4u << 20;
  o.stats_dump_period_sec = 0;
  o.stats_persist_period_sec = 0;
  // Leaves the deletion of obsolete files to a background thread instead of the thread that
  // happens to drop the last reference to them.
  o.avoid_unnecessary_blocking_io = true;

  rocksdb::BlockBasedTableOptions t;
  t.block_cache = shared.block_cache;
  if (blocks == KvIndexBlocks::kInSharedCache) {
    // Charges these blocks to the shared cache, where they compete with data blocks; those of
    // level 0 files stay pinned. Without this branch each open table file holds its own.
    t.cache_index_and_filter_blocks = true;
    t.pin_l0_filter_and_index_blocks_in_cache = true;
  }
  // Lookups of absent keys are common (a store asks before it adds).
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

// An empty view may carry a null pointer, which the engine would hand to memcmp.
rocksdb::Slice slice(ByteView b) {
  return b.empty() ? rocksdb::Slice("", 0) : rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}

// Borrows the engine's memory: the view is good only while the slice's source is alive and has not
// moved on.
ByteView view(const rocksdb::Slice& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

Bytes copy(const rocksdb::Slice& s) {
  ByteView v = view(s);
  return Bytes(v.begin(), v.end());
}

std::string open_error(const fs::path& folder, std::string_view cause) {
  std::string s = "open key-value index ";
  s += folder.string();
  s += ": ";
  s += cause;
  return s;
}

}  // namespace

// Registers the object by address, which stays valid because an index can be neither copied nor
// moved and close takes it out again. From here on the process-wide functions may use it from
// other threads.
KvIndex::KvIndex(fs::path folder, std::unique_ptr<rocksdb::DB> db, std::shared_ptr<rocksdb::Statistics> statistics)
    : folder_(std::move(folder)), db_(std::move(db)), statistics_(std::move(statistics)) {
  OpenIndexes& open = open_indexes();
  std::lock_guard<std::mutex> hold(open.mu);
  open.indexes.insert(this);
}

KvIndex::~KvIndex() {
  // A failure to close cleanly loses nothing written: every change is in the
  // index's log already.
  (void)close();
}

std::string KvIndex::error_text(std::string_view op, std::string_view cause) const {
  std::string s(op);
  s += " key-value index ";
  s += folder_.string();
  s += ": ";
  s += cause;
  return s;
}

Result<std::unique_ptr<KvIndex>> KvIndex::open(const fs::path& folder, KvIndexBlocks blocks) {
  try {
    std::error_code ec;
    auto st = fs::status(folder, ec);
    // A path that does not exist passes this test and is created next; create_directories sets ec
    // afresh, so whatever the status call left in it does not count.
    if (fs::exists(st) && !fs::is_directory(st)) return fail(open_error(folder, "not a folder"));
    fs::create_directories(folder, ec);
    if (ec) return fail(open_error(folder, ec.message()));

    rocksdb::DB* raw = nullptr;
    std::shared_ptr<rocksdb::Statistics> statistics = new_statistics();
    rocksdb::Status s = rocksdb::DB::Open(index_options(blocks, statistics), folder.string(), &raw);
    // Takes ownership before the status is looked at, so no return path can leak the database;
    // after a failed open the pointer may simply be null.
    std::unique_ptr<rocksdb::DB> db(raw);
    if (!s.ok()) return fail(open_error(folder, s.ToString()));
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<KvIndex>(new KvIndex(folder, std::move(db), std::move(statistics)));
  } catch (const std::exception& e) {
    return fail(open_error(folder, e.what()));
  }
}

// Takes no lock itself: insert and remove call it while holding write_mu_, which is not recursive,
// so locking it here would deadlock them.
Result<std::optional<Bytes>> KvIndex::get(ByteView key) const {
  if (!db_) return fail(error_text("read", "index is closed"));
  try {
    rocksdb::PinnableSlice value;
    rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), slice(key), &value);
    // An absent key is a success with an empty optional, distinct from a failed read and from a
    // present key whose value is empty.
    if (s.IsNotFound()) return std::optional<Bytes>();
    if (!s.ok()) return fail(error_text("read", s.ToString()));
    // The value may point into a cached block that is pinned only until the PinnableSlice goes,
    // hence the copy.
    return std::optional<Bytes>(copy(value));
  } catch (const std::exception& e) {
    return fail(error_text("read", e.what()));
  }
}

// Does not test db_, so callers must have done so. Default write options append to the log without
// syncing it; flush does the syncing.
Status KvIndex::write(ByteView key, ByteView value) {
  try {
    rocksdb::Status s = db_->Put(rocksdb::WriteOptions(), slice(key), slice(value));
    if (!s.ok()) return fail(error_text("write", s.ToString()));
    return {};
  } catch (const std::exception& e) {
    return fail(error_text("write", e.what()));
  }
}

Result<std::optional<Bytes>> KvIndex::insert(ByteView key, ByteView value) {
  if (!db_) return fail(error_text("write", "index is closed"));
  std::lock_guard<std::mutex> hold(write_mu_);
  auto old = get(key);
  // A failed lookup stops before the write, so a value is not replaced without being reported.
  if (!old.ok()) return old;
  if (Status s = write(key, value); !s.ok()) return fail(std::move(s).error());
  return old;
}

Status KvIndex::put(ByteView key, ByteView value) {
  if (!db_) return fail(error_text("write", "index is closed"));
  std::lock_guard<std::mutex> hold(write_mu_);
  return write(key, value);
}

Result<std::optional<Bytes>> KvIndex::remove(ByteView key) {
  if (!db_) return fail(error_text("delete from", "index is closed"));
  std::lock_guard<std::mutex> hold(write_mu_);
  auto old = get(key);
  // An absent key returns here with the empty optional, which spares the log and the tables a
  // pointless deletion marker.
  if (!old.ok() || !old->has_value()) return old;
  try {
    rocksdb::Status s = db_->Delete(rocksdb::WriteOptions(), slice(key));
    if (!s.ok()) return fail(error_text("delete from", s.ToString()));
  } catch (const std::exception& e) {
    return fail(error_text("delete from", e.what()));
  }
  return old;
}

Status KvIndex::remove_all(std::span<const Bytes> keys) {
  if (!db_) return fail(error_text("delete from", "index is closed"));
  if (keys.empty()) return {};
  std::lock_guard<std::mutex> hold(write_mu_);
  try {
    rocksdb::WriteBatch batch;
    // Only collects deletion markers in memory; the index is unchanged until the single Write
    // below. A key listed twice just gets two markers.
    for (const Bytes& key : keys) {
      rocksdb::Status s = batch.Delete(slice(key));
      if (!s.ok()) return fail(error_text("delete from", s.ToString()));
    }
    rocksdb::Status s = db_->Write(rocksdb::WriteOptions(), &batch);
    if (!s.ok()) return fail(error_text("delete from", s.ToString()));
    return {};
  } catch (const std::exception& e) {
    return fail(error_text("delete from", e.what()));
  }
}

// Syncs the log only. The write buffers stay in memory, unlike in write_buffers_to_files, which
// turns them into table files.
Status KvIndex::flush() {
  if (!db_) return fail(error_text("flush", "index is closed"));
  try {
    rocksdb::Status s = db_->FlushWAL(/*sync=*/true);
    if (!s.ok()) return fail(error_text("flush", s.ToString()));
    return {};
  } catch (const std::exception& e) {
    return fail(error_text("flush", e.what()));
  }
}

Status KvIndex::write_buffers_to_files() {
  if (!db_) return fail(error_text("flush", "index is closed"));
  try {
    rocksdb::FlushOptions options;
    // Blocks until the table file is written, so the caller sees the flush's own failure.
    options.wait = true;
    rocksdb::Status s = db_->Flush(options);
    if (!s.ok()) return fail(error_text("flush", s.ToString()));
    return {};
  } catch (const std::exception& e) {
    return fail(error_text("flush", e.what()));
  }
}

Status kv_index_release_write_buffers() {
  OpenIndexes& open = open_indexes();
  // Held across all the flushes, so no index can close under the loop; opening or closing an index
  // meanwhile waits for it to finish.
  std::lock_guard<std::mutex> hold(open.mu);
  Status first;
  for (KvIndex* index : open.indexes) {
    Status s = index->write_buffers_to_files();
    // Keeps the earliest failure and goes on: if the second and third of three indexes fail, the
    // second's error is returned.
    if (!s.ok() && first.ok()) first = std::move(s);
  }
  return first;
}

// An exception from `visit` that derives from std::exception ends the scan and comes back as a
// scan error.
Status KvIndex::scan_prefix(ByteView prefix, const std::function<bool(ByteView, ByteView)>& visit) const {
  if (!db_) return fail(error_text("scan", "index is closed"));
  try {
    // The iterator sees the index as it was at this moment; changes made during the scan do not
    // show up in it.
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    rocksdb::Slice p = slice(prefix);
    // Keys are sorted, so the matches lie together. For prefix 05, Seek lands on the first key at
    // or after 05, and the loop ends at the first key starting with 06 or higher. An empty prefix
    // matches every key.
    for (it->Seek(p); it->Valid() && it->key().starts_with(p); it->Next()) {
      if (!visit(view(it->key()), view(it->value()))) break;
    }
    // An iterator also turns invalid on a read error, so only its status tells a finished scan
    // from a broken one.
    if (!it->status().ok()) return fail(error_text("scan", it->status().ToString()));
    return {};
  } catch (const std::exception& e) {
    return fail(error_text("scan", e.what()));
  }
}

Status KvIndex::close() {
  // Makes a second close, such as the destructor's after an explicit one, do nothing, so the
  // counters are not added twice.
  if (!db_) return {};
  {
    // Counted at close: nothing reads the index once it has left the set.
    OpenIndexes& open = open_indexes();
    // Leaving the set and adding to `closed` happen under one hold, so a reader of the figures
    // finds this index in exactly one of the two places.
    std::lock_guard<std::mutex> hold(open.mu);
    open.indexes.erase(this);
    open.closed[store_name()] += block_misses();
  }
  // Taken after the set's mutex is released, so the two are not nested here; it waits for a change
  // that holds it.
  std::lock_guard<std::mutex> hold(write_mu_);
  Status result;
  try {
    rocksdb::Status s = db_->Close();
    if (!s.ok()) result = fail(error_text("close", s.ToString()));
  } catch (const std::exception& e) {
    result = fail(error_text("close", e.what()));
  }
  // Destroying the object releases the folder's lock and files even when
  // Close reported a problem.
  db_.reset();
  return result;
}

// Gives 0 for a closed index and also when the engine does not report the property.
size_t KvIndex::table_readers_bytes() const {
  uint64_t bytes = 0;
  if (db_ && db_->GetIntProperty(rocksdb::DB::Properties::kEstimateTableReadersMem, &bytes)) return bytes;
  return 0;
}

KvIndexMemory kv_index_memory() {
  const SharedResources& shared = shared_resources();
  // The first two figures come from the shared objects and already cover every index; only the
  // table readers must be summed index by index.
  KvIndexMemory memory{shared.write_buffers->memory_usage(), shared.block_cache->GetUsage(), 0};
  OpenIndexes& open = open_indexes();
  std::lock_guard<std::mutex> hold(open.mu);
  for (const KvIndex* index : open.indexes) memory.table_readers += index->table_readers_bytes();
  return memory;
}

std::string KvIndex::store_name() const { return folder_.filename().string(); }

// The counters run from this index's opening and live in statistics_, which the index holds apart
// from db_.
KvIndexBlockMisses KvIndex::block_misses() const {
  const rocksdb::Statistics& counters = *statistics_;
  return {counters.getTickerCount(rocksdb::BLOCK_CACHE_FILTER_MISS),
          counters.getTickerCount(rocksdb::BLOCK_CACHE_INDEX_MISS), counters.getTickerCount(rocksdb::NO_FILE_OPENS)};
}

std::map<std::string, KvIndexBlockMisses> kv_index_block_misses_by_store() {
  OpenIndexes& open = open_indexes();
  std::lock_guard<std::mutex> hold(open.mu);
  // Works on a copy, so adding the open indexes leaves the saved totals alone. With 5 filter
  // misses saved for a name and 3 in an open index of that name, the result is 8.
  std::map<std::string, KvIndexBlockMisses> by_store = open.closed;
  for (const KvIndex* index : open.indexes) by_store[index->store_name()] += index->block_misses();
  return by_store;
}

KvIndexBlockMisses kv_index_block_misses() {
  KvIndexBlockMisses all;
  // The mutex is taken and released inside the call, and the sum runs over its returned copy.
  for (const auto& [name, misses] : kv_index_block_misses_by_store()) all += misses;
  return all;
}

}  // namespace brain_core
