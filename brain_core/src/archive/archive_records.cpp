// Archive records in the record encoding (core/encoding.hpp), fields in this order.
//
// ArchiveRecord (one frame of archive_log.dat), 77 bytes plus its metadata:
//   uuid            UUID value (u64 16, then the 16 id bytes)
//   timestamp       i64, microseconds
//   payload_offset  u64, the offset of the payload frame (pii.enc or archive_payloads.dat)
//   payload_len     u32, that frame's length word
//   pii             bool
//   metadata        ArchiveMetadata, nested
//   checksum        32 raw bytes: SHA-256(content bytes ++ encoded metadata)
//
// ArchiveMetadata, 46 bytes plus 8 + length per tag, plus 24 for a previous id:
//   importance f32, valence f32, arousal f32, memory_type u8, modality u8,
//   primary_emotion u8, created_at i64, content_length u64, tags (list of
//   text), pii bool, compressed bool, version u32, previous_version_id
//   (optional UUID value)
//
// Id list (the list part of an archive_tags.dat entry): u64 count, then each
// memory id as 16 raw bytes; 8 + 16 x count bytes.
//
// Bools are read strictly: a byte other than 0 or 1 fails the decoding.
#include "archive/archive_records.hpp"

namespace brain_core {

namespace {

void put_metadata(CodecWriter& w, const ArchiveMetadata& m) {
  w.f32(m.importance).f32(m.valence).f32(m.arousal);
  w.u8(m.memory_type).u8(m.modality).u8(m.primary_emotion);
  w.i64(m.created_at).u64(m.content_length).str_vec(m.tags);
  w.boolean(m.pii).boolean(m.compressed).u32(m.version).opt_uuid(m.previous_version_id);
}

void get_metadata(CodecReader& r, ArchiveMetadata& m) {
  r.f32(m.importance).f32(m.valence).f32(m.arousal);
  r.u8(m.memory_type).u8(m.modality).u8(m.primary_emotion);
  r.i64(m.created_at).u64(m.content_length).str_vec(m.tags);
  r.boolean(m.pii).boolean(m.compressed).u32(m.version).opt_uuid(m.previous_version_id);
}

void put_record(CodecWriter& w, const ArchiveRecord& rec) {
  w.uuid(rec.uuid).i64(rec.timestamp).u64(rec.payload_offset).u32(rec.payload_len).boolean(rec.pii);
  put_metadata(w, rec.metadata);
  w.fixed(rec.checksum);
}

void get_record(CodecReader& r, ArchiveRecord& rec) {
  r.uuid(rec.uuid).i64(rec.timestamp).u64(rec.payload_offset).u32(rec.payload_len).boolean(rec.pii);
  get_metadata(r, rec.metadata);
  r.fixed(rec.checksum);
}

}  // namespace

Bytes encode_archive_metadata(const ArchiveMetadata& metadata) {
  return codec_encode([&](CodecWriter& w) { put_metadata(w, metadata); });
}

Bytes encode_archive_record(const ArchiveRecord& record) {
  return codec_encode([&](CodecWriter& w) { put_record(w, record); });
}

Bytes encode_id_list(std::span<const MemoryId> ids) {
  return codec_encode([&](CodecWriter& w) { w.id_vec(ids); });
}

Decoded<ArchiveMetadata> decode_archive_metadata(ByteView bytes) {
  return codec_decode<ArchiveMetadata>(bytes, get_metadata);
}

Decoded<ArchiveRecord> decode_archive_record(ByteView bytes) { return codec_decode<ArchiveRecord>(bytes, get_record); }

Decoded<std::vector<MemoryId>> decode_id_list(ByteView bytes) {
  return codec_decode<std::vector<MemoryId>>(bytes, [](CodecReader& r, std::vector<MemoryId>& ids) { r.id_vec(ids); });
}

Digest32 archive_checksum(ByteView content, const ArchiveMetadata& metadata) {
  Sha256 h;
  h.update(content);
  h.update(encode_archive_metadata(metadata));
  return h.finish();
}

std::optional<std::string_view> archive_user_id(std::span<const std::string> tags) {
  constexpr std::string_view kUserPrefix = "user:";
  for (const std::string& tag : tags) {
    if (tag.size() >= kUserPrefix.size() && std::string_view(tag).substr(0, kUserPrefix.size()) == kUserPrefix) {
      return std::string_view(tag).substr(kUserPrefix.size());
    }
  }
  return std::nullopt;
}

Bytes encode_index_offset(uint64_t offset) {
  return codec_encode([&](CodecWriter& w) { w.u64(offset); });
}

std::optional<uint64_t> decode_index_offset(ByteView value) {
  if (value.size() != 8) return std::nullopt;
  auto v = CodecReader(value).u64();
  return v.ok() ? std::optional<uint64_t>(*v) : std::nullopt;
}

}  // namespace brain_core
