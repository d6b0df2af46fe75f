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
//   codes         u64 count, then per code: u64 length, the code bytes
//
// There is no header, version or checksum: the semantic state file around it supplies what it needs.

#include "ivf_pq/ivf_pq_codec.hpp"

#include <bit>
#include <cstring>
#include <string>

namespace brain_core {

static_assert(std::endian::native == std::endian::little,
              "the record encoding copies little-endian values as they lie in memory");

namespace {

// ---- Private record-encoding primitives ----------------------------------------------------------------
// A stand-in for the shared record codec, kept to what this index needs. When the shared codec lands,
// replace Writer and Reader with it; the two functions at the end of this file stay as they are.

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u64(uint64_t v) { raw(&v, sizeof v); }
  template <class T>
  void list(std::span<const T> values) {  // T: float, uint64_t or uint8_t
    u64(values.size());
    raw(values.data(), values.size_bytes());
  }

 private:
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  Bytes& out_;
};

// Reads from the front of a byte view. The first failure is kept and every later read yields zero or
// an empty list, so a decoder reads straight through and checks `error()` once at the end.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  uint64_t u64() {
    uint64_t v = 0;
    if (take(&v, sizeof v)) return v;
    return 0;
  }

  // A count of elements that each need at least `min_size` bytes. A count that could not fit in what
  // remains fails here, before a caller reserves or loops over anything.
  size_t count(size_t min_size, const char* what) {
    const uint64_t n = u64();
    if (!error_.empty()) return 0;
    if (n > remaining() / min_size) {
      error_ = std::string("ivf-pq index: ") + what + " count " + std::to_string(n) +
               " runs past the end of the input (" + std::to_string(remaining()) + " bytes remain)";
      return 0;
    }
    return static_cast<size_t>(n);
  }

  template <class T>
  std::vector<T> list(const char* what) {  // T: float, uint64_t or uint8_t
    std::vector<T> values(count(sizeof(T), what));
    take(values.data(), values.size() * sizeof(T));
    return values;
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  size_t consumed() const { return pos_; }

 private:
  size_t remaining() const { return in_.size() - pos_; }
  bool take(void* dst, size_t n) {
    if (!error_.empty()) return false;
    if (n > remaining()) {
      error_ = "ivf-pq index: unexpected end of input";
      return false;
    }
    if (n != 0) std::memcpy(dst, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }

  ByteView in_;
  size_t pos_ = 0;
  std::string error_;
};

// ---- The index's fields --------------------------------------------------------------------------------

constexpr size_t kCountSize = 8;

template <class T>
size_t list_size(const std::vector<T>& v) {
  return kCountSize + v.size() * sizeof(T);
}

void decode_ivf_index(Reader& r, IVFIndex& ivf) {
  ivf.centroids.resize(r.count(kCountSize, "centroid"));
  for (auto& c : ivf.centroids) {
    c = r.list<float>("centroid component");
    if (r.failed()) return;
  }
  ivf.lists.resize(r.count(kCountSize, "inverted list"));
  for (auto& l : ivf.lists) {
    l = r.list<uint64_t>("inverted list position");
    if (r.failed()) return;
  }
  ivf.config.nlist = r.u64();
  ivf.config.nprobe = r.u64();
  ivf.dim = r.u64();
}

void decode_product_quantizer(Reader& r, ProductQuantizer& pq) {
  pq.codebooks.resize(r.count(kCountSize, "codebook"));
  for (auto& book : pq.codebooks) {
    book.resize(r.count(kCountSize, "codeword"));
    for (auto& word : book) {
      word = r.list<float>("codeword component");
      if (r.failed()) return;
    }
  }
  pq.config.m = r.u64();
  pq.config.nbits = r.u64();
  pq.config.ksub = r.u64();
  pq.dim = r.u64();
  pq.dsub = r.u64();
}

}  // namespace

size_t ivfpq_encoded_size(const IVFPQIndex& index) {
  size_t size = kCountSize;
  for (const auto& c : index.ivf.centroids) size += list_size(c);
  size += kCountSize;
  for (const auto& l : index.ivf.lists) size += list_size(l);
  size += 3 * 8;  // nlist, nprobe, dim
  size += kCountSize;
  for (const auto& book : index.pq.codebooks) {
    size += kCountSize;
    for (const auto& word : book) size += list_size(word);
  }
  size += 5 * 8;  // m, nbits, ksub, dim, dsub
  size += kCountSize;
  for (const auto& code : index.codes) size += list_size(code);
  return size;
}

void encode_ivfpq_index(const IVFPQIndex& index, Bytes& out) {
  out.reserve(out.size() + ivfpq_encoded_size(index));
  Writer w(out);
  const IVFIndex& ivf = index.ivf;
  w.u64(ivf.centroids.size());
  for (const auto& c : ivf.centroids) w.list<float>(c);
  w.u64(ivf.lists.size());
  for (const auto& l : ivf.lists) w.list<uint64_t>(l);
  w.u64(ivf.config.nlist);
  w.u64(ivf.config.nprobe);
  w.u64(ivf.dim);
  const ProductQuantizer& pq = index.pq;
  w.u64(pq.codebooks.size());
  for (const auto& book : pq.codebooks) {
    w.u64(book.size());
    for (const auto& word : book) w.list<float>(word);
  }
  w.u64(pq.config.m);
  w.u64(pq.config.nbits);
  w.u64(pq.config.ksub);
  w.u64(pq.dim);
  w.u64(pq.dsub);
  w.u64(index.codes.size());
  for (const auto& code : index.codes) w.list<uint8_t>(code);
}

Result<IVFPQIndex> decode_ivfpq_index(ByteView& input) {
  Reader r(input);
  IVFPQIndex index;
  decode_ivf_index(r, index.ivf);
  decode_product_quantizer(r, index.pq);
  index.codes.resize(r.count(kCountSize, "code"));
  for (auto& code : index.codes) {
    code = r.list<uint8_t>("code byte");
    if (r.failed()) break;
  }
  if (r.failed()) return fail(r.error());
  input = input.subspan(r.consumed());
  return index;
}

}  // namespace brain_core
