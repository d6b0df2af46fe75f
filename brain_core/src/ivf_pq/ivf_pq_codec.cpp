// Encoded IVF-PQ index. Every integer is little-endian; every float is the 4 bytes of its IEEE-754
// binary32 pattern (NaN payloads and signed zeros kept); every list is a u64 element count followed by
// its elements; nothing separates fields. In order:
//
//   IVFIndex
//     centroids   u64 count, then per centroid: u64 length, f32 x length
//     lists       u64 count, then per list: u64 length, u64 position x length
//     nlist       u64
//     nprobe      u64
//     dim         u64
//   ProductQuantizer
//     codebooks   u64 count (m), then per codebook: u64 count, then per codeword: u64 length, f32 x length
//     m           u64
//     nbits       u64
//     ksub        u64
//     dim         u64
//     dsub        u64
//   codes         u64 count, then per code: u64 length, the code bytes (every code of one length: an
//                 index holds them in one block, so a file whose codes differ in length does not decode)
//
// There is no header, version or checksum: the semantic state file around it supplies what it needs.
// The shared record codec writes and reads it, so counts are bounded by the input before allocation.

#include "ivf_pq/ivf_pq_codec.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/encoding.hpp"

namespace brain_core {

namespace {

void put_u64_list(CodecWriter& w, const std::vector<uint64_t>& values) {
  w.list(values, [](CodecWriter& w, uint64_t v) { w.u64(v); });
}

void put_vectors(CodecWriter& w, const std::vector<std::vector<float>>& vectors) {
  w.list(vectors, [](CodecWriter& w, const std::vector<float>& v) { w.f32_vec(v); });
}

void put_index(CodecWriter& w, const IVFPQIndex& index) {
  encode_ivfpq_centroids(w, index);
  w.list(index.ivf.lists, put_u64_list);
  encode_ivfpq_quantizers(w, index);
  w.len(index.codes.size());
  for (size_t p = 0; p < index.codes.size(); ++p) w.bytes(index.codes[p]);
}

void get_u64_list(CodecReader& r, std::vector<uint64_t>& values) {
  r.list(values, 8, [](CodecReader& r, uint64_t& v) { r.u64(v); });
}

void get_vectors(CodecReader& r, std::vector<std::vector<float>>& vectors) {
  r.list(vectors, kCodecLenSize, [](CodecReader& r, std::vector<float>& v) { r.f32_vec(v); });
}

// Reads the codes into one block; the first code whose length differs from the first's is returned
// as the problem (the reader itself stays ok).
std::optional<std::string> get_codes(CodecReader& r, PQCodes& codes) {
  uint64_t n = 0;
  if (!r.count(n, kCodecLenSize).ok()) return std::nullopt;
  PQCodes read;
  Bytes code;
  for (uint64_t p = 0; p < n; ++p) {
    if (!r.bytes(code).ok()) return std::nullopt;
    if (p == 0) {
      read.push_back(code);
      // Every further code takes its length word and its bytes: room for no more than the input holds.
      read.reserve(1 + std::min<size_t>(static_cast<size_t>(n - 1), r.remaining() / (kCodecLenSize + code.size())),
                   code.size());
      continue;
    }
    if (code.size() != read.width())
      return "code " + std::to_string(p) + " has " + std::to_string(code.size()) + " bytes, expected " +
             std::to_string(read.width());
    read.push_back(code);
  }
  codes = std::move(read);
  return std::nullopt;
}

std::optional<std::string> get_index(CodecReader& r, IVFPQIndex& index) {
  IVFIndex& ivf = index.ivf;
  get_vectors(r, ivf.centroids);
  r.list(ivf.lists, kCodecLenSize, get_u64_list);
  r.u64(ivf.config.nlist).u64(ivf.config.nprobe).u64(ivf.dim);
  ProductQuantizer& pq = index.pq;
  r.list(pq.codebooks, kCodecLenSize, get_vectors);
  r.u64(pq.config.m).u64(pq.config.nbits).u64(pq.config.ksub).u64(pq.dim).u64(pq.dsub);
  return get_codes(r, index.codes);
}

}  // namespace

void encode_ivfpq_centroids(CodecWriter& w, const IVFPQIndex& index) { put_vectors(w, index.ivf.centroids); }

void encode_ivfpq_quantizers(CodecWriter& w, const IVFPQIndex& index) {
  const IVFIndex& ivf = index.ivf;
  w.u64(ivf.config.nlist).u64(ivf.config.nprobe).u64(ivf.dim);
  const ProductQuantizer& pq = index.pq;
  w.list(pq.codebooks, put_vectors);
  w.u64(pq.config.m).u64(pq.config.nbits).u64(pq.config.ksub).u64(pq.dim).u64(pq.dsub);
}

size_t ivfpq_encoded_size(const IVFPQIndex& index) {
  return codec_size([&](CodecWriter& w) { put_index(w, index); });
}

void encode_ivfpq_index(const IVFPQIndex& index, Bytes& out) {
  Bytes encoded = codec_encode([&](CodecWriter& w) { put_index(w, index); });
  out.insert(out.end(), encoded.begin(), encoded.end());
}

Result<IVFPQIndex> decode_ivfpq_index(ByteView& input) {
  CodecReader r(input);
  IVFPQIndex index;
  const std::optional<std::string> ragged = get_index(r, index);
  if (!r.ok()) return fail("ivf-pq index: " + r.error().message());
  if (ragged) return fail("ivf-pq index: " + *ragged);
  input = input.subspan(r.position());
  return index;
}

}  // namespace brain_core
