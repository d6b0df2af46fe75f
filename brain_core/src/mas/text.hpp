// Text helpers of the engine: stored bytes read as text, and the word pieces
// its keyword rules start from.
//
// Stored memory text is bytes that need not be valid UTF-8; wherever the
// engine needs it as text it decodes it with every maximal invalid subpart
// replaced by U+FFFD and never changes the stored bytes. The Unicode classes,
// lower-casing and splitting are core/text/unicode_text.hpp's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace brain_core {

// The bytes decoded as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string bytes_to_text(ByteView bytes);

// The pieces of `text` between runs of Unicode white space, in order, each
// cut of its leading and trailing characters that are neither alphabetic nor
// numeric, then ASCII-lower-cased; pieces left empty are dropped. The store's
// and recall's keyword rules keep those of at least 3 bytes that are not in
// their stop-word lists.
std::vector<std::string> alphanumeric_words(std::string_view text);

}  // namespace brain_core
