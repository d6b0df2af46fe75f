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
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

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

// The encoder's output buffer is handed on in pieces of about kPieceBytes
// (the vectors alone are hundreds of megabytes at a hundred thousand
// entries).
constexpr size_t kPieceBytes = size_t{4} << 20;

// The encoder: the source's state in the file's order, read a run of
// entries at a time, each run under one hold; the bytes go to `put` in
// pieces, counted into the file's length and CRC as they go.
class StreamEncoder {
 public:
  StreamEncoder(SemanticStateSource& source, const SemanticStreamOptions& options,
                const std::function<Status(ByteView)>& put)
      : source_(source), shape_(source.shape()), options_(options), put_(put),
        chunk_(std::max<size_t>(1, options.chunk_entries)) {}

  Result<SemanticFileSum> run() {
    Status s = held([&](const SemanticStateView& v) { encode_ivfpq_centroids(w_, v.quantizers()); });
    if (s.ok()) s = lists();
    if (s.ok()) {
      s = held([&](const SemanticStateView& v) {
        encode_ivfpq_quantizers(w_, v.quantizers());
        w_.len(shape_.codes);
      });
    }
    if (s.ok()) s = runs(shape_.codes, [&](const SemanticStateView& v, size_t p) { w_.bytes(v.code(p)); });
    if (s.ok()) s = vectors();
    if (s.ok()) {
      w_.len(shape_.ids);
      s = runs(shape_.ids, [&](const SemanticStateView& v, size_t p) { w_.uuid(v.id(p)); });
    }
    if (s.ok()) {
      w_.len(shape_.metadata);
      s = runs(shape_.metadata, [&](const SemanticStateView& v, size_t p) { encode_memory_metadata(w_, v.metadata(p)); });
    }
    if (!s.ok()) return fail(std::move(s).error());
    w_.boolean(shape_.trained);
    w_.u32(kSemanticTrailerTag).u32(kSemanticTrailerVersion).u64(shape_.trained_at);
    const WalPosition mark = shape_.watermark.value_or(WalPosition{});
    w_.boolean(shape_.watermark.has_value()).u64(mark.segment).u64(mark.offset).u64(shape_.payload_log_bytes);
    if (s = spill(true); !s.ok()) return fail(std::move(s).error());
    uint8_t checksum[4];
    store_le32(checksum, crc_);
    if (s = put_(ByteView(checksum, 4)); !s.ok()) return fail(std::move(s).error());
    return SemanticFileSum{size_ + 4, crc32_update(crc_, ByteView(checksum, 4))};
  }

 private:
  // One hold of the source, then the caller's pause between holds.
  Status held(const std::function<void(const SemanticStateView&)>& read) {
    Status s = source_.hold(read);
    if (options_.between_chunks) options_.between_chunks();
    if (s.ok()) s = spill(false);
    return s;
  }

  Status spill(bool force) {
    if (w_.size() == 0 || (!force && w_.size() < kPieceBytes)) return {};
    Bytes piece = std::move(w_).take();
    w_ = CodecWriter(kPieceBytes + (size_t{64} << 10));
    crc_ = crc32_update(crc_, piece);
    size_ += piece.size();
    return put_(piece);
  }

  // `count` items, a run of them under each hold.
  Status runs(uint64_t count, const std::function<void(const SemanticStateView&, size_t)>& item) {
    for (uint64_t from = 0; from < count;) {
      const uint64_t to = std::min<uint64_t>(count, from + chunk_);
      Status s = held([&](const SemanticStateView& v) {
        for (uint64_t p = from; p < to; ++p) item(v, static_cast<size_t>(p));
      });
      if (!s.ok()) return s;
      from = to;
    }
    return {};
  }

  // Each list's length and positions; a hold takes up to a run of positions
  // (an empty list counting as one), across lists or within one.
  Status lists() {
    w_.len(shape_.lists);
    uint64_t cell = 0;
    size_t at = 0;  // the next position of list `cell` to write
    while (cell < shape_.lists) {
      Status s = held([&](const SemanticStateView& v) {
        size_t room = chunk_;
        while (cell < shape_.lists && room > 0) {
          const std::span<const uint64_t> list = v.list(static_cast<size_t>(cell));
          if (at == 0) w_.len(list.size());
          const size_t n = std::min(room, list.size() - at);
          for (size_t i = at; i < at + n; ++i) w_.u64(list[i]);
          at += n;
          room -= std::max<size_t>(n, 1);
          if (at == list.size()) {
            ++cell;
            at = 0;
          }
        }
      });
      if (!s.ok()) return s;
    }
    return {};
  }

  // The vectors' handles (and their ids) are taken under the hold and
  // encoded after it.
  Status vectors() {
    w_.len(shape_.vectors);
    std::vector<SharedEmbedding> run;
    std::vector<MemoryId> ids;
    for (uint64_t from = 0; from < shape_.vectors;) {
      const uint64_t to = std::min<uint64_t>(shape_.vectors, from + chunk_);
      run.clear();
      ids.clear();
      Status s = source_.hold([&](const SemanticStateView& v) {
        for (uint64_t p = from; p < to; ++p) {
          run.push_back(v.vector(static_cast<size_t>(p)));
          if (p < shape_.ids) ids.push_back(v.id(static_cast<size_t>(p)));
        }
      });
      if (options_.between_chunks) options_.between_chunks();
      if (!s.ok()) return s;
      for (const SharedEmbedding& e : run) {
        w_.f32_vec(e);
        if (s = spill(false); !s.ok()) return s;
      }
      if (options_.vectors_passed) options_.vectors_passed(ids, std::span<const SharedEmbedding>(run).first(ids.size()));
      from = to;
    }
    return {};
  }

  SemanticStateSource& source_;
  const SemanticStateShape shape_;
  const SemanticStreamOptions& options_;
  const std::function<Status(ByteView)>& put_;
  const size_t chunk_;
  CodecWriter w_{kPieceBytes + (size_t{64} << 10)};
  uint32_t crc_ = crc32_init();
  uint64_t size_ = 0;
};

// The view of a state in memory.
class PersistView final : public SemanticStateView {
 public:
  explicit PersistView(const SemanticPersist& s) : s_(s) {}
  const IVFPQIndex& quantizers() const override { return s_.index; }
  std::span<const uint64_t> list(size_t cell) const override { return s_.index.ivf.lists[cell]; }
  ByteView code(size_t p) const override { return s_.index.codes[p]; }
  const SharedEmbedding& vector(size_t p) const override { return s_.vectors[p]; }
  const MemoryId& id(size_t p) const override { return s_.ids[p]; }
  const MemoryMetadata& metadata(size_t p) const override { return s_.metadata[p]; }

 private:
  const SemanticPersist& s_;
};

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
// by what the input holds), then the floats are taken straight from the
// file's bytes, side by side over the oneTBB pool: no per-value parse and no
// buffer of its own per vector. With an `owner` that keeps `file`'s bytes
// (a mapping the store holds), a vector whose floats lie aligned is read
// where it lies; the others are copied into blocks of 64 vectors. Each
// block's bytes are summed as they are read; `sum` takes the whole list's,
// when it stands where the list's first length word begins in `file`.
void read_vectors(CodecReader& r, std::vector<SharedEmbedding>& out, ByteView file, ReadSum& sum,
                  const std::shared_ptr<const void>& owner) {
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
    std::optional<EmbeddingBlock> block;
    for (size_t i = first; i < last; ++i) {
      const uint8_t* floats_at = in.data() + at[i].first;
      if (owner && std::endian::native == std::endian::little &&
          reinterpret_cast<uintptr_t>(floats_at) % alignof(float) == 0) {
        vectors[i] = SharedEmbedding::in_place(owner, reinterpret_cast<const float*>(floats_at), at[i].second);
        continue;
      }
      if (!block) block.emplace(floats);
      vectors[i] = block->make_le(in.subspan(at[i].first, at[i].second * sizeof(float)));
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

void read_rest(CodecReader& r, SemanticPersist& s, ByteView file, ReadSum& sum,
               const std::shared_ptr<const void>& owner) {
  read_vectors(r, s.vectors, file, sum, owner);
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

// A state and, when `sum` is given, the whole input's length and CRC; its
// vectors lie in `input` where they can when `owner` keeps it.
Result<SemanticPersist> decode_summed(ByteView input, SemanticFileSum* sum,
                                      const std::shared_ptr<const void>& owner = nullptr) {
  const ByteView file = input;
  auto index = decode_ivfpq_index(input);
  if (!index.ok()) return fail(std::move(index).error());
  CodecReader r(input);
  SemanticPersist s;
  ReadSum read;
  read_rest(r, s, file, read, owner);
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

SemanticStateShape semantic_state_shape(const SemanticPersist& s) {
  return SemanticStateShape{s.index.ivf.lists.size(), s.index.codes.size(), s.vectors.size(), s.ids.size(),
                            s.metadata.size(),        s.trained,           s.trained_at,       s.watermark,
                            s.payload_log_bytes};
}

SemanticPersistSource::SemanticPersistSource(const SemanticPersist& state)
    : state_(state), shape_(semantic_state_shape(state)) {}

Status SemanticPersistSource::hold(const std::function<void(const SemanticStateView&)>& read) {
  read(PersistView(state_));
  return {};
}

Bytes encode_semantic_state(const SemanticPersist& state) {
  Bytes out;
  SemanticPersistSource source(state);
  const std::function<Status(ByteView)> put = [&](ByteView piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return Status{};
  };
  (void)StreamEncoder(source, SemanticStreamOptions{}, put).run();  // a state in memory cannot fail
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

Result<SemanticStateStaged> write_semantic_state_streamed(const std::filesystem::path& path,
                                                          SemanticStateSource& source,
                                                          const SemanticStreamOptions& options) {
  auto out = AtomicFileWriter::open(path);
  if (!out.ok()) return fail(std::move(out).error());
  const std::function<Status(ByteView)> put = [&](ByteView piece) { return out->append(piece); };
  auto sum = StreamEncoder(source, options, put).run();
  if (!sum.ok()) return fail(std::move(sum).error());
  if (Status synced = out->sync(); !synced.ok()) return fail(std::move(synced).error());
  return SemanticStateStaged(std::move(*out), *sum);
}

Result<SemanticFileSum> write_semantic_state(const std::filesystem::path& path, const SemanticPersist& state) {
  SemanticPersistSource source(state);
  auto staged = write_semantic_state_streamed(path, source);
  if (!staged.ok()) return fail(std::move(staged).error());
  if (Status committed = staged->commit(); !committed.ok()) return fail(std::move(committed).error());
  return staged->sum();
}

Result<StateRead> read_semantic_state(const std::filesystem::path& path, uint64_t dim, const Clock& clock) {
  StateRead out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return fail(io_error_text("stat", path, errno));
  }
  // Decoded where it lies (an empty file has nothing to map, and does not
  // decode), and its vectors kept there.
  auto mapping = std::make_shared<ReadOnlyMapping>();
  if (st.st_size > 0) {
    if (auto mapped = mapping->open(path); !mapped) return fail(mapped.error());
  }
  auto decoded = decode_summed(mapping->bytes(), &out.file, mapping);
  if (decoded.ok()) {
    if (auto shape = semantic_state_shape_error(*decoded, dim)) {
      out.problem = "does not fit the store: " + *shape;
    } else {
      out.outcome = StateRead::Outcome::kLoaded;
      out.state = std::move(*decoded);
      out.mapping = std::move(mapping);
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
