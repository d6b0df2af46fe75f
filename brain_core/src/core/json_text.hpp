// Writing JSON strings byte-exactly.
//
// Texts that are signed or compared byte for byte (token texts, stored
// capability lists) need one fixed way of writing a JSON string: the
// quotation mark and the backslash escaped with a backslash; U+0008, U+0009,
// U+000A, U+000C and U+000D in their short forms (\b \t \n \f \r); every other
// control character below U+0020 as \u00 and two lower-case hex digits; every
// other byte, U+007F, the solidus and all non-ASCII characters included,
// copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace brain_core {

// Appends `text` as a quoted JSON string to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace brain_core
