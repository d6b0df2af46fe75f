// The semantic store's payload log: an append-only file of memory contents
// (semantic_payloads.dat) and a key-value index from memory id to the offset
// of the id's latest record (semantic_payloads.idx). With a data key every
// record is sealed; without one it holds the content as given.
//
// `PayloadLog` is one open pair of file and index. The semantic store keeps
// one for its live files, builds a second one when it compacts, and opens
// placeholder pairs while it swaps files under an open store.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/bytes.hpp"
#include "core/file_io.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "security/key_derivation.hpp"

namespace brain_core {

class KvIndex;

// The largest content one record can hold (its length is a 32-bit word; a
// sealed payload adds kSealOverhead bytes to it).
inline constexpr uint64_t kMaxPayloadRecord = UINT32_MAX;

class PayloadLog {
 public:
  enum class Mode {
    kKeep,      // the file is created when missing, never truncated
    kTruncate,  // the file is created when missing and emptied
  };

  // Opens the file (without creating its folder) and the index folder.
  static Result<PayloadLog> open(const std::filesystem::path& file, const std::filesystem::path& index, Mode mode);

  PayloadLog();
  PayloadLog(PayloadLog&&) noexcept;
  PayloadLog& operator=(PayloadLog&&) noexcept;
  ~PayloadLog();

  bool is_open() const { return index_ != nullptr; }
  const std::filesystem::path& file_path() const { return file_.path(); }

  // Appends one record holding `content` (sealed under `key` when given) at
  // the end of the file, then points the id at it. Nothing is indexed unless
  // the whole record was written; a failure may leave a partial record at
  // the end of the file, which nothing references.
  Status append(const MemoryId& id, ByteView content, const std::optional<DataKey>& key);

  // The content of the id's record (opened under `key` when given), or
  // nothing when the index has no entry for the id.
  Result<std::optional<Bytes>> read(const MemoryId& id, const std::optional<DataKey>& key) const;

  // Drops the id's index entry; whether it had one. The record stays in the
  // file until compaction.
  Result<bool> remove(const MemoryId& id);

  // Syncs the file, then the index: afterwards every indexed record survives
  // a power loss.
  Status sync();

  // The file's length.
  Result<uint64_t> size() const;

  // Releases the file and the index folder (so that they can be renamed or
  // deleted). Closing a closed log does nothing.
  void close();

 private:
  friend struct SemanticStoreTestPeer;
  PayloadLog(File file, std::unique_ptr<KvIndex> index);

  File file_;
  std::unique_ptr<KvIndex> index_;
};

}  // namespace brain_core
