// File format of the write-ahead log.
//
// A log file is records back to back from offset 0: no file header, no
// trailer, no padding. All integers are little-endian. A record is
//
//   offset            width        field
//        0                4        payload_len: length of the stored payload (at most 0x4000000)
//        4                4        header_len: always 128
//        8              128        header (below)
//      136      payload_len        stored payload: the payload bytes, or, when the log has a
//                                  key, their sealed form (nonce, ciphertext, tag: 28 bytes longer)
//      136 + payload_len  4        crc: CRC-32 (IEEE, reflected) of every earlier byte of the record
//
// so a record is payload_len + 140 bytes long. The header describes one
// memory (times are signed microseconds since the Unix epoch):
//
//   offset  type      field
//        0  u16       version, written as 1
//        2  u16       flags: bit 0 pinned, bit 1 superseded, bit 15 deleted
//        4  u32       op: 1 store, 2 update, 3 forget, 4 associate
//        8  16 bytes  memory id, its bytes in text order
//       24  i64       created_at
//       32  i64       updated_at
//       40  u8        memory_type
//       41  u8        modality
//       42  u8        primary_emotion
//       43  u8        reserved, 0
//       44  f32       valence
//       48  f32       arousal
//       52  f32       dominance
//       56  f32       importance
//       60  u32       reserved, 0
//       64  f32       importance_copy (the same value as importance)
//       68  u32       access_count
//       72  i64       last_accessed
//       80  f32       aux_value
//       84  u8        aux_byte_a
//       85  u8        aux_byte_b
//       86  u16       reserved, 0
//       88  u32       reserved, 0
//       92  32 bytes  reserved, zeros
//      124  u32       reserved, 0; never read
//
// The log may be split into numbered segments (wal_segments.cpp); every
// segment and the live file have this same format. The payload inside a
// record is described in wal_payload.cpp.
#include "wal/wal_format.hpp"

#include <cassert>
#include <cstring>
#include <string>

#include "core/digest.hpp"
#include "encoding.hpp"

namespace brain_core {

namespace {

// The header's fields in order, with the reserved bytes as zeros.
void put_header(CodecWriter& w, const WalHeader& h) {
  static constexpr std::array<uint8_t, 32> kZeros{};
  const auto u16 = [&w](uint16_t v) { w.u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); };
  u16(kWalHeaderVersion);
  u16(h.flags);
  w.u32(h.op).id(h.memory_id).i64(h.created_at).i64(h.updated_at);
  w.u8(h.memory_type).u8(h.modality).u8(h.primary_emotion).u8(0);
  w.f32(h.valence).f32(h.arousal).f32(h.dominance).f32(h.importance).u32(0);
  w.f32(h.importance_copy).u32(h.access_count).i64(h.last_accessed);
  w.f32(h.aux_value).u8(h.aux_byte_a).u8(h.aux_byte_b);
  u16(0);
  w.u32(0).fixed(kZeros).u32(0);
}

void get_header(CodecReader& r, WalHeader& h) {
  const auto u16 = [&r](uint16_t& v) {
    uint8_t lo = 0, hi = 0;
    r.u8(lo).u8(hi);
    v = static_cast<uint16_t>(lo | (hi << 8));
  };
  uint8_t reserved8 = 0;
  uint32_t reserved32 = 0;
  u16(h.version);
  u16(h.flags);
  r.u32(h.op).id(h.memory_id).i64(h.created_at).i64(h.updated_at);
  r.u8(h.memory_type).u8(h.modality).u8(h.primary_emotion).u8(reserved8);
  r.f32(h.valence).f32(h.arousal).f32(h.dominance).f32(h.importance).u32(reserved32);
  r.f32(h.importance_copy).u32(h.access_count).i64(h.last_accessed);
  r.f32(h.aux_value).u8(h.aux_byte_a).u8(h.aux_byte_b);
  // Bytes 86 to 127 are reserved and not read.
}

}  // namespace

WalHeaderBytes wal_header_serialize(const WalHeader& h) {
  CodecWriter w(kWalHeaderSize);
  put_header(w, h);
  // Invariant: the fields above add up to exactly 128 bytes.
  assert(w.size() == kWalHeaderSize);
  WalHeaderBytes out;
  std::memcpy(out.data(), w.view().data(), kWalHeaderSize);
  return out;
}

WalResult<WalHeader> wal_header_parse(ByteView bytes) {
  if (bytes.size() != kWalHeaderSize) {
    return wal_fail(WalErrorKind::kInvalidData, "invalid header size: expected " + std::to_string(kWalHeaderSize) +
                                                    ", got " + std::to_string(bytes.size()));
  }
  CodecReader r(bytes);
  WalHeader h;
  get_header(r, h);
  // 128 bytes always hold the fields read above.
  assert(r.ok());
  return h;
}

uint32_t wal_load_u32(const uint8_t* p) {
  uint32_t v = 0;
  CodecReader(ByteView(p, 4)).u32(v);
  return v;
}

uint32_t wal_record_crc(ByteView length_words, ByteView header, ByteView payload) {
  uint32_t crc = crc32_update(crc32_init(), length_words);
  crc = crc32_update(crc, header);
  return crc32_update(crc, payload);
}

WalFrame wal_frame(const WalHeader& header, ByteView payload) {
  WalFrame f;
  CodecWriter w(f.prefix.size());
  w.u32(static_cast<uint32_t>(payload.size())).u32(MAX_HEADER_LEN);
  put_header(w, header);
  assert(w.size() == f.prefix.size());
  std::memcpy(f.prefix.data(), w.view().data(), f.prefix.size());
  const ByteView prefix(f.prefix);
  const uint32_t crc = wal_record_crc(prefix.first(kWalLengthWordsSize), prefix.subspan(kWalLengthWordsSize), payload);
  for (size_t i = 0; i < kWalCrcSize; ++i) f.crc[i] = static_cast<uint8_t>(crc >> (8 * i));
  return f;
}

}  // namespace brain_core
