// Layout of a snapshot mark (little-endian):
//
//   offset  width  field
//        0      4  magic "VSNM"
//        4      4  version: 1, or 2 when delta files follow the files
//        8      8  watermark: segment number
//       16      8  watermark: offset in that segment
//       24      4  n, the number of files
//       28         n times: u16 name length, the name's bytes (no folder
//                  part), u64 file length, u32 CRC-32 of the whole file
//                  version 2 only: u32 d, the number of delta files, then d
//                  times: u16 name length, the name's bytes, u64 valid length
//   end - 4     4  CRC-32 of every earlier byte of the mark
//
// Bytes after the checksum are refused, as is any length that runs past it.
// A file name may come more than once (a mark written across a full write's
// renames, snapshot_mark.hpp): the delta files' pieces follow its first
// description.
#include "mas/snapshot/snapshot_mark.hpp"

#include <fcntl.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/read_only_mapping.hpp"

namespace brain_core {
namespace {

constexpr std::array<uint8_t, 4> kMagic{'V', 'S', 'N', 'M'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kVersionWithDeltas = 2;
// The magic, version, watermark and file count take 4 + 4 + 8 + 8 + 4 bytes.
constexpr size_t kFixedSize = 28;

void put32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  store_le32(b, v);
  out.insert(out.end(), b, b + 4);
}
void put64(Bytes& out, uint64_t v) {
  uint8_t b[8];
  store_le64(b, v);
  out.insert(out.end(), b, b + 8);
}
Status put_mark_name(Bytes& out, const std::string& name) {
  // The length is stored in 16 bits, so a longer name must be refused before the cast cuts its
  // size.
  if (name.size() > 0xFFFF) return fail("snapshot file name too long: " + name);
  uint8_t len[2];
  store_le16(len, static_cast<uint16_t>(name.size()));
  out.insert(out.end(), len, len + 2);
  out.insert(out.end(), name.begin(), name.end());
  return {};
}

// Reads a name at `pos` of `b` (up to `body`) followed by `tail` more bytes.
Result<std::string> take_mark_name(const Bytes& b, size_t body, size_t& pos, size_t tail) {
  if (body - pos < 2) return fail("snapshot mark torn");
  const size_t len = load_le16(b.data() + pos);
  pos += 2;
  if (body - pos < len + tail) return fail("snapshot mark torn");
  std::string name(reinterpret_cast<const char*>(b.data() + pos), len);
  pos += len;
  // The name is later joined to the snapshot folder, so one that is empty, has a folder part or is
  // a dot entry cannot stand for a file in it.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return fail("snapshot mark names a bad file");
  }
  return name;
}

}  // namespace

Status write_snapshot_mark(const std::filesystem::path& path, const SnapshotMark& mark) {
  // Encoding comes first, so a name too long to store fails before the file is written.
  auto out = encode_snapshot_mark(mark);
  if (!out) return fail(out.error());
  return write_file_atomic(path, *out);
}

// The version follows from whether there are delta files, so a mark without them keeps the version
// 1 layout. One file with a 6-byte name and no deltas gives 28 + (2 + 6 + 12) + 4 = 52 bytes.
Result<Bytes> encode_snapshot_mark(const SnapshotMark& mark) {
  Bytes out(kMagic.begin(), kMagic.end());
  put32(out, mark.deltas.empty() ? kVersion : kVersionWithDeltas);
  put64(out, mark.watermark.segment);
  put64(out, mark.watermark.offset);
  put32(out, static_cast<uint32_t>(mark.files.size()));
  for (const SnapshotFile& f : mark.files) {
    if (auto s = put_mark_name(out, f.name); !s) return fail(s.error());
    put64(out, f.size);
    put32(out, f.crc);
  }
  if (!mark.deltas.empty()) {
    put32(out, static_cast<uint32_t>(mark.deltas.size()));
    for (const SnapshotDelta& d : mark.deltas) {
      if (auto s = put_mark_name(out, d.name); !s) return fail(s.error());
      put64(out, d.valid_length);
    }
  }
  // The checksum is computed before its own four bytes are appended, so it covers exactly what
  // precedes it.
  put32(out, crc32(out));
  return out;
}

Result<SnapshotMark> read_snapshot_mark(const std::filesystem::path& path) {
  auto read = read_file_if_exists(path);
  if (!read) return fail(read.error());
  if (!*read) return fail("snapshot mark missing");
  auto damaged = [&](const std::string& why) { return fail(path.filename().string() + ": " + why); };
  const Bytes& b = **read;
  // From here on the fixed fields can be loaded without bounds checks, and `body` is at least 28.
  if (b.size() < kFixedSize + 4) return damaged("snapshot mark torn: " + std::to_string(b.size()) + " bytes");
  const size_t body = b.size() - 4;
  // The checksum is compared before any field is used, so a damaged mark is reported as such and
  // not as an odd version or name.
  if (crc32(ByteView(b).first(body)) != load_le32(b.data() + body)) return damaged("snapshot mark checksum mismatch");
  if (!std::equal(kMagic.begin(), kMagic.end(), b.begin())) return damaged("not a snapshot mark");
  const uint32_t version = load_le32(b.data() + 4);
  if (version != kVersion && version != kVersionWithDeltas) {
    return damaged("snapshot mark version " + std::to_string(version));
  }
  SnapshotMark mark;
  mark.watermark = WalPosition{load_le64(b.data() + 8), load_le64(b.data() + 16)};
  const uint32_t n = load_le32(b.data() + 24);
  size_t pos = kFixedSize;
  // The count sizes no allocation. Each turn uses up bytes of the body or fails, so a count that
  // is too large ends as a torn mark.
  for (uint32_t i = 0; i < n; ++i) {
    auto name = take_mark_name(b, body, pos, 12);
    if (!name) return damaged(name.error());
    SnapshotFile f;
    f.name = std::move(*name);
    f.size = load_le64(b.data() + pos);
    f.crc = load_le32(b.data() + pos + 8);
    pos += 12;
    mark.files.push_back(std::move(f));
  }
  if (version == kVersionWithDeltas) {
    if (body - pos < 4) return damaged("snapshot mark torn");
    const uint32_t d = load_le32(b.data() + pos);
    pos += 4;
    for (uint32_t i = 0; i < d; ++i) {
      auto name = take_mark_name(b, body, pos, 8);
      if (!name) return damaged(name.error());
      // `pos` still points at the length here, as taking the name stopped right after it.
      mark.deltas.push_back(SnapshotDelta{std::move(*name), load_le64(b.data() + pos)});
      pos += 8;
    }
  }
  // `pos` must land exactly on the checksum. Bytes left between the last entry and it mean that
  // the counts do not describe the whole body.
  if (pos != body) return damaged("snapshot mark has trailing bytes");
  return mark;
}

// Reads the file in chunks of up to 1 MiB, so memory use does not grow with its size. With
// `prefix`, only that many leading bytes are counted and checksummed, and whatever follows them is
// ignored. A prefix of 1,500,000 asks for 1,048,576 bytes and then, if that read was full, for
// 451,424.
Result<SnapshotFile> describe_snapshot_file(const std::filesystem::path& folder, const std::string& name,
                                            std::optional<uint64_t> prefix) {
  auto file = File::open(folder / name, O_RDONLY);
  if (!file) return fail(file.error());
  SnapshotFile out{name, 0, crc32_init()};
  const uint64_t limit = prefix.value_or(UINT64_MAX);
  Bytes chunk(size_t{1} << 20);
  while (out.size < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit - out.size));
    auto got = file->pread_some(out.size, chunk.data(), want);
    if (!got) return fail(got.error());
    // Zero bytes means the end of the file: the normal finish without a prefix, but a failure with
    // one, since the loop runs only while bytes are still wanted.
    if (*got == 0) {
      if (prefix) return fail(name + " is shorter than the mark says");
      break;
    }
    out.crc = crc32_update(out.crc, ByteView(chunk).first(*got));
    // A read may return less than was asked for, so the next offset follows from what arrived.
    out.size += *got;
  }
  return out;
}

// The pointer leads into `mark.deltas` and holds only as long as that vector is unchanged. Null
// means that the mark names no such delta file.
const SnapshotDelta* find_snapshot_delta(const SnapshotMark& mark, const std::string& name) {
  for (const SnapshotDelta& d : mark.deltas) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

Result<SnapshotFile> write_snapshot_file(File& file, const std::string& name, ByteView bytes) {
  Status written;
  uint32_t crc = 0;
  // The write and the checksum both only read `bytes` and set separate variables, which are looked
  // at once both are done. The CRC is that of the memory, not of bytes read back from the file.
  tbb::parallel_invoke([&] { written = file.pwrite_all(0, bytes); }, [&] { crc = crc32_parallel(bytes); });
  if (!written) return fail(written.error());
  // The description is returned only after the sync and the close succeed, so a caller does not
  // get one for a file whose flush failed.
  if (auto s = file.sync(); !s) return fail(s.error());
  if (auto s = file.close(); !s) return fail(s.error());
  return SnapshotFile{name, bytes.size(), crc};
}

Result<std::vector<SnapshotFile>> verify_snapshot_files(const std::filesystem::path& folder, const SnapshotMark& mark) {
  std::vector<SnapshotFile> matched;
  for (const SnapshotFile& first : mark.files) {
    auto named = [&](const SnapshotFile& f) { return f.name == first.name; };
    // A name described more than once is checked at its first occurrence against all its
    // descriptions, so the result has one entry per name.
    if (std::any_of(matched.begin(), matched.end(), named)) continue;
    const std::filesystem::path path = folder / first.name;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return fail(first.name + ": " + io_error_text("stat", path, ec.value()));
    // Mapped, so the checksum of a large file is taken side by side.
    ReadOnlyMapping mapping;
    // An empty file cannot be mapped, so it is matched as an empty view.
    if (size > 0) {
      if (auto s = mapping.open(path); !s) return fail(first.name + ": " + s.error());
    }
    auto same = match_snapshot_bytes(mark, first.name, mapping.bytes());
    if (!same) return fail(same.error());
    matched.push_back(std::move(*same));
  }
  return matched;
}

// Returns the first description of `name` that fits both size and CRC. If the mark gives the name
// with 100 and then 120 bytes, a 120-byte view skips the first and is checked against the second.
// `crc_of`, when set, replaces the default checksum and must give the same values as the mark's.
Result<SnapshotFile> match_snapshot_bytes(const SnapshotMark& mark, const std::string& name, ByteView bytes,
                                          const std::function<uint32_t(ByteView)>& crc_of) {
  const SnapshotFile* first = nullptr;
  std::optional<uint32_t> crc;
  for (const SnapshotFile& f : mark.files) {
    if (f.name != name) continue;
    if (first == nullptr) first = &f;
    if (f.size != bytes.size()) continue;
    // Computed at the first description of equal size and reused for later ones, so a size
    // mismatch costs no pass over the bytes.
    if (!crc) crc = crc_of ? crc_of(bytes) : crc32_parallel(bytes);
    if (*crc == f.crc) return f;
  }
  if (first == nullptr) return fail("the mark does not name " + name);
  // A CRC was computed only if some size agreed, so this tells wrong content from a wrong length.
  if (crc) return fail(name + " checksum mismatch");
  return fail(name + " is " + std::to_string(bytes.size()) + " bytes, the mark says " + std::to_string(first->size));
}

bool first_described(const SnapshotMark& mark, const SnapshotFile& file) {
  for (const SnapshotFile& f : mark.files) {
    // The first entry with the name decides. A file that equals only a later description gives
    // false.
    if (f.name == file.name) return f == file;
  }
  return false;
}

}  // namespace brain_core
