// The memory engine's log payload, byte for byte.
//
// As written (before the log seals it):
//
//   offset  width  content
//        0      4  "MASW" (4D 41 53 57)
//        4      1  version, 2
//        5   rest  MasWalPayloadV2 in the record encoding (core/encoding.cpp):
//                    op          u32 (0: the header's op applies)
//                    content     byte string
//                    embedding   list of f32
//                    tags        list of texts
//                    reason      optional text
//                    from_id     optional raw 16-byte id
//                    to_id       optional raw 16-byte id
//                    edge_type   optional u8
//                    strength    optional f32
//   after  rest  the trailer: zero or more entries up to the payload's end
//
// A trailer entry, in the record encoding:
//
//   offset  width  content
//        0      1  tag
//        1      8  body length n (u64 LE)
//        9      n  body
//
// Tag 1, the store's idempotency key; its body:
//
//        0      8  expires_at: Unix seconds at which the key's window ends (i64 LE)
//        8      8  key length k (u64 LE)
//       16      k  the key's UTF-8 bytes, exactly as the caller gave them
//
// A reader skips entries whose tag it does not know. An entry whose length
// runs past the payload's end, or a tag 1 body that does not read whole,
// ends the trailer: what came before it stands. Readers that know no trailer
// stop at the record's end and never look at it.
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

constexpr uint8_t kTrailerIdempotencyKey = 1;

size_t idempotency_body_size(const WalIdempotencyKey& k) { return 8 + kCodecLenSize + k.key.size(); }

// The trailer's entries in `rest`, the bytes after the record.
void read_trailer(ByteView rest, MasWalPayloadV2& p) {
  CodecReader r(rest);
  while (r.remaining() > 0) {
    uint8_t tag = 0;
    uint64_t n = 0;
    if (!r.u8(tag).count(n, 1).ok()) return;
    Bytes body(static_cast<size_t>(n));
    if (!r.raw(body).ok()) return;
    if (tag != kTrailerIdempotencyKey) continue;
    WalIdempotencyKey key;
    CodecReader b(body);
    if (!b.i64(key.expires_at).str(key.key).ok()) return;
    p.idempotency = std::move(key);
  }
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
    if (p.idempotency) {
      w.u8(kTrailerIdempotencyKey).len(idempotency_body_size(*p.idempotency));
      w.i64(p.idempotency->expires_at).str(p.idempotency->key);
    }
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
      CodecReader r(bytes.subspan(MAS_WAL_MAGIC.size() + 1));
      MasWalPayloadV2 v2;
      get_v2(r, v2);
      if (r.ok()) {
        read_trailer(r.rest(), v2);
        return v2;
      }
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
