// The record encoding, byte for byte.
//
// A record is its fields one after another in declaration order: no field
// names or tags, no padding, no record header and no version (a file that
// needs a version puts it in front of the record). All numbers are
// little-endian.
//
//   u8 / i8                  1 byte
//   bool                     1 byte: 0 false, 1 true (anything else is refused)
//   u32 / i32                4 bytes, two's complement when signed
//   u64 / i64                8 bytes, two's complement when signed
//   f32                      the 4 bytes of the IEEE-754 bit pattern, unchanged
//   byte string, text        u64 byte count, then the bytes (text: UTF-8, no terminator)
//   list                     u64 element count, then each element; a list of
//                            lists is a count followed by each inner list
//   optional value           1 tag byte: 0 absent (nothing follows), 1 present (the value follows)
//   fixed array              the raw bytes, no length (16-byte ids, 32-byte digests)
//   UUID value               u64 16, then the 16 bytes in the order of the text form
//   nested record            its fields in place
//
// Examples: an absent optional is 00; a present optional f32 1.0 is
// 01 00 00 80 3F; the text "abc" is 03 00 00 00 00 00 00 00 61 62 63; an
// empty list or text is eight zero bytes.
//
// A reader consumes exactly the bytes of each value. Lengths and counts are
// limited only by the input: a count of n elements of at least m bytes each
// needs n x m bytes to remain, which is checked before any storage for the
// elements is taken.
#include "core/encoding.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

#include "core/text/utf8.hpp"

namespace brain_core {

namespace {

constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

template <class U>
void store_le(uint8_t* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class U>
U load_le(const uint8_t* p) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case DecodeFailure::kEndOfInput:
      return "unexpected end of input";
    case DecodeFailure::kInvalidText:
      return "invalid utf-8 text";
    case DecodeFailure::kInvalidOptionTag:
      return "invalid option tag: " + std::to_string(value);
    case DecodeFailure::kInvalidBool:
      return "invalid bool: " + std::to_string(value);
    case DecodeFailure::kInvalidUuidLength:
      return "invalid uuid length: " + std::to_string(value);
  }
  return "invalid record";
}

// ---- writer ----

CodecWriter& CodecWriter::put_raw(const void* p, size_t n) {
  if (counting_) {
    counted_ += n;
  } else if (n > 0) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  return *this;
}

CodecWriter& CodecWriter::u32(uint32_t v) {
  uint8_t b[4];
  store_le(b, v);
  return put_raw(b, 4);
}

CodecWriter& CodecWriter::u64(uint64_t v) {
  uint8_t b[8];
  store_le(b, v);
  return put_raw(b, 8);
}

CodecWriter& CodecWriter::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }

CodecWriter& CodecWriter::f32_vec(std::span<const float> v) {
  len(v.size());
  if constexpr (kLittleEndianHost) {
    // The in-memory floats already are the encoded bytes.
    return put_raw(v.data(), v.size() * sizeof(float));
  } else {
    for (float f : v) f32(f);
    return *this;
  }
}

CodecWriter& CodecWriter::str_vec(std::span<const std::string> v) {
  len(v.size());
  for (const auto& s : v) str(s);
  return *this;
}

CodecWriter& CodecWriter::id_vec(std::span<const MemoryId> v) {
  len(v.size());
  for (const auto& x : v) id(x);
  return *this;
}

// ---- reader ----

CodecReader& CodecReader::fail_with(DecodeFailure kind, uint64_t value) {
  if (!failed_) {
    failed_ = true;
    err_ = DecodeError{kind, value};
  }
  return *this;
}

bool CodecReader::have(uint64_t n) {
  if (failed_) return false;
  if (n > remaining()) {
    fail_with(DecodeFailure::kEndOfInput);
    return false;
  }
  return true;
}

// Every fixed-width value: its little-endian bits, read as the unsigned
// integer of its width and taken over unchanged (two's complement, IEEE-754).
template <class T>
CodecReader& CodecReader::get_le(T& out) {
  using U = std::conditional_t<sizeof(T) == 1, uint8_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
  static_assert(sizeof(U) == sizeof(T));
  if (!have(sizeof(T))) return *this;
  out = std::bit_cast<T>(load_le<U>(in_.data() + pos_));
  pos_ += sizeof(T);
  return *this;
}

CodecReader& CodecReader::u8(uint8_t& out) { return get_le(out); }
CodecReader& CodecReader::i8(int8_t& out) { return get_le(out); }
CodecReader& CodecReader::u32(uint32_t& out) { return get_le(out); }
CodecReader& CodecReader::i32(int32_t& out) { return get_le(out); }
CodecReader& CodecReader::u64(uint64_t& out) { return get_le(out); }
CodecReader& CodecReader::i64(int64_t& out) { return get_le(out); }
CodecReader& CodecReader::f32(float& out) { return get_le(out); }

CodecReader& CodecReader::zero_or_one(bool& out, DecodeFailure otherwise) {
  uint8_t v = 0;
  if (!u8(v).ok()) return *this;
  if (v > 1) return fail_with(otherwise, v);
  out = v == 1;
  return *this;
}

CodecReader& CodecReader::boolean(bool& out) { return zero_or_one(out, DecodeFailure::kInvalidBool); }
CodecReader& CodecReader::tag(bool& present) { return zero_or_one(present, DecodeFailure::kInvalidOptionTag); }

CodecReader& CodecReader::count(uint64_t& out, size_t min_element_size) {
  // Zero-sized elements would let any count through.
  assert(min_element_size >= 1);
  uint64_t n = 0;
  if (!u64(n).ok()) return *this;
  // n * min_element_size <= remaining, without overflow.
  if (n > remaining() / min_element_size) return fail_with(DecodeFailure::kEndOfInput);
  out = n;
  return *this;
}

CodecReader& CodecReader::skip(uint64_t n) {
  if (have(n)) pos_ += static_cast<size_t>(n);
  return *this;
}

CodecReader& CodecReader::raw(std::span<uint8_t> out) {
  if (!have(out.size())) return *this;
  if (!out.empty()) std::memcpy(out.data(), in_.data() + pos_, out.size());
  pos_ += out.size();
  return *this;
}

CodecReader& CodecReader::uuid(MemoryId& out) {
  uint64_t n = 0;
  if (!u64(n).ok() || !have(n)) return *this;
  if (n != 16) return fail_with(DecodeFailure::kInvalidUuidLength, n);
  return raw(out.bytes);
}

CodecReader& CodecReader::bytes(Bytes& out) {
  uint64_t n = 0;
  if (!count(n, 1).ok()) return *this;
  const uint8_t* p = in_.data() + pos_;
  out.assign(p, p + n);
  pos_ += n;
  return *this;
}

CodecReader& CodecReader::str(std::string& out) {
  uint64_t n = 0;
  if (!count(n, 1).ok()) return *this;
  ByteView text = in_.subspan(pos_, n);
  if (!utf8_valid(as_chars(text))) return fail_with(DecodeFailure::kInvalidText);
  out.assign(as_chars(text));
  pos_ += n;
  return *this;
}

CodecReader& CodecReader::f32_vec(std::vector<float>& out) {
  uint64_t n = 0;
  if (!count(n, sizeof(float)).ok()) return *this;
  std::vector<float> v(n);
  if constexpr (kLittleEndianHost) {
    if (n > 0) std::memcpy(v.data(), in_.data() + pos_, n * sizeof(float));
    pos_ += n * sizeof(float);
  } else {
    for (auto& f : v) f32(f);
  }
  out = std::move(v);
  return *this;
}

CodecReader& CodecReader::str_vec(std::vector<std::string>& out) {
  return list(out, kCodecLenSize, [](CodecReader& r, std::string& s) { r.str(s); });
}

CodecReader& CodecReader::id_vec(std::vector<MemoryId>& out) {
  return list(out, kCodecIdSize, [](CodecReader& r, MemoryId& id) { r.id(id); });
}

}  // namespace brain_core
