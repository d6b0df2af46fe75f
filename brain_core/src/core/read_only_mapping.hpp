// A whole file mapped read-only, for loaders that parse a large file in
// place (a snapshot, a saved state) rather than copy it into a buffer first.
//
// A reader that passes through a file once (a full write merging a file
// with its pieces) maps it without reading it ahead and lets go of the pages
// it has passed, so that no more of the file than it is working on counts in
// the process's resident memory: a page let go and touched again is read
// again from the file (the page cache), never lost.
//
// A loader that keeps values where they lie (a start's vectors) holds the
// mapping as long as any of them, and later lets go of the file without
// moving them: the pages become memory of the process's own at the same
// addresses (let_go_of_file), so that a later save may replace or cut the
// file and its disk space is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace brain_core {

class ReadOnlyMapping {
 public:
  ReadOnlyMapping() = default;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping(ReadOnlyMapping&& o) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& o) noexcept;
  ~ReadOnlyMapping();

  // Maps the whole file; an empty file is an error (nothing to map). With
  // `read_ahead` every page is read in at once (for a file read whole and
  // kept); without it, pages are read as they are touched.
  Status open(const std::filesystem::path& path, bool read_ahead = true);
  ByteView bytes() const { return ByteView(static_cast<const uint8_t*>(data_), size_); }

  // Lets go of the whole pages within bytes [from, to): they leave the
  // process's resident memory and are read again if touched. Not those the
  // mapping let go of the file for (the pages are their only copy).
  void release(size_t from, size_t to) const;
  void release_all() const { release(0, size_); }

  // The CRC-32 of the whole file, summed a stretch at a time over the pool,
  // each stretch's pages let go once summed.
  uint32_t crc32_letting_go() const;

  // Copies the bytes, a stretch at a time, into memory of the process's own
  // that then takes each stretch's place at the same addresses: readers of
  // the bytes, on any thread meanwhile, read the same values throughout,
  // and afterwards the file is no longer mapped (it may be replaced, cut or
  // removed, and its space is freed once it is). Done once; a failure leaves
  // the stretches not yet moved mapped from the file, still readable.
  Status let_go_of_file();
  // Keeps only the first `n` bytes mapped (the pages past the one holding
  // byte n-1 are unmapped): a file its owner may later cut back to `n` bytes
  // or more is then never read past its end, not even by let_go_of_file.
  void shrink_to(size_t n);
  bool holds_file() const { return data_ != nullptr && own_until_ < size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  size_t own_until_ = 0;  // bytes [0, own_until_) are the process's own: no file behind them
};

}  // namespace brain_core
