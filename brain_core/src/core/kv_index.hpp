// Embedded ordered key-value indexes, one folder per index.
//
// The archive's three indexes, the semantic store's payload index and the
// graph's node index are small persistent maps from a fixed-width key to a
// short value (most often a file offset). `KvIndex` serves all of them: open
// (creating the folder and an empty index when missing), get, insert and
// remove that hand back the value they replaced, put and a many-key remove
// that do not read it, flush to disk, an ordered prefix scan, and close.
//
// Every instance in the process shares one block cache, one memory budget for
// write buffers and the background threads of one
// environment, so that many open indexes (a test process may hold dozens)
// stay small.
//
// Lookups stay in memory as an index grows: each table file's filter and
// index blocks are read once, when the file is opened, and held beside it
// for as long as the index is open, outside the shared cache, where data
// blocks would evict them (a filter bigger than a shard of the cache would
// be read and checksummed again at every lookup). They cost about 1.4 bytes
// a key (`KvIndexMemory::table_readers`).
//
// Durability: every insert, put and remove is written to the index's log
// before the call returns, so it survives a killed process; `flush` syncs
// that log, after which it also survives a power loss.
//
// An open index keeps files open inside its folder and a lock on it: close the
// index (or destroy the object) before its folder is renamed or deleted.
// Nothing of the underlying engine escapes: every failure is a Result whose
// text names the operation and the folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace rocksdb {
class DB;
class Statistics;
}

namespace brain_core {

// Memory the indexes of the process hold between them: their write buffers
// (bounded by a shared budget), the blocks in the shared cache (bounded), and
// the filter and index blocks held beside their open table files (growing
// with the keys).
struct KvIndexMemory {
  size_t write_buffers = 0;
  size_t block_cache = 0;
  size_t table_readers = 0;
};
KvIndexMemory kv_index_memory();

// What the indexes of the process have read of their table files' filter and
// index blocks since it started, summed over every index: a lookup that
// missed them in the shared cache (`filter`, `index`), and a table file
// opened (`table_opens`: a flush, a compaction or an open of the index), which
// reads both of its blocks at once.
struct KvIndexBlockMisses {
  uint64_t filter = 0;
  uint64_t index = 0;
  uint64_t table_opens = 0;
};
KvIndexBlockMisses kv_index_block_misses();
// The same, by store: the name of the index's folder ("graph_nodes.idx"),
// summed over every index of the process that had that name, closed ones
// included, so a store's figures run on across the reopenings of its index.
std::map<std::string, KvIndexBlockMisses> kv_index_block_misses_by_store();

// Where an index holds its table files' filter and index blocks.
enum class KvIndexBlocks {
  // Beside the open table files, for as long as the index is open.
  kWithTables,
  // In the shared block cache, evicted with the data blocks, a table file
  // closed past 64 open ones: what the key-value benchmark measures beside
  // `kWithTables`.
  kInSharedCache,
};

// Writes what every open index of the process holds in its write buffers to
// its files and releases the buffers: for the end of a bulk fill, after which
// the buffers would otherwise stay resident until later writes fill them.
// Durability is unchanged. Returns the first failure; the others are tried.
Status kv_index_release_write_buffers();

class KvIndex {
 public:
  // Opens the index in `folder`, creating the folder, its parents and an empty
  // index when missing. A folder that another open index holds, a path that is
  // not a folder, or a damaged index fails with a text naming the folder.
  static Result<std::unique_ptr<KvIndex>> open(const std::filesystem::path& folder,
                                                KvIndexBlocks blocks = KvIndexBlocks::kWithTables);

  ~KvIndex();
  KvIndex(const KvIndex&) = delete;
  KvIndex& operator=(const KvIndex&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // The key's value, or nothing when the key is absent.
  Result<std::optional<Bytes>> get(ByteView key) const;
  // Sets the key's value; returns the value it replaced, if any.
  Result<std::optional<Bytes>> insert(ByteView key, ByteView value);
  // Sets the key's value without looking up the one it replaces: for a caller
  // that knows the key is new or has no use for its old value. A present key
  // is replaced exactly as insert replaces it; only the report is skipped,
  // and with it the lookup, which reads the filters of every level.
  Status put(ByteView key, ByteView value);
  // Deletes the key; returns the value it had, if any.
  Result<std::optional<Bytes>> remove(ByteView key);
  // Deletes the keys, absent ones included, without looking any up: in one
  // atomic write, so that a failure deletes none of them.
  Status remove_all(std::span<const Bytes> keys);
  // Makes every change so far durable on disk.
  Status flush();
  // Visits the entries whose key starts with `prefix` (all of them for an empty
  // prefix) in ascending byte order of the key; `visit` returns false to stop.
  // The views are valid only during the call.
  Status scan_prefix(ByteView prefix, const std::function<bool(ByteView key, ByteView value)>& visit) const;
  // Releases the folder. Later calls fail; closing twice is harmless.
  Status close();

 private:
  friend Status kv_index_release_write_buffers();
  friend KvIndexMemory kv_index_memory();
  friend std::map<std::string, KvIndexBlockMisses> kv_index_block_misses_by_store();
  Status write_buffers_to_files();

  KvIndex(std::filesystem::path folder, std::unique_ptr<rocksdb::DB> db, std::shared_ptr<rocksdb::Statistics> statistics);
  std::string error_text(std::string_view op, std::string_view cause) const;
  // The write of insert and put; the caller holds write_mu_.
  Status write(ByteView key, ByteView value);
  size_t table_readers_bytes() const;
  std::string store_name() const;
  KvIndexBlockMisses block_misses() const;

  std::filesystem::path folder_;
  std::unique_ptr<rocksdb::DB> db_;
  // This index's own counters, so the process can tell its stores apart.
  std::shared_ptr<rocksdb::Statistics> statistics_;
  // Serialises the read-then-write of insert and remove with every write, so
  // the value they return is the one they replaced. A leaf lock: nothing is
  // called under it but the engine itself.
  std::mutex write_mu_;
};

}  // namespace brain_core
