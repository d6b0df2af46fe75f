/*
 * Formats a text's hash as unpadded hex, so its length varies.
 */
#include "core/sip_hash.hpp"

#include <fmt/format.h>

namespace brain_core {

std::string text_hash_hex(std::string_view text) { return fmt::format("{:x}", text_hash(text)); }

}  // namespace brain_core
