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
//       92  u64       ttl_days, the memory's time to live in days as the bits
//                     of an f64; 0 when it has none (files written before it
//                     was carried hold 0 here). A value below 2^52 (an f64
//                     too small to be a time to live) or the bits of a NaN is
//                     read as a plain signed day count, as the first writers
//                     of this field stored it
//      100  16 bytes  replaces: the id of the version this memory replaces
//                     (its previous version), its bytes in text order; zeros
//                     when it replaces none. An update writes the new version
//                     first with this id, then the old version marked
//                     superseded, both in one write: a replay that meets the
//                     new version alone (the pair cut by a crash) marks the
//                     version it names superseded by it, so the chain of
//                     versions survives a restart either way
//      116  12 bytes  reserved, zeros; never read
//
// The log may be split into numbered segments (wal_segments.cpp); every
// segment and the live file have this same format. The payload inside a
// record is described in wal_payload.cpp.
#include "wal/wal_format.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/digest.hpp"
#include "core/endian.hpp"

namespace brain_core {

namespace {

// Bits of f64 values from 2^52 up are no subnormals: a plain day count below
// that is what the first writers of the field stored.
constexpr uint64_t kPlainDayCountBelow = uint64_t{1} << 52;

uint64_t ttl_bits(int64_t days) {
  return days == 0 ? 0 : std::bit_cast<uint64_t>(static_cast<double>(days));
}

int64_t ttl_from_bits(uint64_t bits) {
  const double days = std::bit_cast<double>(bits);
  if (bits < kPlainDayCountBelow || std::isnan(days)) return static_cast<int64_t>(bits);
  // Saturates at the i64 range; a fraction of a day is cut off.
  if (days >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (days <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(days);
}

// Writes the header at `p`; reserved bytes must already be zero.
void put_header(uint8_t* p, const WalHeader& h) {
  store_le16(p + 0, kWalHeaderVersion);
  store_le16(p + 2, h.flags);
  store_le32(p + 4, h.op);
  std::memcpy(p + 8, h.memory_id.bytes.data(), 16);
  store_le64(p + 24, static_cast<uint64_t>(h.created_at));
  store_le64(p + 32, static_cast<uint64_t>(h.updated_at));
  p[40] = h.memory_type;
  p[41] = h.modality;
  p[42] = h.primary_emotion;
  store_le_f32(p + 44, h.valence);
  store_le_f32(p + 48, h.arousal);
  store_le_f32(p + 52, h.dominance);
  store_le_f32(p + 56, h.importance);
  store_le_f32(p + 64, h.importance_copy);
  store_le32(p + 68, h.access_count);
  store_le64(p + 72, static_cast<uint64_t>(h.last_accessed));
  store_le_f32(p + 80, h.aux_value);
  p[84] = h.aux_byte_a;
  p[85] = h.aux_byte_b;
  store_le64(p + 92, ttl_bits(h.ttl_days));
  std::memcpy(p + 100, h.replaces.bytes.data(), 16);
}

}  // namespace

WalHeaderBytes wal_header_serialize(const WalHeader& h) {
  WalHeaderBytes out{};
  put_header(out.data(), h);
  return out;
}

WalResult<WalHeader> wal_header_parse(ByteView bytes) {
  if (bytes.size() != kWalHeaderSize) {
    return wal_fail(WalErrorKind::kInvalidData, "invalid header size: expected " + std::to_string(kWalHeaderSize) +
                                                    ", got " + std::to_string(bytes.size()));
  }
  const uint8_t* p = bytes.data();
  WalHeader h;
  h.version = load_le16(p + 0);
  h.flags = load_le16(p + 2);
  h.op = load_le32(p + 4);
  h.memory_id = MemoryId::from_bytes(p + 8);
  h.created_at = static_cast<int64_t>(load_le64(p + 24));
  h.updated_at = static_cast<int64_t>(load_le64(p + 32));
  h.memory_type = p[40];
  h.modality = p[41];
  h.primary_emotion = p[42];
  h.valence = load_le_f32(p + 44);
  h.arousal = load_le_f32(p + 48);
  h.dominance = load_le_f32(p + 52);
  h.importance = load_le_f32(p + 56);
  h.importance_copy = load_le_f32(p + 64);
  h.access_count = load_le32(p + 68);
  h.last_accessed = static_cast<int64_t>(load_le64(p + 72));
  h.aux_value = load_le_f32(p + 80);
  h.aux_byte_a = p[84];
  h.aux_byte_b = p[85];
  h.ttl_days = ttl_from_bits(load_le64(p + 92));
  h.replaces = MemoryId::from_bytes(p + 100);
  // Bytes 86 to 91 and 116 to 127 are reserved and not read.
  return h;
}

uint32_t wal_record_crc(ByteView length_words, ByteView header, ByteView payload) {
  uint32_t crc = crc32_update(crc32_init(), length_words);
  crc = crc32_update(crc, header);
  return crc32_update(crc, payload);
}

WalFrame wal_frame(const WalHeader& header, ByteView payload) {
  WalFrame f{};
  store_le32(f.prefix.data(), static_cast<uint32_t>(payload.size()));
  store_le32(f.prefix.data() + 4, MAX_HEADER_LEN);
  put_header(f.prefix.data() + kWalLengthWordsSize, header);
  const ByteView prefix(f.prefix);
  store_le32(f.crc.data(), wal_record_crc(prefix.first(kWalLengthWordsSize), prefix.subspan(kWalLengthWordsSize), payload));
  return f;
}

}  // namespace brain_core
