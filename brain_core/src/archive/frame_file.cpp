// Frames: a 4-byte little-endian unsigned length N followed by N bytes, with
// nothing between frames and no file header. The offset of a frame is the
// position of its length word. Frames are only ever appended; the one
// in-place change is an overwritten length word (a deleted sensitive payload
// gets length 0).
#include "archive/frame_file.hpp"

#include <fcntl.h>

#include <limits>
#include <string>

#include "core/encoding.hpp"

namespace brain_core {

namespace {
constexpr size_t kLengthWordSize = 4;
}

Result<FrameFile> FrameFile::open(const std::filesystem::path& path, bool truncate) {
  auto f = File::open(path, O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
  if (!f.ok()) return fail(std::move(f).error());
  auto size = f->size();
  if (!size.ok()) return fail(std::move(size).error());
  FrameFile out;
  out.file_ = std::move(*f);
  out.end_ = *size;
  return out;
}

std::string FrameFile::end_of_file(uint64_t offset, uint64_t wanted) const {
  const uint64_t left = offset < end_ ? end_ - offset : 0;
  return "unexpected end of file: " + path().string() + " at offset " + std::to_string(offset) + " needs " +
         std::to_string(wanted) + " bytes, " + std::to_string(left) + " remain";
}

Result<uint64_t> FrameFile::append_buffer(ByteView bytes) {
  const uint64_t at = end_;
  Status s = file_.pwrite_all(at, bytes);
  if (!s.ok()) {
    // Cut a partial write back off; when that fails too, the next append goes after it.
    if (!file_.truncate(at).ok()) {
      auto size = file_.size();
      if (size.ok()) end_ = *size;
    }
    return fail(std::move(s).error());
  }
  end_ = at + bytes.size();
  return at;
}

Result<uint64_t> FrameFile::append_bytes(std::span<const ByteView> parts) {
  if (parts.size() == 1) return append_buffer(parts[0]);
  size_t total = 0;
  for (ByteView p : parts) total += p.size();
  Bytes buf;
  buf.reserve(total);
  for (ByteView p : parts) buf.insert(buf.end(), p.begin(), p.end());
  return append_buffer(buf);
}

Result<uint64_t> FrameFile::append_frames(std::span<const ByteView> payloads) {
  size_t total = 0;
  for (ByteView p : payloads) {
    if (p.size() > std::numeric_limits<uint32_t>::max()) {
      return fail("write " + path().string() + ": a frame of " + std::to_string(p.size()) +
                  " bytes does not fit its 4-byte length");
    }
    total += kLengthWordSize + p.size();
  }
  CodecWriter w(total);
  for (ByteView p : payloads) w.u32(static_cast<uint32_t>(p.size())).raw(p);
  return append_buffer(w.view());
}

Status FrameFile::read_exact(uint64_t offset, void* out, size_t n) const {
  // Both checks are needed: offset + n may wrap around.
  if (offset > end_ || n > end_ - offset) return fail(end_of_file(offset, n));
  return file_.pread_exact(offset, out, n);
}

Result<uint32_t> FrameFile::read_length(uint64_t offset) const {
  uint8_t word[kLengthWordSize];
  Status s = read_exact(offset, word, sizeof word);
  if (!s.ok()) return fail(std::move(s).error());
  auto n = CodecReader(ByteView(word, sizeof word)).u32();
  return *n;  // four bytes were read, so the decoding cannot fail
}

Result<Bytes> FrameFile::read_frame(uint64_t offset) const {
  auto n = read_length(offset);
  if (!n.ok()) return fail(std::move(n).error());
  const uint64_t body = offset + kLengthWordSize;
  // Bounded by the file before anything is allocated: a damaged length word
  // cannot ask for gigabytes.
  if (*n > end_ - body) return fail(end_of_file(body, *n));
  Bytes out(*n);
  Status s = file_.pread_exact(body, out.data(), out.size());
  if (!s.ok()) return fail(std::move(s).error());
  return out;
}

Status FrameFile::write_length(uint64_t offset, uint32_t length) {
  if (offset > end_ || kLengthWordSize > end_ - offset) return fail(end_of_file(offset, kLengthWordSize));
  CodecWriter w(kLengthWordSize);
  w.u32(length);
  return file_.pwrite_all(offset, w.view());
}

Status FrameFile::sync() { return file_.datasync(); }

Status FrameFile::close() {
  end_ = 0;
  return file_.close();
}

}  // namespace brain_core
