// Configuration values: what the defaults, each TOML file and the environment
// hold before the settings become a `BrainConfig`, the rules by which a value
// is read into a field of each kind, and the failure a refused value gives.
//
// A value is a table (keys visited in ascending byte order), an array, a text,
// a single character, a boolean, an unsigned or signed 64-bit integer (the
// "sort" matters for messages, not the sign: a TOML 5 is a signed int), a
// 32- or 64-bit float, or the empty value (an optional setting not set; only
// the defaults layer writes it). Every value carries the layer it came from.
//
// A failure carries its text, the key path that leads to the failing value
// (outermost key first, array positions in decimal) and that value's layer
// when known. Field rules build failures with an empty path and no layer;
// whoever handed the value down prefixes the key and the value's layer on
// the way back up (`prefix_failure`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace brain_core {

// The layer that supplied a value.
struct ConfigSource {
  enum class Kind { Defaults, File, Environment };
  Kind kind = Kind::Defaults;
  std::filesystem::path file;  // the file as found (File only)
  std::string file_display;    // the file as messages show it (File only)
};
using ConfigSourceRef = std::shared_ptr<const ConfigSource>;

struct ConfigValue {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Unsigned {
    uint64_t value;
    bool operator==(const Unsigned&) const = default;
  };
  struct Signed {
    int64_t value;
    bool operator==(const Signed&) const = default;
  };
  struct Float {
    double value;
    bool is_f32 = false;  // written by the defaults layer for a 32-bit field
    bool operator==(const Float&) const = default;
  };
  struct Char {
    std::string utf8;  // exactly one character
    bool operator==(const Char&) const = default;
  };
  using Array = std::vector<ConfigValue>;
  using Table = std::map<std::string, ConfigValue>;  // std::string order is byte order

  std::variant<Empty, bool, Unsigned, Signed, Float, std::string, Char, Array, Table> data;
  ConfigSourceRef source;

  bool is_table() const { return std::holds_alternative<Table>(data); }
  bool is_array() const { return std::holds_alternative<Array>(data); }
  bool is_empty() const { return std::holds_alternative<Empty>(data); }
  const Table* table() const { return std::get_if<Table>(&data); }
  Table* table() { return std::get_if<Table>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }

  // Structural equality (sources are not compared).
  bool operator==(const ConfigValue& o) const { return data == o.data; }
};

// Builders, mostly for layers and tests.
ConfigValue config_text(std::string s, ConfigSourceRef src = nullptr);
ConfigValue config_bool(bool b, ConfigSourceRef src = nullptr);
ConfigValue config_unsigned(uint64_t v, ConfigSourceRef src = nullptr);
ConfigValue config_signed(int64_t v, ConfigSourceRef src = nullptr);
ConfigValue config_float(double v, ConfigSourceRef src = nullptr);
ConfigValue config_f32(float v, ConfigSourceRef src = nullptr);
ConfigValue config_char(std::string utf8, ConfigSourceRef src = nullptr);
ConfigValue config_empty(ConfigSourceRef src = nullptr);
ConfigValue config_array(ConfigValue::Array items, ConfigSourceRef src = nullptr);
ConfigValue config_table(ConfigValue::Table entries, ConfigSourceRef src = nullptr);

// Merges `later` into `into`: two tables merge key by key (recursively);
// otherwise `later` replaces `into` whole, layer included. A merged table
// keeps the layer of the earlier table.
void merge_config_value(ConfigValue& into, ConfigValue later);

// A refused value, or a layer that could not be read.
struct ConfigFailure {
  std::string text;
  std::vector<std::string> key_path;  // outermost first; empty for a layer's own failure
  ConfigSourceRef source;             // null when unknown

  // Puts `key` in front of the key path and, when no layer is named yet,
  // names `value_source`.
  ConfigFailure& prefix(std::string key, const ConfigSourceRef& value_source);
};

// How a found value is described in a failure: "bool true", "unsigned int `5`",
// "signed int `-1`", "float `1.5`", "string \"x\"", "map", "sequence".
// With `redact` the content of a scalar is shown as <redacted>, for values
// that may be secrets.
std::string describe_config_value(const ConfigValue& v, bool redact = false);

// "invalid type: found <description>, expected <expectation>".
ConfigFailure wrong_kind_failure(const ConfigValue& found, std::string_view expected, bool redact = false);
// "invalid value <description>, expected <expectation>".
ConfigFailure out_of_range_failure(const ConfigValue& found, std::string_view expected);
// "invalid length <n>, expected <expectation>".
ConfigFailure length_failure(size_t present, std::string_view expected);
// "missing field `<key>`".
ConfigFailure missing_key_failure(std::string_view key);

// The kinds a field of the record can have.
enum class FieldKind { Text, Path, Bool, U32, U64, Usize, I64, F32 };

// The expectation text of a field kind ("a string", "path string", "u32", ...).
std::string_view field_expectation(FieldKind kind);

// Field rules. Each takes a value and gives the field's value or one failure
// with an empty key path and no layer. Nothing converts between kinds except
// a number to a 32-bit float and a single character to a text.
Result<std::string, ConfigFailure> read_text_value(const ConfigValue& v, FieldKind kind = FieldKind::Text);
Result<bool, ConfigFailure> read_bool_value(const ConfigValue& v);
// U32, U64 and Usize: any integer whose value fits; negative or too large is out of range.
Result<uint64_t, ConfigFailure> read_unsigned_value(const ConfigValue& v, FieldKind kind);
Result<int64_t, ConfigFailure> read_i64_value(const ConfigValue& v);
// Any number, rounded to the nearest 32-bit float (overflow gives an infinity).
Result<float, ConfigFailure> read_f32_value(const ConfigValue& v);

// The nearest 32-bit float to `d`, without the undefined behaviour of a plain
// cast for values beyond the float range.
float nearest_f32(double d);

// Shortest positional decimal form of a float ("4", "0.1", "NaN", "inf").
std::string shortest_float_text(double d, bool is_f32);

}  // namespace brain_core
