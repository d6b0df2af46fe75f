// Memory and agent ids as clients may write them: 36 characters with hyphens,
// 32 hex digits, the hyphenated form in braces, or the hyphenated form after
// "urn:uuid:", hex digits in either case. Replies always write the hyphenated
// lower-case form (brain_core::MemoryId::to_string).
//
// A text that is none of these is described as the standard UUID parser does,
// so clients see the same reasons everywhere:
//   "invalid character: expected an optional prefix of `urn:uuid:` followed by
//    [0-9a-fA-F-], found `x` at 3"            (1-based position in the text)
//   "invalid length: expected length 32 for simple format, found 31"
//   "invalid group count: expected 5, found 3"
//   "invalid group length in group 1: expected 4, found 5"
#pragma once

#include <string_view>

#include "core/memory_id.hpp"
#include "core/result.hpp"

namespace velmorinth_service::api {

brain_core::Result<brain_core::MemoryId> parse_uuid_text(std::string_view text);

}  // namespace velmorinth_service::api
