#include "core/text/utf8.hpp"

#include <cstdint>

namespace brain_core {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is not one.
// When it is not, `*bad` is set to the length of its maximal invalid subpart
// (at least 1), which is what one U+FFFD stands for.
size_t sequence_length(std::string_view s, size_t i, size_t* bad) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = at(i);
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;       // no overlongs
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;       // no overlongs
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (i + k >= s.size() || at(i + k) < min || at(i + k) > max) {
      *bad = k;
      return 0;
    }
  }
  return need;
}

// Decodes the well-formed sequence of `len` bytes at `i`.
char32_t decode(std::string_view s, size_t i, size_t len) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  if (len == 1) return at(i);
  char32_t cp = at(i) & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (at(i + k) & 0x3F);
  return cp;
}

}  // namespace

bool unicode_is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t utf8_next(std::string_view text, size_t& i, bool* valid) {
  size_t bad = 0;
  const size_t len = sequence_length(text, i, &bad);
  if (valid != nullptr) *valid = len != 0;
  if (len == 0) {
    i += bad;
    return kReplacementCharacter;
  }
  const char32_t c = decode(text, i, len);
  i += len;
  return c;
}

void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool utf8_valid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t len = sequence_length(text, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    utf8_next(text, i);
    if (i > limit) break;
    end = i;
  }
  return text.substr(0, end);
}

std::string utf8_lossy(std::string_view text) {
  // Runs of valid bytes are copied whole (ASCII needs no decoding at all);
  // only a bad sequence interrupts a run with its replacement character.
  std::string out;
  out.reserve(text.size());
  size_t run = 0;  // where the valid bytes not yet copied begin
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t len = sequence_length(text, i, &bad);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(text.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    i += bad;
    run = i;
  }
  out.append(text.substr(run));
  return out;
}

std::string_view utf8_trim_if(std::string_view text, bool (*drop)(char32_t)) {
  // One forward pass: the first kept character starts the result, the last
  // one ends it. Walking forwards keeps the maximal-subpart rule exact.
  size_t begin = text.size(), end = text.size();
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (!drop(utf8_next(text, i))) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_unicode_whitespace(std::string_view text) { return utf8_trim_if(text, unicode_is_white_space); }

}  // namespace brain_core
