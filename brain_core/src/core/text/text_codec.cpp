/*
 * Converts bytes to and from base64 and hex text. Encoding packs three bytes into a 24-bit number
 * and cuts it into four 6-bit indexes into an alphabet string; decoding runs the same packing
 * backwards through a reverse table. The decoders check lengths before allocating output, then
 * validate characters while writing, and return a failure naming the first bad position instead of
 * partial bytes.
 */
#include "core/text/text_codec.hpp"

#include <array>

namespace brain_core {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> make_table(std::string_view alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  // The cast to uint8_t keeps characters above 0x7F from becoming negative indexes. Entries not
  // set here stay -1, which the decoder reads as invalid.
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

const std::array<int8_t, 256>& table_for(Base64Alphabet a) {
  // Both tables are built once, on the first call, and shared by later calls.
  static const auto kStdTable = make_table(kStd);
  static const auto kUrlTable = make_table(kUrl);
  return a == Base64Alphabet::kStandard ? kStdTable : kUrlTable;
}

}  // namespace

std::string base64_encode(ByteView data, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view chars = alphabet == Base64Alphabet::kStandard ? kStd : kUrl;
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters; unpadded output may use fewer.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero. A lone 0x41 gives v = 0x410000, indexes 16 and 16,
    // hence "QQ==".
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
    if (padding == Base64Padding::kPadded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const auto& table = table_for(alphabet);
  size_t body = text.size();
  if (padding == Base64Padding::kPadded) {
    if (text.size() % 4 != 0) return fail("invalid base64: length is not a multiple of 4");
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (body % 4 == 1) return fail("invalid base64: impossible length");
  if (padding == Base64Padding::kPadded && body % 4 == 0 && body != text.size())
    return fail("invalid base64: unexpected padding");
  // Whole groups of four characters first, then the two or three of a short last group.
  Bytes out(body / 4 * 3 + (body % 4 == 0 ? 0 : body % 4 - 1));
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  // The buffer already has its final size (a body of 6 gives 3 + 1 = 4 bytes), so writes through o
  // need no bounds checks.
  uint8_t* o = out.data();
  auto bad_char = [&](size_t from, size_t n) {
    for (size_t k = from; k < from + n; ++k) {
      if (table[in[k]] < 0) return k;
    }
    return from;
  };
  size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    const int32_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // Valid values are 0 to 63, so the OR is negative exactly when at least one lookup gave -1.
    // The position is searched for only after a failure.
    if ((a | b | c | d) < 0) return fail("invalid base64: invalid character at position " + std::to_string(bad_char(i, 4)));
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    *o++ = static_cast<uint8_t>(v >> 16);
    *o++ = static_cast<uint8_t>(v >> 8);
    *o++ = static_cast<uint8_t>(v);
  }
  const size_t rest = body - i;  // 0, 2 or 3
  if (rest > 0) {
    const int32_t a = table[in[i]], b = table[in[i + 1]], c = rest == 3 ? table[in[i + 2]] : 0;
    if ((a | b | c) < 0) return fail("invalid base64: invalid character at position " + std::to_string(bad_char(i, rest)));
    // "QR==" gives v = 0x411000: the byte 0x41 is written, but the low 16 bits are 0x1000, so the
    // text is refused.
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    *o++ = static_cast<uint8_t>(v >> 16);
    if (rest == 3) *o++ = static_cast<uint8_t>(v >> 8);
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if ((rest == 2 ? (v & 0xFFFF) : (v & 0xFF)) != 0) return fail("invalid base64: non-zero trailing bits");
  }
  return out;
}

std::string hex_encode(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex: odd length");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The high digit is judged first, so "4g" reports position 1 and "g4" position 0.
    int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return fail("invalid hex: invalid character at position " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace brain_core
