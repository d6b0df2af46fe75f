// semantic_state.bin holds one record in the shared record encoding
// (little-endian, a u64 count before every list and byte string, fields in
// order, no names, no header), then a trailer:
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
//                version u32 (2 is written)
//                version 1 and later:
//                  trained_at u64: entries the index was last trained on
//                version 2 and later:
//                  watermark u8: 1 when the next two fields hold one, else 0
//                  segment u64, offset u64: the owner's log position up to
//                    which every record is in the store (0, 0 without one)
//                  payload_log_bytes u64: semantic_payloads.dat's length at
//                    the save
//                  checksum u32: CRC-32 of every byte of the file before it
//              Later versions append their fields after those of the
//              versions before (a reader takes the fields of the versions it
//              knows and ignores the rest; the checksum does not cover them).
//
// A file that ends at `trained`, or whose trailer is cut short or carries
// another tag, reads as if it had none: trained_at is then the number of
// entries in the file, and the state has no watermark. A version 2 trailer
// whose checksum does not match, or whose watermark byte is neither 0 nor 1,
// fails the decode (the file is damaged). Version 1 files read with no
// watermark. Bytes after the trailer are ignored. A save writes only live
// entries, positions dense, each with its code while trained.
// The file is replaced atomically, so a crash during a save leaves the
// previous file whole; a damaged or foreign file is set aside rather than
// trusted or overwritten.
#include "semantic/state_file.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "core/digest.hpp"
#include "core/embedding_block.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/read_only_mapping.hpp"
#include "ivf_pq/ivf_pq_codec.hpp"

namespace brain_core {

namespace {

constexpr uint64_t kNlist = 256;
constexpr uint64_t kNprobe = 16;
constexpr PQConfig kPq{8, 8, 256};

// The bytes after the index and before the checksum, handed to `put` in
// pieces of about kPieceBytes (the vectors alone are hundreds of megabytes at
// a hundred thousand entries).
constexpr size_t kPieceBytes = size_t{4} << 20;

void write_rest(const SemanticPersist& s, const std::function<void(ByteView)>& put) {
  CodecWriter w(kPieceBytes + (size_t{64} << 10));
  auto spill = [&](bool force) {
    if (w.size() == 0 || (!force && w.size() < kPieceBytes)) return;
    Bytes piece = std::move(w).take();
    put(piece);
    w = CodecWriter(kPieceBytes + (size_t{64} << 10));
  };
  w.len(s.vectors.size());
  for (const SharedEmbedding& v : s.vectors) {
    w.f32_vec(v);
    spill(false);
  }
  w.list(s.ids, [](CodecWriter& cw, const MemoryId& id) { cw.uuid(id); });
  w.list(s.metadata, [](CodecWriter& cw, const MemoryMetadata& m) { encode_memory_metadata(cw, m); });
  w.boolean(s.trained);
  w.u32(kSemanticTrailerTag).u32(kSemanticTrailerVersion).u64(s.trained_at);
  const WalPosition mark = s.watermark.value_or(WalPosition{});
  w.boolean(s.watermark.has_value()).u64(mark.segment).u64(mark.offset).u64(s.payload_log_bytes);
  spill(true);
}

// Every byte of the file in order, the checksum of the others last; the
// whole file's length and CRC.
SemanticFileSum encode_pieces(const SemanticPersist& state, const std::function<void(ByteView)>& put) {
  uint32_t crc = crc32_init();
  uint64_t size = 0;
  auto counted = [&](ByteView piece) {
    crc = crc32_update(crc, piece);
    size += piece.size();
    put(piece);
  };
  Bytes index;
  encode_ivfpq_index(state.index, index);
  counted(index);
  write_rest(state, counted);
  uint8_t checksum[4];
  store_le32(checksum, crc);
  put(ByteView(checksum, 4));
  return SemanticFileSum{size + 4, crc32_update(crc, ByteView(checksum, 4))};
}

// The CRC-32 of the bytes a decode has read so far (`size` of them), taken
// as it reads them, so that the vectors, nearly all of a file, are read once.
struct ReadSum {
  uint32_t crc = crc32_init();
  size_t size = 0;
  void add(uint32_t piece_crc, size_t piece_size) {
    crc = crc32_concat(crc, piece_crc, piece_size);
    size += piece_size;
  }
  // Sums `file` from where the sum ends to `end` the plain way.
  void catch_up(ByteView file, size_t end) {
    if (end > size) add(crc32_parallel(file.subspan(size, end - size)), end - size);
  }
};

// The vectors list in bulk: its length words are walked first (each bounded
// by what the input holds), then the floats are copied straight from the
// file's bytes into blocks of 64 vectors, side by side over the oneTBB pool:
// no per-value parse and no buffer of its own per vector. Each block's bytes
// are summed as they are copied; `sum` takes the whole list's, when it stands
// where the list's first length word begins in `file`.
void read_vectors(CodecReader& r, std::vector<SharedEmbedding>& out, ByteView file, ReadSum& sum) {
  constexpr size_t kBlock = 64;
  uint64_t n = 0;
  if (!r.count(n, kCodecLenSize).ok()) return;
  const ByteView in = r.rest();
  const size_t in_at = static_cast<size_t>(in.data() - file.data());
  sum.catch_up(file, in_at);
  // Where each vector's floats start in `in`, and how many it has.
  std::vector<std::pair<size_t, size_t>> at(static_cast<size_t>(n));
  size_t pos = 0;
  for (auto& [start, floats] : at) {
    if (in.size() - pos < kCodecLenSize) {
      r.skip(in.size() + 1);  // end of input
      return;
    }
    const uint64_t len = load_le64(in.data() + pos);
    pos += kCodecLenSize;
    if (len > (in.size() - pos) / sizeof(float)) {
      r.skip(in.size() + 1);
      return;
    }
    start = pos;
    floats = static_cast<size_t>(len);
    pos += floats * sizeof(float);
  }
  std::vector<SharedEmbedding> vectors(at.size());
  const size_t blocks = (at.size() + kBlock - 1) / kBlock;
  // Block b's bytes: from its first vector's length word to its last float.
  std::vector<uint32_t> block_crcs(blocks);
  auto block_bytes = [&](size_t first, size_t last) {
    const size_t begin = at[first].first - kCodecLenSize;
    return in.subspan(begin, at[last - 1].first + at[last - 1].second * sizeof(float) - begin);
  };
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    const size_t first = b * kBlock, last = std::min(at.size(), first + kBlock);
    size_t floats = 0;
    for (size_t i = first; i < last; ++i) floats += at[i].second;
    EmbeddingBlock block(floats);
    for (size_t i = first; i < last; ++i) {
      vectors[i] = block.make_le(in.subspan(at[i].first, at[i].second * sizeof(float)));
    }
    block_crcs[b] = crc32(block_bytes(first, last));
  });
  for (size_t b = 0; b < blocks; ++b) {
    const size_t first = b * kBlock, last = std::min(at.size(), first + kBlock);
    sum.add(block_crcs[b], block_bytes(first, last).size());
  }
  r.skip(pos);
  out = std::move(vectors);
}

void read_rest(CodecReader& r, SemanticPersist& s, ByteView file, ReadSum& sum) {
  read_vectors(r, s.vectors, file, sum);
  r.list(s.ids, kCodecUuidSize, [](CodecReader& cr, MemoryId& id) { cr.uuid(id); });
  r.list(s.metadata, kMemoryMetadataSize, [](CodecReader& cr, MemoryMetadata& m) { decode_memory_metadata(cr, m); });
  r.boolean(s.trained);
}

// The trailer's fields, or the values of a file without one. `file` is the
// whole file, of which `r` reads the end; `read` the sum of its first bytes.
// With a checksum, `sum` gets the whole file's CRC, continued from the
// checksum's over the bytes after them.
Status read_trailer(CodecReader& r, ByteView file, ReadSum& read, SemanticPersist& s,
                    std::optional<SemanticFileSum>& sum) {
  s.trained_at = s.ids.size();
  uint32_t tag = 0, version = 0;
  uint64_t trained_at = 0;
  if (r.remaining() < 16) return {};
  r.u32(tag).u32(version);
  if (tag != kSemanticTrailerTag || version < 1) return {};
  // A version 2 trailer is taken whole or not at all.
  constexpr size_t kVersion2Fields = 8 + 1 + 8 + 8 + 8 + 4;
  if (version >= 2 && r.remaining() < kVersion2Fields) return {};
  r.u64(trained_at);
  if (version < 2) {
    s.trained_at = trained_at;
    return {};
  }
  uint8_t has_mark = 0;
  WalPosition mark;
  uint64_t payload_log_bytes = 0;
  r.u8(has_mark).u64(mark.segment).u64(mark.offset).u64(payload_log_bytes);
  const size_t covered = file.size() - r.remaining();
  uint32_t checksum = 0;
  r.u32(checksum);
  read.catch_up(file, covered);
  if (read.size != covered || read.crc != checksum) return fail("checksum mismatch");
  sum = SemanticFileSum{file.size(), crc32_update(checksum, file.subspan(covered))};
  if (has_mark > 1) return fail("watermark flag " + std::to_string(has_mark));
  s.trained_at = trained_at;
  if (has_mark == 1) s.watermark = mark;
  s.payload_log_bytes = payload_log_bytes;
  return {};
}

std::string num(uint64_t v) { return std::to_string(v); }

// Whether the file's last bytes are a trailer of the version written today.
bool ends_in_a_checksummed_trailer(ByteView file) {
  if (file.size() < kSemanticTrailerSize) return false;
  const uint8_t* t = file.data() + file.size() - kSemanticTrailerSize;
  return load_le32(t) == kSemanticTrailerTag && load_le32(t + 4) == kSemanticTrailerVersion;
}

// A state and, when `sum` is given, the whole input's length and CRC.
Result<SemanticPersist> decode_summed(ByteView input, SemanticFileSum* sum) {
  const ByteView file = input;
  auto index = decode_ivfpq_index(input);
  if (!index.ok()) return fail(std::move(index).error());
  CodecReader r(input);
  SemanticPersist s;
  ReadSum read;
  read_rest(r, s, file, read);
  if (!r.ok()) return fail(r.error().message());
  std::optional<SemanticFileSum> summed;
  if (auto trailer = read_trailer(r, file, read, s, summed); !trailer) return fail("trailer: " + trailer.error());
  // A damaged length can make the entries end before or after where they
  // did, so that no trailer is found where they end now; a file whose last
  // bytes are a checksummed trailer is not an older file without one.
  if (!summed && ends_in_a_checksummed_trailer(file)) return fail("checksum mismatch: the entries do not end at the trailer");
  // A file without a checksum (an older one) is summed on its own.
  if (sum != nullptr) *sum = summed ? *summed : SemanticFileSum{file.size(), crc32_parallel(file)};
  s.index = std::move(*index);
  return s;
}

}  // namespace

IVFPQIndex semantic_empty_index(uint64_t dim) { return ivfpq_new(dim, kNlist, kNprobe, kPq); }

void encode_memory_metadata(CodecWriter& w, const MemoryMetadata& m) {
  w.f32(m.salience).f32(m.valence).f32(m.arousal).i64(m.created_at).u64(m.payload_len);
}

void decode_memory_metadata(CodecReader& r, MemoryMetadata& m) {
  r.f32(m.salience).f32(m.valence).f32(m.arousal).i64(m.created_at).u64(m.payload_len);
}

Bytes encode_semantic_state(const SemanticPersist& state) {
  Bytes out;
  encode_pieces(state, [&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

Result<SemanticPersist> decode_semantic_persist(ByteView input) { return decode_summed(input, nullptr); }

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

Result<SemanticFileSum> write_semantic_state(const std::filesystem::path& path, const SemanticPersist& state) {
  auto out = AtomicFileWriter::open(path);
  if (!out.ok()) return fail(std::move(out).error());
  Status written;
  const SemanticFileSum sum = encode_pieces(state, [&](ByteView piece) {
    if (written.ok()) written = out->append(piece);
  });
  if (!written.ok()) return fail(std::move(written).error());
  if (auto committed = out->commit(); !committed.ok()) return fail(std::move(committed).error());
  return sum;
}

Result<StateRead> read_semantic_state(const std::filesystem::path& path, uint64_t dim, const Clock& clock) {
  StateRead out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return fail(io_error_text("stat", path, errno));
  }
  // Decoded where it lies (an empty file has nothing to map, and does not
  // decode).
  ReadOnlyMapping mapping;
  if (st.st_size > 0) {
    if (auto mapped = mapping.open(path); !mapped) return fail(mapped.error());
  }
  auto decoded = decode_summed(mapping.bytes(), &out.file);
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
