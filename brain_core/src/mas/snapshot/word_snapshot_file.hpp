// The word index's saved files: the full file, read in place and written as
// a stream, and the pieces beside it (each memory's entry put or erased).
// The layouts are described in word_snapshot_file.cpp; what the files hold
// and when they are written is mas/checkpoint/word_snapshot.hpp's.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/snapshot/snapshot_mark.hpp"
#include "mas/state/memory_words.hpp"
#include "mas/state/word_index.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

// Where the saved index stands: the next checkpoint adds its piece after the
// last one without reading the files (mas/checkpoint/word_snapshot.hpp).
struct WordSnapshotChain {
  WalPosition watermark;  // the last piece's, or the full file's
  SnapshotFile full;
  uint64_t delta_length = 0;  // the delta file's valid bytes
  uint64_t pieces = 0;
};

}  // namespace brain_core

namespace brain_core::words_file {

// The log position up to which the saved index holds every record, and what
// shaped its entries.
struct Header {
  WalPosition watermark;
  WordShape shape;
};

// One memory's change in a piece: its entry erased, or put with these words.
struct Change {
  MemoryId id;
  bool erased = false;
  std::optional<std::string> user;
  uint8_t marks = 0;
  std::vector<std::string> stems;  // distinct, ascending
};

// A piece of changes in ascending id order, each id once.
Bytes encode_piece(std::span<const Change> changes);
Result<std::vector<Change>> parse_piece(ByteView payload);

// A piece read as the numbers it is written in: its stems and users view the
// payload, and each change names them by their numbers in the piece.
struct NumberedPiece {
  struct Entry {
    MemoryId id;
    bool erased = false;
    uint8_t marks = 0;
    uint32_t user = 0;   // 0: none, else users[user - 1]
    uint32_t first = 0;  // its stems: numbers[first, first + count)
    uint32_t count = 0;
  };
  std::vector<std::string_view> stems;
  std::vector<std::string_view> users;
  std::vector<Entry> changes;  // ascending by id, each id once
  std::vector<uint32_t> numbers;
};
Result<NumberedPiece> parse_piece_numbered(ByteView payload);

// A full file's sections, located; its stems and users read, its memories
// left where they lie.
struct Parsed {
  Header header;
  uint64_t memories = 0;
  ByteView memory_bytes;  // from the first memory's tag to the end tag, included
  std::vector<std::string_view> stems;  // the texts view `file`
  std::vector<std::string_view> users;  // user number n is users[n - 1]
};
Result<Parsed> parse(ByteView file);

// One memory of a full file; its stems stay valid until the next step.
struct MemoryView {
  MemoryId id;
  uint32_t user = 0;  // 0: no user
  uint8_t marks = 0;
  std::span<const uint32_t> stems;
};

// Walks a parsed file's memories: each `next` gives the next one, none after
// the last. An id not above the one before, a number of no stem or user, or
// stems not ascending is an error, as is a count other than the footer's.
class MemoryCursor {
 public:
  explicit MemoryCursor(const Parsed& parsed) : parsed_(parsed), in_(parsed.memory_bytes) {}
  Result<std::optional<MemoryView>> next();
  // Where the next memory begins in the file's bytes.
  const uint8_t* at() const { return in_.rest().data(); }

 private:
  const Parsed& parsed_;
  CodecReader in_;
  std::vector<uint32_t> stems_;
  std::optional<MemoryId> last_;
  uint64_t seen_ = 0;
};

// Builds `index` from a parsed file and the pieces after it, in order: each
// memory from the last piece that changes it, or else from the file, put
// once in ascending id order. The file's stems and users keep their numbers;
// the pieces' new ones follow. Nothing is left in it when the file does not
// read to its end.
Status restore(const Parsed& parsed, std::span<const NumberedPiece> pieces, WordIndex& index);

// Writes a new full file as a sibling temporary of its path (an
// AtomicFileWriter's), adding up its length and CRC-32 as it goes. Memories
// go in ascending id order; stems and users are numbered as they first come.
class Writer {
 public:
  Writer();

  Status open(const std::filesystem::path& path, const Header& header);
  uint32_t stem(std::string_view text);
  uint32_t user(const std::optional<std::string_view>& text);
  // A memory with the numbers stem() and user() gave (`stems` is sorted here).
  Status memory(const MemoryId& id, uint32_t user, uint8_t marks, std::vector<uint32_t>& stems);
  // The end tag, the stems, the users and the footer: the file's
  // description. It still lies under its temporary's name, unsynced.
  Result<SnapshotFile> finish();
  // Syncs the finished file, renames it over its path and syncs the folder.
  Status commit();

 private:
  Status spill(bool force = false);
  std::filesystem::path path_;
  std::optional<AtomicFileWriter> file_;
  CodecWriter buf_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  uint64_t memories_ = 0;
  std::optional<MemoryId> last_;
  bool finished_ = false;
  std::deque<std::string> stem_texts_, user_texts_;
  boost::unordered_flat_map<std::string_view, uint32_t> stems_, users_;
};

}  // namespace brain_core::words_file
