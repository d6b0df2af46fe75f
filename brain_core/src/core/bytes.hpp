// Byte buffers shared by every module.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brain_core {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Nothing is copied: the view points into the memory behind `s` and dangles once that is freed or
// reallocated.
inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view as_chars(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
// Copies, so the result may outlive `s`.
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace brain_core
