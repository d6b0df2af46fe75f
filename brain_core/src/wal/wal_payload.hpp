// The memory engine's log payload: what a write-ahead-log record carries
// besides its fixed header (the memory's content, embedding and tags, the
// reason of a forget, the two ends of an association).
//
// `encode_mas_wal_payload` writes the version 2 form; `decode_mas_wal_payload`
// reads the version 2, version 1 and raw forms and never fails (layouts at the
// top of wal_payload.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/memory_id.hpp"

namespace brain_core {

inline constexpr std::array<uint8_t, 4> MAS_WAL_MAGIC = {'M', 'A', 'S', 'W'};
inline constexpr uint8_t kMasWalPayloadVersion = 2;

// The idempotency key a store was made under, and when the key's window
// ends (Unix seconds). It travels in the payload's trailer, after the record.
struct WalIdempotencyKey {
  std::string key;
  int64_t expires_at = 0;

  bool operator==(const WalIdempotencyKey&) const = default;
};

struct MasWalPayloadV2 {
  uint32_t op = 0;  // a WalOp; 0 means that the header's op applies
  Bytes content;
  std::vector<float> embedding;
  std::vector<std::string> tags;
  std::optional<std::string> reason;  // a forget's reason
  std::optional<MemoryId> from_id;    // source of an association (16 raw bytes)
  std::optional<MemoryId> to_id;      // target of an association (16 raw bytes)
  std::optional<uint8_t> edge_type;   // the association's type byte as requested
  std::optional<float> strength;      // the association's strength
  // Not a field of the record: written as the trailer after it, so readers
  // that stop at the record's end never see it.
  std::optional<WalIdempotencyKey> idempotency;

  bool operator==(const MasWalPayloadV2&) const = default;
};

// The first five fields of version 2.
struct MasWalPayloadV1 {
  uint32_t op = 0;
  Bytes content;
  std::vector<float> embedding;
  std::vector<std::string> tags;
  std::optional<std::string> reason;

  bool operator==(const MasWalPayloadV1&) const = default;
};

// "MASW", the version byte 2, the record, then the trailer when there is
// something to carry in it. One allocation of the exact size.
Bytes encode_mas_wal_payload(const MasWalPayloadV2& payload);

// The record readers (record encoding only, no magic): bytes after the record are ignored.
Decoded<MasWalPayloadV2> decode_mas_wal_payload_v2(ByteView bytes);
Decoded<MasWalPayloadV1> decode_mas_wal_payload_v1(ByteView bytes);

// Every byte string has a reading: version 2 (with its trailer's idempotency
// key, when the trailer holds a whole one), else version 1, else the whole
// payload as raw content with `header_op` as its op.
MasWalPayloadV2 decode_mas_wal_payload(ByteView bytes, uint32_t header_op);

// The operation a replay acts on: the payload's op unless it is 0.
inline uint32_t mas_wal_effective_op(const MasWalPayloadV2& payload, uint32_t header_op) {
  return payload.op != 0 ? payload.op : header_op;
}

}  // namespace brain_core
