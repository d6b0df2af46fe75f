/*
 * Makes, parses, prints and hashes 16-byte ids. The bytes are kept in the order they are written
 * as text, so parse and to_string mirror each other, and from_bytes takes them unchanged without
 * checking version or variant bits.
 */
#include "core/memory_id.hpp"

#include <cstring>

#include "core/random.hpp"

namespace brain_core {

MemoryId MemoryId::random_v4() {
  MemoryId id;
  secure_random_fill(id.bytes.data(), id.bytes.size());
  // Keeps the low four bits and replaces the high four: 0xAB becomes 0x4B.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  // Replaces only the top two bits: 0xFF becomes 0xBF.
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

// `p` must point to at least 16 readable bytes.
MemoryId MemoryId::from_bytes(const uint8_t* p) {
  MemoryId id;
  std::memcpy(id.bytes.data(), p, 16);
  return id;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<MemoryId> MemoryId::parse(std::string_view text) {
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) {
    return fail("invalid memory id: expected 36 characters, got " + std::to_string(text.size()));
  }
  MemoryId id;
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    // The hyphens fall between whole bytes, so a digit pair never straddles one; 36 characters
    // less 4 hyphens leave 32 digits, which fill exactly 16 bytes.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return fail("invalid memory id: expected '-' at position " + std::to_string(i));
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      size_t bad = hi < 0 ? i : i + 1;
      return fail("invalid memory id: invalid character at position " + std::to_string(bad));
    }
    id.bytes[out++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return id;
}

std::string MemoryId::to_string() const {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Counted in bytes: 4, 6, 8 and 10 bytes in give text positions 8, 13, 18 and 23, where parse
    // expects the hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0x0F]);
  }
  return s;
}

bool MemoryId::is_nil() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

size_t MemoryIdHash::operator()(const MemoryId& id) const noexcept {
  // The id is random already: fold its two halves.
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Multiplying one half first keeps an id with two equal halves from always hashing to 0, as a
  // plain xor would.
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

}  // namespace brain_core
