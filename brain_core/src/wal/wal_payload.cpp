// The memory engine's log payload, byte for byte.
//
// As written (before the log seals it):
//
//   offset  width  content
//        0      4  "MASW" (4D 41 53 57)
//        4      1  version, 2
//        5   rest  MasWalPayloadV2 in the record encoding (encoding.cpp):
//                    op          u32 (0: the header's op applies)
//                    content     byte string
//                    embedding   list of f32
//                    tags        list of texts
//                    reason      optional text
//                    from_id     optional raw 16-byte id
//                    to_id       optional raw 16-byte id
//                    edge_type   optional u8
//                    strength    optional f32
//
// Older forms that a reader still accepts:
//   version 1  "MASW" directly followed by the first five fields (no version byte);
//   raw        any other bytes: the whole payload is the content.
// A version 2 read that fails falls back to a version 1 read from offset 4
// (the version byte then reads as the low byte of op), and that to raw.
#include "wal/wal_payload.hpp"

#include <algorithm>

namespace brain_core {

namespace {

// The five fields both versions start with.
template <class P>
void get_v1_fields(CodecReader& r, P& p) {
  r.u32(p.op).bytes(p.content).f32_vec(p.embedding).str_vec(p.tags).opt_str(p.reason);
}

void get_v2(CodecReader& r, MasWalPayloadV2& p) {
  get_v1_fields(r, p);
  r.opt_id(p.from_id).opt_id(p.to_id).opt_u8(p.edge_type).opt_f32(p.strength);
}

bool starts_with_magic(ByteView b) {
  return b.size() >= MAS_WAL_MAGIC.size() && std::equal(MAS_WAL_MAGIC.begin(), MAS_WAL_MAGIC.end(), b.begin());
}

}  // namespace

Bytes encode_mas_wal_payload(const MasWalPayloadV2& p) {
  return codec_encode([&p](CodecWriter& w) {
    w.fixed(MAS_WAL_MAGIC).u8(kMasWalPayloadVersion);
    w.u32(p.op).bytes(p.content).f32_vec(p.embedding).str_vec(p.tags).opt_str(p.reason);
    w.opt_id(p.from_id).opt_id(p.to_id).opt_u8(p.edge_type).opt_f32(p.strength);
  });
}

Decoded<MasWalPayloadV2> decode_mas_wal_payload_v2(ByteView bytes) {
  return codec_decode<MasWalPayloadV2>(bytes, get_v2);
}

Decoded<MasWalPayloadV1> decode_mas_wal_payload_v1(ByteView bytes) {
  return codec_decode<MasWalPayloadV1>(bytes, get_v1_fields<MasWalPayloadV1>);
}

MasWalPayloadV2 decode_mas_wal_payload(ByteView bytes, uint32_t header_op) {
  if (starts_with_magic(bytes)) {
    if (bytes.size() > MAS_WAL_MAGIC.size() && bytes[MAS_WAL_MAGIC.size()] == kMasWalPayloadVersion) {
      auto v2 = decode_mas_wal_payload_v2(bytes.subspan(MAS_WAL_MAGIC.size() + 1));
      if (v2.ok()) return std::move(v2).value();
    }
    auto v1 = decode_mas_wal_payload_v1(bytes.subspan(MAS_WAL_MAGIC.size()));
    if (v1.ok()) {
      MasWalPayloadV1& p = v1.value();
      MasWalPayloadV2 out;
      out.op = p.op;
      out.content = std::move(p.content);
      out.embedding = std::move(p.embedding);
      out.tags = std::move(p.tags);
      out.reason = std::move(p.reason);
      return out;
    }
  }
  MasWalPayloadV2 raw;
  raw.op = header_op;
  raw.content.assign(bytes.begin(), bytes.end());
  return raw;
}

}  // namespace brain_core
