// The record encoding: the one binary form of every record that the system
// keeps in its own files (log payloads, archive records and indexes, audit
// entries, index and state files, model files).
//
// `CodecWriter` appends fields to a byte buffer; `CodecReader` takes them back
// off a byte slice. A record is written and read by naming its fields in
// declaration order; the layout rules are described at the top of
// encoding.cpp. A record codec looks like this:
//
//   void put(CodecWriter& w, const Rec& r) { w.u32(r.op).bytes(r.content).opt_f32(r.strength); }
//   void get(CodecReader& r, Rec& x)       { r.u32(x.op).bytes(x.content).opt_f32(x.strength); }
//
//   Bytes b = codec_encode([&](CodecWriter& w) { put(w, rec); });  // one allocation, exact size
//   Decoded<Rec> d = codec_decode<Rec>(b, get);                     // value or DecodeError
//
// The reader is sticky: the first failure is kept, every later read does
// nothing, and `ok()` / `error()` tell the outcome once at the end. Each
// field reader also has a value form (`Decoded<uint32_t> v = r.u32();`) for
// code that reads one value at a time.
//
// Decoding is bounded by its input: a length or count that promises more
// than the bytes that remain fails as end of input before anything is
// allocated, so a hostile length word costs nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"

namespace brain_core {

enum class DecodeFailure : uint8_t {
  kEndOfInput,         // fewer bytes remain than a value, a length or a count needs
  kInvalidText,        // a text's bytes are not valid UTF-8
  kInvalidOptionTag,   // an optional value's tag byte is neither 0 nor 1
  kInvalidBool,        // a bool byte is neither 0 nor 1
  kInvalidUuidLength,  // a UUID value's length prefix is not 16
};

struct DecodeError {
  DecodeFailure kind = DecodeFailure::kEndOfInput;
  // The offending tag or bool byte, or the UUID length prefix; 0 otherwise.
  uint64_t value = 0;

  // "unexpected end of input", "invalid utf-8 text", "invalid option tag: 2",
  // "invalid bool: 2", "invalid uuid length: 15".
  std::string message() const;
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = Result<T, DecodeError>;

// Encoded sizes of the fixed-size forms.
inline constexpr size_t kCodecLenSize = 8;    // every length and count
inline constexpr size_t kCodecIdSize = 16;    // a raw 16-byte id
inline constexpr size_t kCodecUuidSize = 24;  // u64 16, then the 16 bytes
// The most a reader reserves for list elements before they have arrived.
inline constexpr size_t kCodecReserveAhead = size_t{1} << 20;

class CodecWriter {
 public:
  // A writer whose buffer grows as needed.
  CodecWriter() = default;
  // A writer whose buffer is reserved for `capacity` bytes up front.
  explicit CodecWriter(size_t capacity) { buf_.reserve(capacity); }
  // A writer that stores nothing and only adds up the bytes it would write:
  // the size pre-count of a record.
  static CodecWriter counting() {
    CodecWriter w;
    w.counting_ = true;
    return w;
  }

  CodecWriter& u8(uint8_t v) { return put_raw(&v, 1); }
  CodecWriter& i8(int8_t v) { return u8(static_cast<uint8_t>(v)); }
  CodecWriter& boolean(bool v) { return u8(v ? 1 : 0); }
  CodecWriter& u32(uint32_t v);
  CodecWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  CodecWriter& u64(uint64_t v);
  CodecWriter& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  // The IEEE-754 bit pattern, unchanged (NaN payloads and signed zeros kept).
  CodecWriter& f32(float v);

  // A length or element count: always 64 bits.
  CodecWriter& len(uint64_t n) { return u64(n); }
  // Fixed arrays: the raw bytes, no length.
  CodecWriter& raw(ByteView b) { return put_raw(b.data(), b.size()); }
  template <size_t N>
  CodecWriter& fixed(const std::array<uint8_t, N>& a) {
    return put_raw(a.data(), N);
  }
  CodecWriter& id(const MemoryId& id) { return fixed(id.bytes); }
  // The UUID value form: u64 16, then the 16 bytes.
  CodecWriter& uuid(const MemoryId& id) { return len(16).fixed(id.bytes); }

  // u64 length, then the bytes.
  CodecWriter& bytes(ByteView b) { return len(b.size()).raw(b); }
  CodecWriter& str(std::string_view s) { return bytes(as_bytes(s)); }

  // Lists: u64 count, then each element.
  CodecWriter& f32_vec(std::span<const float> v);
  CodecWriter& str_vec(std::span<const std::string> v);
  CodecWriter& id_vec(std::span<const MemoryId> v);
  // Any list: `each(writer, element)` writes one element.
  template <class C, class F>
  CodecWriter& list(const C& items, F&& each) {
    len(static_cast<uint64_t>(std::size(items)));
    for (const auto& item : items) each(*this, item);
    return *this;
  }

  // Optional values: tag 0 and nothing, or tag 1 and the value.
  CodecWriter& none() { return u8(0); }
  template <class T, class F>
  CodecWriter& opt(const std::optional<T>& v, F&& each) {
    if (!v) return none();
    u8(1);
    each(*this, *v);
    return *this;
  }
  CodecWriter& opt_u8(const std::optional<uint8_t>& v) { return v ? u8(1).u8(*v) : none(); }
  CodecWriter& opt_f32(const std::optional<float>& v) { return v ? u8(1).f32(*v) : none(); }
  CodecWriter& opt_id(const std::optional<MemoryId>& v) { return v ? u8(1).id(*v) : none(); }
  CodecWriter& opt_uuid(const std::optional<MemoryId>& v) { return v ? u8(1).uuid(*v) : none(); }
  CodecWriter& opt_str(const std::optional<std::string>& v) { return v ? u8(1).str(*v) : none(); }

  // Bytes written so far (or counted, for a counting writer).
  size_t size() const { return counting_ ? counted_ : buf_.size(); }
  bool is_counting() const { return counting_; }
  ByteView view() const { return buf_; }
  Bytes take() && { return std::move(buf_); }

 private:
  CodecWriter& put_raw(const void* p, size_t n);

  Bytes buf_;
  size_t counted_ = 0;
  bool counting_ = false;
};

// Encoded size of what `write_fields(CodecWriter&)` writes.
template <class F>
size_t codec_size(F&& write_fields) {
  CodecWriter counter = CodecWriter::counting();
  write_fields(counter);
  return counter.size();
}

// Writes a record in two passes: the size pre-count, then the fields into a
// buffer reserved once at exactly that size.
template <class F>
Bytes codec_encode(F&& write_fields) {
  const size_t size = codec_size(write_fields);
  CodecWriter w(size);
  write_fields(w);
  // Both passes run the same field writers, so they agree byte for byte;
  // a mismatch would mean a writer that depends on something besides its input.
  assert(w.size() == size);
  return std::move(w).take();
}

class CodecReader {
 public:
  explicit CodecReader(ByteView input) : in_(input) {}

  bool ok() const { return !failed_; }
  // The first failure; only meaningful when !ok().
  const DecodeError& error() const { return err_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  // The bytes not read yet. Bytes after a record are not an error.
  ByteView rest() const { return in_.subspan(pos_); }

  // Sticky field readers: on success they store into `out`; after a
  // failure (this one or an earlier one) they leave `out` alone.
  CodecReader& u8(uint8_t& out);
  CodecReader& i8(int8_t& out);
  CodecReader& boolean(bool& out);
  CodecReader& u32(uint32_t& out);
  CodecReader& i32(int32_t& out);
  CodecReader& u64(uint64_t& out);
  CodecReader& i64(int64_t& out);
  CodecReader& f32(float& out);

  // A count of elements that each take at least `min_element_size` bytes
  // (at least 1): fails as end of input when the remaining bytes cannot hold
  // that many. Lists and byte strings read their counts through this.
  CodecReader& count(uint64_t& out, size_t min_element_size);
  CodecReader& raw(std::span<uint8_t> out);
  // Passes over `n` bytes that the caller read from rest() itself (end of
  // input when fewer remain).
  CodecReader& skip(uint64_t n);
  template <size_t N>
  CodecReader& fixed(std::array<uint8_t, N>& out) {
    return raw(out);
  }
  CodecReader& id(MemoryId& out) { return fixed(out.bytes); }
  CodecReader& uuid(MemoryId& out);

  CodecReader& bytes(Bytes& out);
  CodecReader& str(std::string& out);

  CodecReader& f32_vec(std::vector<float>& out);
  CodecReader& str_vec(std::vector<std::string>& out);
  CodecReader& id_vec(std::vector<MemoryId>& out);
  // Any list: `each(reader, element)` reads one element into a
  // value-initialised T. `min_element_size` bounds the count (see count()).
  template <class T, class F>
  CodecReader& list(std::vector<T>& out, size_t min_element_size, F&& each) {
    uint64_t n = 0;
    if (!count(n, min_element_size).ok()) return *this;
    std::vector<T> items;
    // n is bounded by the input, but an element may be far larger in memory
    // than its smallest encoding: reserve at most 1 MiB ahead, grow as
    // elements actually arrive.
    items.reserve(std::min<size_t>(static_cast<size_t>(n), std::max<size_t>(1, kCodecReserveAhead / sizeof(T))));
    for (uint64_t i = 0; i < n && ok(); ++i) {
      T item{};
      each(*this, item);
      items.push_back(std::move(item));
    }
    if (ok()) out = std::move(items);
    return *this;
  }

  // Optional values. `each(reader, value)` reads a present value.
  template <class T, class F>
  CodecReader& opt(std::optional<T>& out, F&& each) {
    bool present = false;
    if (!tag(present).ok()) return *this;
    if (!present) {
      out.reset();
      return *this;
    }
    T v{};
    each(*this, v);
    if (ok()) out = std::move(v);
    return *this;
  }
  CodecReader& opt_u8(std::optional<uint8_t>& out) {
    return opt(out, [](CodecReader& r, uint8_t& v) { r.u8(v); });
  }
  CodecReader& opt_f32(std::optional<float>& out) {
    return opt(out, [](CodecReader& r, float& v) { r.f32(v); });
  }
  CodecReader& opt_id(std::optional<MemoryId>& out) {
    return opt(out, [](CodecReader& r, MemoryId& v) { r.id(v); });
  }
  CodecReader& opt_uuid(std::optional<MemoryId>& out) {
    return opt(out, [](CodecReader& r, MemoryId& v) { r.uuid(v); });
  }
  CodecReader& opt_str(std::optional<std::string>& out) {
    return opt(out, [](CodecReader& r, std::string& v) { r.str(v); });
  }

  // Value forms of the readers above.
  Decoded<uint8_t> u8() { return take<uint8_t>(&CodecReader::u8); }
  Decoded<int8_t> i8() { return take<int8_t>(&CodecReader::i8); }
  Decoded<bool> boolean() { return take<bool>(&CodecReader::boolean); }
  Decoded<uint32_t> u32() { return take<uint32_t>(&CodecReader::u32); }
  Decoded<int32_t> i32() { return take<int32_t>(&CodecReader::i32); }
  Decoded<uint64_t> u64() { return take<uint64_t>(&CodecReader::u64); }
  Decoded<int64_t> i64() { return take<int64_t>(&CodecReader::i64); }
  Decoded<float> f32() { return take<float>(&CodecReader::f32); }
  template <size_t N>
  Decoded<std::array<uint8_t, N>> fixed() {
    return take<std::array<uint8_t, N>>(&CodecReader::fixed<N>);
  }
  Decoded<MemoryId> id() { return take<MemoryId>(&CodecReader::id); }
  Decoded<MemoryId> uuid() { return take<MemoryId>(&CodecReader::uuid); }
  Decoded<Bytes> bytes() { return take<Bytes>(&CodecReader::bytes); }
  Decoded<std::string> str() { return take<std::string>(&CodecReader::str); }
  Decoded<std::vector<float>> f32_vec() { return take<std::vector<float>>(&CodecReader::f32_vec); }
  Decoded<std::vector<std::string>> str_vec() { return take<std::vector<std::string>>(&CodecReader::str_vec); }
  Decoded<std::vector<MemoryId>> id_vec() { return take<std::vector<MemoryId>>(&CodecReader::id_vec); }
  Decoded<std::optional<uint8_t>> opt_u8() { return take<std::optional<uint8_t>>(&CodecReader::opt_u8); }
  Decoded<std::optional<float>> opt_f32() { return take<std::optional<float>>(&CodecReader::opt_f32); }
  Decoded<std::optional<MemoryId>> opt_id() { return take<std::optional<MemoryId>>(&CodecReader::opt_id); }
  Decoded<std::optional<MemoryId>> opt_uuid() { return take<std::optional<MemoryId>>(&CodecReader::opt_uuid); }
  Decoded<std::optional<std::string>> opt_str() { return take<std::optional<std::string>>(&CodecReader::opt_str); }

 private:
  // Reads an option tag: false for 0, true for 1, a failure otherwise.
  CodecReader& tag(bool& present);
  // A byte that must be 0 or 1; any other value fails with `otherwise`.
  CodecReader& zero_or_one(bool& out, DecodeFailure otherwise);
  // True when `n` more bytes are there; otherwise records end of input.
  bool have(uint64_t n);
  CodecReader& fail_with(DecodeFailure kind, uint64_t value = 0);
  template <class T>
  CodecReader& get_le(T& out);

  template <class T>
  Decoded<T> take(CodecReader& (CodecReader::*read)(T&)) {
    T v{};
    (this->*read)(v);
    if (failed_) return fail(err_);
    return v;
  }

  ByteView in_;
  size_t pos_ = 0;
  bool failed_ = false;
  DecodeError err_;
};

// Reads one record with `read_fields(CodecReader&, T&)`: the record, or the
// first failure (nothing of a partly read record is returned). Bytes after
// the record are left unread and are not an error.
template <class T, class F>
Decoded<T> codec_decode(ByteView input, F&& read_fields) {
  CodecReader r(input);
  T v{};
  read_fields(r, v);
  if (!r.ok()) return fail(r.error());
  return v;
}

}  // namespace brain_core
