// Strict decoding of small flat JSON records (the bearer envelope and the
// token), where a lenient reader would be a security hole.
//
// A record is an object whose members may come in any order, or an array of
// its values in field order. Every field is required and a repeated member
// is refused; unknown members are skipped whatever they hold. Types are
// strict: a text field takes a JSON string, a number field a non-negative
// integer that fits 64 bits (no sign, fraction or exponent), a list field an
// array of strings. White space may surround the tokens; anything else after
// the value is refused. The JSON syntax itself (escapes, UTF-8, nesting up to
// 128 levels) is checked by Boost.JSON's parser.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace brain_core {

enum class RecordFieldKind { kText, kUnsigned, kTextList };

struct RecordField {
  std::string_view name;
  RecordFieldKind kind;
};

// One decoded field; only the member matching its kind is filled.
struct RecordValue {
  std::string text;
  uint64_t number = 0;
  std::vector<std::string> list;
};

// Decodes `json` into one value per field, in the order of `fields`.
// `record_name` appears in error descriptions ("... expected struct Name").
// An error is a description of the first problem found.
Result<std::vector<RecordValue>> decode_strict_record(std::string_view json, std::string_view record_name,
                                                      std::span<const RecordField> fields);

}  // namespace brain_core
