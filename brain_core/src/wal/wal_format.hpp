// The write-ahead log's record format: the operation codes, the fixed
// 128-byte `WalHeader` that describes one memory, and the framing of a record
// (two length words, the header, the stored payload and a CRC-32). The layout
// is described at the top of wal_format.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "wal/wal_error.hpp"

namespace brain_core {

// The most a record's stored payload may hold (sealing included).
inline constexpr uint64_t MAX_PAYLOAD_LEN = 0x4000000;
inline constexpr uint32_t MAX_HEADER_LEN = 128;

inline constexpr size_t kWalHeaderSize = 128;
// payload_len and header_len in front of the header.
inline constexpr size_t kWalLengthWordsSize = 8;
inline constexpr size_t kWalCrcSize = 4;
// Everything of a record except its payload.
inline constexpr size_t kWalFrameOverhead = kWalLengthWordsSize + kWalHeaderSize + kWalCrcSize;
inline constexpr uint16_t kWalHeaderVersion = 1;

enum class WalOp : uint32_t {
  kStore = 1,
  kUpdate = 2,
  kForget = 3,
  kAssociate = 4,
};

// The memory flags a header carries.
inline constexpr uint16_t kMemoryFlagPinned = 1u << 0;
inline constexpr uint16_t kMemoryFlagSuperseded = 1u << 1;
inline constexpr uint16_t kMemoryFlagDeleted = 1u << 15;

// Times are signed microseconds since the Unix epoch.
struct WalHeader {
  uint16_t version = kWalHeaderVersion;  // written as 1 whatever it holds; not checked when read
  uint16_t flags = 0;
  uint32_t op = 0;  // a WalOp; any value reads back as it was written
  MemoryId memory_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  uint8_t memory_type = 0;
  uint8_t modality = 0;
  uint8_t primary_emotion = 0;
  float valence = 0.0f;
  float arousal = 0.0f;
  float dominance = 0.0f;
  float importance = 0.0f;
  float importance_copy = 0.0f;
  uint32_t access_count = 0;
  int64_t last_accessed = 0;
  float aux_value = 0.0f;
  uint8_t aux_byte_a = 0;
  uint8_t aux_byte_b = 0;
  int64_t ttl_days = 0;  // days; 0: no time to live (stored as f64 bits)
  MemoryId replaces;     // the version this memory replaces; nil: none

  bool operator==(const WalHeader&) const = default;
};

using WalHeaderBytes = std::array<uint8_t, kWalHeaderSize>;

WalHeaderBytes wal_header_serialize(const WalHeader& h);
// Exactly 128 bytes, else invalid data "invalid header size: expected 128, got N".
// Neither the version nor the reserved bytes are checked; the last twelve bytes are not read.
WalResult<WalHeader> wal_header_parse(ByteView bytes);

// What goes in front of a record's payload and after it.
struct WalFrame {
  std::array<uint8_t, kWalLengthWordsSize + kWalHeaderSize> prefix;  // payload_len, 128, the header
  std::array<uint8_t, kWalCrcSize> crc;
};

// The frame of a record whose stored payload is `payload`. The CRC runs over
// the prefix and the payload in turn, without joining them.
WalFrame wal_frame(const WalHeader& header, ByteView payload);

// CRC-32 of a record's covered bytes: both length words, the header bytes and the stored payload.
uint32_t wal_record_crc(ByteView length_words, ByteView header, ByteView payload);

}  // namespace brain_core
