// The archive's records: what one archived memory looks like on disk and in
// memory, the codecs of its record, its metadata and of the id lists of the
// tag file, and the checksum that ties content and metadata together.
// Byte layouts are described in archive_records.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "core/encoding.hpp"
#include "core/memory_id.hpp"

namespace brain_core {

// What the archive keeps about a memory besides its content. The archive
// interprets only `content_length`, `tags`, `pii` and `compressed`; every
// other field is stored as the caller passes it.
struct ArchiveMetadata {
  float importance = 0.0f;
  float valence = 0.0f;
  float arousal = 0.0f;
  uint8_t memory_type = 0;
  uint8_t modality = 0;  // 0 text, 1 image, 2 audio, 3 multimodal, 4 sensor
  uint8_t primary_emotion = 0;
  int64_t created_at = 0;       // microseconds
  uint64_t content_length = 0;  // set by archive_store
  std::vector<std::string> tags;
  bool pii = false;         // the content is sealed in pii.enc
  bool compressed = false;  // the payload is one zstd frame; set by archive_store
  uint32_t version = 1;
  std::optional<MemoryId> previous_version_id;

  bool operator==(const ArchiveMetadata&) const = default;
};

// One frame of archive_log.dat.
struct ArchiveRecord {
  MemoryId uuid;
  int64_t timestamp = 0;        // the caller's time for this archiving, microseconds
  uint64_t payload_offset = 0;  // in pii.enc when `pii`, else in archive_payloads.dat
  uint32_t payload_len = 0;     // the payload frame's length word
  bool pii = false;
  ArchiveMetadata metadata;
  Digest32 checksum{};  // archive_checksum(content, metadata)

  bool operator==(const ArchiveRecord&) const = default;
};

// A memory as archive_store takes it and archive_read returns it.
struct ArchivedMemory {
  std::string content;
  ArchiveMetadata metadata;
  std::string checksum_base64;  // filled by archive_read; ignored by archive_store
  MemoryId id;
  int64_t timestamp = 0;
};

// An encoded record is this many bytes plus its encoded metadata.
inline constexpr size_t kArchiveRecordFixedSize = 77;
// An encoded metadata is this many bytes, plus 8 and the length of each tag,
// plus 24 when previous_version_id is present.
inline constexpr size_t kArchiveMetadataFixedSize = 46;

Bytes encode_archive_metadata(const ArchiveMetadata& metadata);
Bytes encode_archive_record(const ArchiveRecord& record);
Bytes encode_id_list(std::span<const MemoryId> ids);
Decoded<ArchiveMetadata> decode_archive_metadata(ByteView bytes);
Decoded<ArchiveRecord> decode_archive_record(ByteView bytes);
Decoded<std::vector<MemoryId>> decode_id_list(ByteView bytes);

// SHA-256 of the content bytes followed by the encoded metadata.
Digest32 archive_checksum(ByteView content, const ArchiveMetadata& metadata);

// The key of a tag in archive_tags.idx: SHA-256 of its UTF-8 bytes.
inline Digest32 sha256_digest(ByteView bytes) { return sha256(bytes); }

// The user id of a memory for its per-user key: the rest of the first tag
// (in tag order) that is at least 5 bytes long and starts with "user:"
// (possibly empty). Nothing when no tag qualifies.
std::optional<std::string_view> archive_user_id(std::span<const std::string> tags);

// The 8-byte little-endian form of the offsets kept in the indexes.
Bytes encode_index_offset(uint64_t offset);
// The offset of an index value; nothing when the value is not 8 bytes long.
std::optional<uint64_t> decode_index_offset(ByteView value);

}  // namespace brain_core
