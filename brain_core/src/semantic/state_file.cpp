// semantic_state.bin holds one record in the shared record encoding
// (little-endian, a u64 count before every list and byte string, fields in
// order, no names, no header, no checksum):
//
//   index      the IVF-PQ index (layout in ivf_pq/ivf_pq_codec.cpp)
//   vectors    u64 count, then per vector: u64 length, f32 x length
//   ids        u64 count, then per id: u64 16, the 16 bytes
//   metadata   u64 count, then per entry 28 bytes:
//                salience f32, valence f32, arousal f32, created_at i64,
//                payload_len u64
//   trained    one byte, 0 or 1
//   trailer    optional, added later (older readers stop at `trained`):
//                tag u32 0x4c525453 ("STRL" in file order)
//                version u32 (1 is written)
//                version 1 and later:
//                  trained_at u64: entries the index was last trained on
//              Later versions append their fields after those of the
//              versions before (a reader takes the fields of the versions it
//              knows and ignores the rest).
//
// A file that ends at `trained`, or whose trailer is cut short or carries
// another tag, reads as if it had none: trained_at is then the number of
// entries in the file. Bytes after the trailer are ignored. A save writes
// only live entries, positions dense, each with its code while trained.
// The file is replaced atomically, so a crash during a save leaves the
// previous file whole; a damaged or foreign file is set aside rather than
// trusted or overwritten.
#include "semantic/state_file.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "ivf_pq/ivf_pq_codec.hpp"

namespace brain_core {

namespace {

constexpr uint64_t kNlist = 256;
constexpr uint64_t kNprobe = 16;
constexpr PQConfig kPq{8, 8, 256};

// Everything after the index.
void write_rest(CodecWriter& w, const SemanticPersist& s) {
  w.list(s.vectors, [](CodecWriter& cw, const SharedEmbedding& v) { cw.f32_vec(v); });
  w.list(s.ids, [](CodecWriter& cw, const MemoryId& id) { cw.uuid(id); });
  w.list(s.metadata, [](CodecWriter& cw, const MemoryMetadata& m) { encode_memory_metadata(cw, m); });
  w.boolean(s.trained);
  w.u32(kSemanticTrailerTag).u32(kSemanticTrailerVersion).u64(s.trained_at);
}

void read_rest(CodecReader& r, SemanticPersist& s) {
  r.list(s.vectors, kCodecLenSize, [](CodecReader& cr, SharedEmbedding& v) {
    std::vector<float> values;
    cr.f32_vec(values);
    v = SharedEmbedding(values);
  });
  r.list(s.ids, kCodecUuidSize, [](CodecReader& cr, MemoryId& id) { cr.uuid(id); });
  r.list(s.metadata, kMemoryMetadataSize, [](CodecReader& cr, MemoryMetadata& m) { decode_memory_metadata(cr, m); });
  r.boolean(s.trained);
}

// The trailer's fields, or the values of a file without one.
void read_trailer(CodecReader& r, SemanticPersist& s) {
  s.trained_at = s.ids.size();
  uint32_t tag = 0, version = 0;
  uint64_t trained_at = 0;
  if (r.remaining() < 16) return;
  r.u32(tag).u32(version);
  if (tag != kSemanticTrailerTag || version < 1) return;
  r.u64(trained_at);
  s.trained_at = trained_at;
}

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

IVFPQIndex semantic_empty_index(uint64_t dim) { return ivfpq_new(dim, kNlist, kNprobe, kPq); }

void encode_memory_metadata(CodecWriter& w, const MemoryMetadata& m) {
  w.f32(m.salience).f32(m.valence).f32(m.arousal).i64(m.created_at).u64(m.payload_len);
}

void decode_memory_metadata(CodecReader& r, MemoryMetadata& m) {
  r.f32(m.salience).f32(m.valence).f32(m.arousal).i64(m.created_at).u64(m.payload_len);
}

Bytes encode_semantic_state(const SemanticPersist& state) {
  // The index is small beside the vectors (centroids, codebooks and a few
  // bytes per vector); it is encoded apart and copied into the one buffer.
  Bytes index;
  encode_ivfpq_index(state.index, index);
  const size_t rest = codec_size([&](CodecWriter& w) { write_rest(w, state); });
  CodecWriter w(index.size() + rest);
  w.raw(index);
  write_rest(w, state);
  return std::move(w).take();
}

Result<SemanticPersist> decode_semantic_persist(ByteView input) {
  auto index = decode_ivfpq_index(input);
  if (!index.ok()) return fail(std::move(index).error());
  CodecReader r(input);
  SemanticPersist s;
  read_rest(r, s);
  if (!r.ok()) return fail(r.error().message());
  read_trailer(r, s);
  s.index = std::move(*index);
  return s;
}

std::optional<std::string> semantic_state_shape_error(const SemanticPersist& s, uint64_t dim) {
  if (auto e = ivfpq_shape_error(s.index)) return "index: " + *e;
  if (s.index.ivf.dim != dim) return "index dimension " + num(s.index.ivf.dim) + " differs from " + num(dim);
  if (s.ids.size() != s.vectors.size() || s.metadata.size() != s.vectors.size()) {
    return num(s.vectors.size()) + " vectors, " + num(s.ids.size()) + " ids and " + num(s.metadata.size()) +
           " metadata entries";
  }
  for (size_t i = 0; i < s.vectors.size(); ++i) {
    if (s.vectors[i].size() != dim) {
      return "vector " + num(i) + " has " + num(s.vectors[i].size()) + " components, expected " + num(dim);
    }
  }
  if (s.trained) {
    if (s.index.ivf.centroids.empty()) return std::string("trained index without centroids");
    if (s.index.codes.size() != s.vectors.size()) {
      return "trained index holds " + num(s.index.codes.size()) + " codes for " + num(s.vectors.size()) + " vectors";
    }
  } else if (!s.index.codes.empty()) {
    return "untrained index holds " + num(s.index.codes.size()) + " codes";
  }
  return std::nullopt;
}

Status write_semantic_state(const std::filesystem::path& path, const SemanticPersist& state) {
  return write_file_atomic(path, encode_semantic_state(state));
}

Result<StateRead> read_semantic_state(const std::filesystem::path& path, uint64_t dim, const Clock& clock) {
  auto bytes = read_file_if_exists(path);
  if (!bytes.ok()) return fail(std::move(bytes).error());
  StateRead out;
  if (!bytes->has_value()) return out;

  auto decoded = decode_semantic_persist(**bytes);
  if (decoded.ok()) {
    if (auto shape = semantic_state_shape_error(*decoded, dim)) {
      out.problem = "does not fit the store: " + *shape;
    } else {
      out.outcome = StateRead::Outcome::kLoaded;
      out.state = std::move(*decoded);
      return out;
    }
  } else {
    out.problem = "does not decode: " + decoded.error();
  }

  std::filesystem::path aside = path;
  aside += ".corrupt-" + std::to_string(clock.now_micros());
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    return fail(io_error_text("rename", path, errno) + " (semantic state " + out.problem + ")");
  }
  (void)fsync_dir(path.parent_path());
  module_logger("brain_core::semantic")
      ->warn("semantic state file {} {}; moved it to {} and starting without it", path.string(), out.problem,
             aside.string());
  out.outcome = StateRead::Outcome::kSetAside;
  out.set_aside = aside;
  return out;
}

}  // namespace brain_core
