// A flat file of length-prefixed frames, the shape of archive_log.dat,
// archive_payloads.dat, pii.enc, archive_tags.dat and audit.log.
//
// `FrameFile` appends at the end of the file and reads frames back at the
// offsets the appends returned. It distrusts what it reads: a length word
// that runs past the end of the file is refused before anything is
// allocated. It keeps no lock: its owner serialises every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/bytes.hpp"
#include "core/file_io.hpp"
#include "core/result.hpp"

namespace brain_core {

class FrameFile {
 public:
  FrameFile() = default;
  FrameFile(FrameFile&&) noexcept = default;
  FrameFile& operator=(FrameFile&&) noexcept = default;

  // Opens the file for reading and writing, creating it when missing; only
  // `truncate` empties an existing file.
  static Result<FrameFile> open(const std::filesystem::path& path, bool truncate = false);

  bool is_open() const { return file_.is_open(); }
  const std::filesystem::path& path() const { return file_.path(); }
  // The file's length: where the next append goes.
  uint64_t size() const { return end_; }

  // Appends the byte strings one after another with a single write and
  // returns the offset of the first. A failed write is cut back off the
  // file, so no partial frame is left behind (when even that fails, later
  // appends go after the partial bytes and nothing points at them).
  Result<uint64_t> append_bytes(std::span<const ByteView> parts);
  // Appends each payload as a frame (4-byte little-endian length N, then the
  // N bytes), all with a single write; returns the offset of the first frame.
  // A payload of 4 GiB or more does not fit a length word and is refused.
  Result<uint64_t> append_frames(std::span<const ByteView> payloads);
  Result<uint64_t> append_frame(ByteView payload) { return append_frames(std::span<const ByteView>(&payload, 1)); }

  // The length word of the frame at `offset`.
  Result<uint32_t> read_length(uint64_t offset) const;
  // The N bytes of the frame at `offset`.
  Result<Bytes> read_frame(uint64_t offset) const;
  // Exactly `n` bytes at `offset`, which must lie inside the file.
  Status read_exact(uint64_t offset, void* out, size_t n) const;
  // Overwrites the length word of the frame at `offset` in place.
  Status write_length(uint64_t offset, uint32_t length);

  Status sync();
  Status close();

 private:
  Result<uint64_t> append_buffer(ByteView bytes);
  std::string end_of_file(uint64_t offset, uint64_t wanted) const;

  File file_;
  // The file's length. Invariant: equal to the size on disk, since every
  // change of the file goes through this object.
  uint64_t end_ = 0;
};

}  // namespace brain_core
