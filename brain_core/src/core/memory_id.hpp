// The 16-byte memory id: a random version-4 UUID, written as hyphenated
// lower-case text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brain_core {

struct MemoryId {
  std::array<uint8_t, 16> bytes{};

  // A fresh random version-4 id from the secure random source.
  static MemoryId random_v4();
  static MemoryId from_bytes(const uint8_t* p);
  // Parses the hyphenated form (either letter case) or 32 bare hex digits.
  static Result<MemoryId> parse(std::string_view text);

  std::string to_string() const;
  bool is_nil() const;

  auto operator<=>(const MemoryId&) const = default;
  bool operator==(const MemoryId&) const = default;
};

struct MemoryIdHash {
  size_t operator()(const MemoryId& id) const noexcept;
};

}  // namespace brain_core

template <>
struct std::hash<brain_core::MemoryId> : brain_core::MemoryIdHash {};
