// Layout of a delta file (little-endian): pieces one after another, each a
// 64-byte header followed by its payload.
//
//   offset  width  field
//        0      4  magic "VDLT"
//        4      4  version, 1
//        8      8  sequence number: 1 for the piece that follows the full
//                  file, one more for each piece after it
//       16      8  the full file's length
//       24      4  the full file's CRC-32
//       28      8  watermark: log segment number
//       36      8  watermark: offset in that segment
//       44      8  payload length
//       52      4  CRC-32 of the payload
//       56      4  zero
//       60      4  CRC-32 of bytes 0 to 59 of this header
//       64      n  payload (its layout belongs to the tier)
//
// The header's own checksum comes before the payload's is trusted, so a torn
// header is never read as a length.
#include "mas/snapshot/delta_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/digest.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "wal/wal_segments.hpp"

namespace brain_core {
namespace {

constexpr std::array<uint8_t, 4> kDeltaMagic{'V', 'D', 'L', 'T'};
constexpr uint32_t kDeltaVersion = 1;
constexpr size_t kDeltaHeader = kDeltaPieceOverhead;

struct DeltaHeader {
  uint64_t sequence = 0;
  DeltaBase base;
  WalPosition watermark;
  uint64_t payload_size = 0;
  uint32_t payload_crc = 0;
};

std::array<uint8_t, kDeltaHeader> encode_delta_header(const DeltaHeader& h) {
  std::array<uint8_t, kDeltaHeader> b{};
  std::copy(kDeltaMagic.begin(), kDeltaMagic.end(), b.begin());
  store_le32(b.data() + 4, kDeltaVersion);
  store_le64(b.data() + 8, h.sequence);
  store_le64(b.data() + 16, h.base.size);
  store_le32(b.data() + 24, h.base.crc);
  store_le64(b.data() + 28, h.watermark.segment);
  store_le64(b.data() + 36, h.watermark.offset);
  store_le64(b.data() + 44, h.payload_size);
  store_le32(b.data() + 52, h.payload_crc);
  store_le32(b.data() + 60, crc32(ByteView(b).first(60)));
  return b;
}

Result<DeltaHeader> decode_delta_header(ByteView b) {
  if (crc32(b.first(60)) != load_le32(b.data() + 60)) return fail("header checksum mismatch");
  if (!std::equal(kDeltaMagic.begin(), kDeltaMagic.end(), b.begin())) return fail("not a delta piece");
  if (load_le32(b.data() + 4) != kDeltaVersion) return fail("delta piece version " + std::to_string(load_le32(b.data() + 4)));
  DeltaHeader h;
  h.sequence = load_le64(b.data() + 8);
  h.base = DeltaBase{load_le64(b.data() + 16), load_le32(b.data() + 24)};
  h.watermark = WalPosition{load_le64(b.data() + 28), load_le64(b.data() + 36)};
  h.payload_size = load_le64(b.data() + 44);
  h.payload_crc = load_le32(b.data() + 52);
  return h;
}

// Why the piece with header `h` at `pos` cannot follow the pieces taken so
// far; empty when it can.
std::string delta_refusal(const DeltaChain& chain, const DeltaHeader& h, const DeltaBase& base, const WalPosition& from,
                    const std::optional<WalPosition>& until) {
  const uint64_t want = chain.pieces.size() + 1;
  if (h.base != base) return "it applies to another full file";
  if (h.sequence != want) return "sequence " + std::to_string(h.sequence) + " where " + std::to_string(want) + " was due";
  const WalPosition& after = chain.pieces.empty() ? from : chain.pieces.back().watermark;
  if (h.watermark < after) return "its watermark " + to_string(h.watermark) + " lies before " + to_string(after);
  if (until && *until < h.watermark) {
    return "its watermark " + to_string(h.watermark) + " lies past the log's end " + to_string(*until);
  }
  return {};
}

}  // namespace

std::filesystem::path delta_path_for(const std::filesystem::path& full) {
  std::filesystem::path out = full;
  out += ".delta";
  return out;
}

Result<DeltaChain> read_delta_chain(const std::filesystem::path& path, uint64_t valid_length, const DeltaBase& base,
                                    const WalPosition& from, const std::optional<WalPosition>& until,
                                    bool release_as_read) {
  DeltaChain chain;
  if (valid_length == 0) return chain;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (!path_exists(path)) {
      chain.stopped = path.filename().string() + " is missing";
      return chain;
    }
    return fail(io_error_text("stat", path, ec.value()));
  }
  // Read in place: each piece's checksum is the read of its bytes, and a
  // loader may keep the pieces' bytes where they lie.
  if (size > 0) {
    if (auto s = chain.file.open(path, !release_as_read); !s) return fail(s.error());
  }
  const uint64_t have = std::min<uint64_t>(chain.file.bytes().size(), valid_length);
  chain.bytes = chain.file.bytes().first(have);

  const ByteView all = chain.bytes;
  uint64_t pos = 0;
  auto stop = [&](const std::string& why) {
    chain.stopped = path.filename().string() + ": piece " + std::to_string(chain.pieces.size() + 1) + " at byte " +
                    std::to_string(pos) + " refused: " + why;
  };
  while (pos < have) {
    if (have - pos < kDeltaHeader) {
      stop("torn header");
      break;
    }
    auto h = decode_delta_header(all.subspan(pos, kDeltaHeader));
    if (!h) {
      stop(h.error());
      break;
    }
    if (h->payload_size > have - pos - kDeltaHeader) {
      stop("torn payload");
      break;
    }
    const ByteView payload = all.subspan(pos + kDeltaHeader, h->payload_size);
    const uint32_t crc = crc32_parallel(payload);
    if (release_as_read) chain.file.release(pos, pos + kDeltaHeader + h->payload_size);
    if (crc != h->payload_crc) {
      stop("payload checksum mismatch");
      break;
    }
    if (std::string why = delta_refusal(chain, *h, base, from, until); !why.empty()) {
      stop(why);
      break;
    }
    chain.pieces.push_back(DeltaPiece{h->sequence, h->watermark, payload});
    pos += kDeltaHeader + h->payload_size;
  }
  chain.taken_length = pos;
  if (chain.stopped.empty() && have < valid_length) {
    chain.stopped = path.filename().string() + " is " + std::to_string(size) + " bytes, its mark says " +
                    std::to_string(valid_length);
  }
  return chain;
}

Result<uint64_t> append_delta_piece(const std::filesystem::path& path, uint64_t at, const DeltaBase& base,
                                    uint64_t sequence, const WalPosition& watermark, std::span<const ByteView> parts) {
  const bool created = at == 0 || !path_exists(path);
  // A file begun again is a new file, never the old one cut: a loader may
  // still read its pieces where they lie in a mapping of the old one, whose
  // pages cutting would take away; removed, it stays readable to them.
  if (at == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
    return fail(io_error_text("unlink", path, errno));
  }
  auto file = File::open(path, O_RDWR | O_CREAT);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  if (*size < at) return fail(path.filename().string() + " is shorter than its mark says");
  // An append that no mark took up is cut: the next piece follows the last
  // marked one.
  if (*size > at) {
    if (auto s = file->truncate(at); !s) return fail(s.error());
  }
  DeltaHeader h;
  h.sequence = sequence;
  h.base = base;
  h.watermark = watermark;
  h.payload_crc = crc32_init();
  for (ByteView part : parts) {
    h.payload_crc = crc32_update(h.payload_crc, part);
    h.payload_size += part.size();
  }
  const auto header = encode_delta_header(h);
  uint64_t pos = at;
  if (auto s = file->pwrite_all(pos, header); !s) return fail(s.error());
  pos += header.size();
  for (ByteView part : parts) {
    if (auto s = file->pwrite_all(pos, part); !s) return fail(s.error());
    pos += part.size();
  }
  if (auto s = file->datasync(); !s) return fail(s.error());
  if (created) {
    if (auto s = fsync_dir(path.parent_path()); !s) return fail(s.error());
  }
  return pos;
}

std::optional<WalPosition> delta_log_end(const std::filesystem::path& wal) {
  auto segments = wal_list_segments(wal);
  if (!segments) return std::nullopt;
  std::error_code ec;
  const uint64_t live = std::filesystem::exists(wal, ec) ? std::filesystem::file_size(wal, ec) : 0;
  if (ec) return std::nullopt;
  return WalPosition{segments->empty() ? 1 : segments->back().number + 1, live};
}

bool DeltaPolicy::rewrite_due(uint64_t full_size, uint64_t delta_size) const {
  if (delta_size == 0) return false;
  if (full_size + delta_size <= floor) return true;
  return static_cast<double>(delta_size) >= share * static_cast<double>(full_size);
}

}  // namespace brain_core
