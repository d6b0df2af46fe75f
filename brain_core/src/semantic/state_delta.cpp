// Layout of a piece's payload (the record encoding of core/encoding.hpp:
// little-endian, fixed widths):
//
//   version          u32, 2 (1: the same without the zero bytes below)
//   entries before   u64: the state the piece applies to holds this many
//   trained          u8, 0 or 1: the index's state before and after (a piece
//                    never crosses a training)
//   code width       u64: bytes of one code while trained, 0 otherwise
//   changes          u64 n, then n times a kind byte and its fields:
//     1 append       16-byte id, metadata (28 bytes: salience f32, valence
//                    f32, arousal f32, created_at i64, payload_len u64),
//                    u64 floats, zero bytes to the payload's next multiple of
//                    4 bytes, the f32s; while trained its code (code width
//                    bytes) and its cell u32
//     2 remove       u64 position: the entry there goes and the last entry
//                    takes its position, in the entries and in the index
//     3 salience     u64 position, f32 the position's new salience
//   trained_at       u64 \
//   payload bytes    u64  } the full file's trailer fields after the changes
//   entries after    u64: the count the changes leave
//   zero bytes to the payload's next multiple of 4 bytes
//
// Nothing else may follow. The piece header around the payload (its
// checksum, its full file, its watermark) is mas/snapshot/delta_file.cpp's:
// 64 bytes, so in a delta file of these pieces every payload, and every
// vector in one, starts a multiple of 4 bytes into the file, where a loader
// can read the floats in place.
#include "semantic/state_delta.hpp"

#include <bit>
#include <string>

#include "core/encoding.hpp"

namespace brain_core {
namespace {

constexpr uint32_t kSemanticPieceVersion = 2;
constexpr uint32_t kSemanticPieceUnpadded = 1;  // still read
constexpr uint64_t kSemanticPieceHead = 4 + 8 + 1 + 8 + 8;
constexpr uint64_t kSemanticPieceTail = 8 + 8 + 8;
constexpr uint64_t kSemanticPieceId = 16;
// An append's bytes before its floats: kind, id, metadata, count.
constexpr uint64_t kSemanticAppendHead = 1 + kSemanticPieceId + kMemoryMetadataSize + 8;

// Zero bytes from `at` to the next multiple of 4.
uint64_t padding_at(uint64_t at) { return (4 - at % 4) % 4; }

void pad(CodecWriter& w) {
  static constexpr uint8_t kZeros[4] = {};
  w.raw(ByteView(kZeros, padding_at(w.size())));
}

}  // namespace

uint64_t semantic_change_size(const SemanticChange& c, uint64_t code_width) {
  switch (c.kind) {
    case SemanticChange::Kind::kAppend:
      return kSemanticAppendHead + 4 * c.vector.size() + (code_width > 0 ? code_width + 4 : 0);
    case SemanticChange::Kind::kRemove:
      return 1 + 8;
    case SemanticChange::Kind::kSalience:
      return 1 + 8 + 4;
  }
  return 0;
}

uint64_t semantic_piece_size(const SemanticPiece& piece) {
  const uint64_t width = piece.trained ? piece.code_width : 0;
  uint64_t size = kSemanticPieceHead;
  for (const SemanticChange& c : piece.log.changes) {
    if (c.kind == SemanticChange::Kind::kAppend) size += padding_at(size + kSemanticAppendHead);
    size += semantic_change_size(c, width);
  }
  size += kSemanticPieceTail;
  return size + padding_at(size);
}

Bytes encode_semantic_piece(const SemanticPiece& piece) {
  const uint64_t width = piece.trained ? piece.code_width : 0;
  CodecWriter w(static_cast<size_t>(semantic_piece_size(piece)));
  w.u32(kSemanticPieceVersion).u64(piece.log.entries_before).boolean(piece.trained).u64(width);
  w.len(piece.log.changes.size());
  size_t coded = 0;
  for (const SemanticChange& c : piece.log.changes) {
    w.u8(static_cast<uint8_t>(c.kind));
    switch (c.kind) {
      case SemanticChange::Kind::kAppend:
        w.id(c.id);
        encode_memory_metadata(w, c.metadata);
        w.len(c.vector.size());
        pad(w);
        if constexpr (std::endian::native == std::endian::little) {
          w.raw(ByteView(reinterpret_cast<const uint8_t*>(c.vector.data()), c.vector.size() * sizeof(float)));
        } else {
          for (float f : c.vector) w.f32(f);
        }
        if (width > 0) {
          w.raw(ByteView(piece.log.codes).subspan(coded * width, width)).u32(piece.log.cells[coded]);
          ++coded;
        }
        break;
      case SemanticChange::Kind::kRemove:
        w.u64(c.position);
        break;
      case SemanticChange::Kind::kSalience:
        w.u64(c.position).f32(c.salience);
        break;
    }
  }
  w.u64(piece.trained_at).u64(piece.payload_log_bytes).u64(piece.entries_after);
  pad(w);
  return std::move(w).take();
}

Result<DecodedSemanticPiece> decode_semantic_piece(ByteView payload) {
  CodecReader r(payload);
  DecodedSemanticPiece out;
  uint32_t version = 0;
  uint64_t n = 0;
  r.u32(version);
  if (r.ok() && version != kSemanticPieceVersion && version != kSemanticPieceUnpadded) {
    return fail("semantic piece version " + std::to_string(version));
  }
  const bool padded = version == kSemanticPieceVersion;
  // Zero bytes to the next multiple of 4, in a padded piece.
  auto skip_padding = [&] {
    if (!padded || !r.ok()) return;
    const uint64_t zeros = padding_at(payload.size() - r.remaining());
    if (r.remaining() < zeros) {
      r.skip(zeros);
      return;
    }
    for (uint64_t i = 0; i < zeros; ++i) {
      if (r.rest()[i] != 0) {
        r.skip(r.remaining() + 1);  // not a padding: the piece does not read
        return;
      }
    }
    r.skip(zeros);
  };
  r.u64(out.entries_before).boolean(out.trained).u64(out.code_width).count(n, 9);
  if (!r.ok()) return fail("semantic piece: " + r.error().message());
  if (!out.trained && out.code_width != 0) return fail("semantic piece: untrained with a code width");
  out.changes.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    DecodedSemanticChange c;
    uint8_t kind = 0;
    r.u8(kind);
    switch (kind) {
      case static_cast<uint8_t>(SemanticChange::Kind::kAppend): {
        c.kind = SemanticChange::Kind::kAppend;
        uint64_t floats = 0;
        r.id(c.id);
        decode_memory_metadata(r, c.metadata);
        r.count(floats, sizeof(float));
        skip_padding();
        if (!r.ok()) break;
        if (r.remaining() / sizeof(float) < floats) {
          r.skip(r.remaining() + 1);
          break;
        }
        c.vector_le = r.rest().first(static_cast<size_t>(floats * sizeof(float)));
        r.skip(floats * sizeof(float));
        out.appended_floats += floats;
        if (out.code_width > 0) {
          if (r.remaining() < out.code_width) {
            r.skip(out.code_width);
            break;
          }
          c.code = r.rest().first(static_cast<size_t>(out.code_width));
          r.skip(out.code_width).u32(c.cell);
        }
        break;
      }
      case static_cast<uint8_t>(SemanticChange::Kind::kRemove):
        c.kind = SemanticChange::Kind::kRemove;
        r.u64(c.position);
        break;
      case static_cast<uint8_t>(SemanticChange::Kind::kSalience):
        c.kind = SemanticChange::Kind::kSalience;
        r.u64(c.position).f32(c.salience);
        break;
      default:
        if (r.ok()) return fail("semantic piece: change kind " + std::to_string(kind));
    }
    out.changes.push_back(c);
  }
  r.u64(out.trained_at).u64(out.payload_log_bytes).u64(out.entries_after);
  skip_padding();
  if (!r.ok()) return fail("semantic piece: " + r.error().message());
  if (r.remaining() != 0) return fail("semantic piece: " + std::to_string(r.remaining()) + " bytes after its end");
  return out;
}

}  // namespace brain_core
