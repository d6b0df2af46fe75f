/*
 * Builds, merges, describes and converts the values that stand between the configuration layers
 * and the records. The builders tag a value with its layer, and `merge_config_value` lays later
 * layers over earlier ones while leaf values keep their own tag. The `read_*` rules then test
 * which alternative the variant holds and either convert it or refuse it. A refusal takes its text
 * from `describe_config_value` and `field_expectation`, and gains its key path and layer through
 * `ConfigFailure::prefix` on the way up. No state is shared between calls.
 */
#include "config/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/error.hpp"

namespace brain_core {

namespace {

// The builders pass a value whose type is exactly one alternative of the variant, so which kind is
// stored does not hang on implicit conversions between numbers and `bool`.
ConfigValue make(decltype(ConfigValue::data) d, ConfigSourceRef src) {
  ConfigValue v;
  v.data = std::move(d);
  v.source = std::move(src);
  return v;
}

}  // namespace

ConfigValue config_text(std::string s, ConfigSourceRef src) { return make(std::move(s), std::move(src)); }
ConfigValue config_bool(bool b, ConfigSourceRef src) { return make(b, std::move(src)); }
ConfigValue config_unsigned(uint64_t v, ConfigSourceRef src) {
  return make(ConfigValue::Unsigned{v}, std::move(src));
}
ConfigValue config_signed(int64_t v, ConfigSourceRef src) { return make(ConfigValue::Signed{v}, std::move(src)); }
ConfigValue config_float(double v, ConfigSourceRef src) {
  return make(ConfigValue::Float{v, false}, std::move(src));
}
// Widening to double is exact, but the widened 0.1f prints as 0.10000000149011612. The flag lets
// `shortest_float_text` narrow it again and print 0.1.
ConfigValue config_f32(float v, ConfigSourceRef src) { return make(ConfigValue::Float{v, true}, std::move(src)); }
ConfigValue config_char(std::string utf8, ConfigSourceRef src) {
  return make(ConfigValue::Char{std::move(utf8)}, std::move(src));
}
ConfigValue config_empty(ConfigSourceRef src) { return make(ConfigValue::Empty{}, std::move(src)); }
ConfigValue config_array(ConfigValue::Array items, ConfigSourceRef src) {
  return make(std::move(items), std::move(src));
}
ConfigValue config_table(ConfigValue::Table entries, ConfigSourceRef src) {
  return make(std::move(entries), std::move(src));
}

// Takes `later` by value so its parts can be moved out. With `backup` holding only `enabled` in
// one layer and only `compress` in the next, the result holds both.
void merge_config_value(ConfigValue& into, ConfigValue later) {
  ConfigValue::Table* dst = into.table();
  ConfigValue::Table* src = later.table();
  // One side not being a table is enough to replace. Arrays are thus swapped whole, not joined,
  // and a scalar can displace an entire section.
  if (dst == nullptr || src == nullptr) {
    into = std::move(later);
    return;
  }
  for (auto& [key, value] : *src) {
    auto it = dst->find(key);
    if (it == dst->end()) dst->emplace(key, std::move(value));
    else merge_config_value(it->second, std::move(value));
  }
}

// Called from the innermost key outwards, so inserting at the front gives reading order:
// "interval_hours" first, then "backup", makes backup, interval_hours.
ConfigFailure& ConfigFailure::prefix(std::string key, const ConfigSourceRef& value_source) {
  key_path.insert(key_path.begin(), std::move(key));
  // The first known layer wins, which is that of the innermost value. A missing key in a section
  // has none of its own and gets the layer of the section's table.
  if (!source) source = value_source;
  return *this;
}

std::string shortest_float_text(double d, bool is_f32) {
  // Handled by hand because `std::to_chars` writes NaN in lower case and may add a sign.
  if (std::isnan(d)) return "NaN";
  // Fixed notation has no exponent, so extreme doubles run to over 300 characters. 512 holds the
  // longest shortest-form text, which is why the error code in `r` is not checked.
  char buf[512];
  std::to_chars_result r = is_f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::fixed)
                                  : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Redaction hides the content but keeps the kind, so the message still says what was wrong. Arrays
// and tables show no content in either mode.
std::string describe_config_value(const ConfigValue& v, bool redact) {
  struct Describe {
    bool redact;
    std::string shown(const std::string& text, const char* open, const char* close) const {
      std::string out(open);
      out += redact ? std::string_view("<redacted>") : std::string_view(text);
      out += close;
      return out;
    }
    std::string operator()(const ConfigValue::Empty&) const { return "unit value"; }
    std::string operator()(bool b) const { return "bool " + (redact ? std::string("<redacted>") : b ? "true" : "false"); }
    std::string operator()(const ConfigValue::Unsigned& u) const {
      return "unsigned int " + shown(std::to_string(u.value), "`", "`");
    }
    std::string operator()(const ConfigValue::Signed& s) const {
      return "signed int " + shown(std::to_string(s.value), "`", "`");
    }
    std::string operator()(const ConfigValue::Float& f) const {
      return "float " + shown(shortest_float_text(f.value, f.is_f32), "`", "`");
    }
    std::string operator()(const std::string& s) const {
      return "string " + (redact ? std::string("\"<redacted>\"") : debug_quote(s));
    }
    // Forwards to the text overload, so a single character is described as a string.
    std::string operator()(const ConfigValue::Char& c) const { return (*this)(c.utf8); }
    std::string operator()(const ConfigValue::Array&) const { return "sequence"; }
    std::string operator()(const ConfigValue::Table&) const { return "map"; }
  };
  return std::visit(Describe{redact}, v.data);
}

ConfigFailure wrong_kind_failure(const ConfigValue& found, std::string_view expected, bool redact) {
  return ConfigFailure{
      "invalid type: found " + describe_config_value(found, redact) + ", expected " + std::string(expected), {},
      nullptr};
}

// Has no redact option and quotes the value. Only the integer rules use it here, and secret fields
// are read as text.
ConfigFailure out_of_range_failure(const ConfigValue& found, std::string_view expected) {
  return ConfigFailure{"invalid value " + describe_config_value(found) + ", expected " + std::string(expected), {},
                       nullptr};
}

ConfigFailure length_failure(size_t present, std::string_view expected) {
  return ConfigFailure{"invalid length " + std::to_string(present) + ", expected " + std::string(expected), {},
                       nullptr};
}

ConfigFailure missing_key_failure(std::string_view key) {
  return ConfigFailure{"missing field `" + std::string(key) + "`", {}, nullptr};
}

std::string_view field_expectation(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "a string";
    case FieldKind::Path: return "path string";
    case FieldKind::Bool: return "a boolean";
    case FieldKind::U32: return "u32";
    case FieldKind::U64: return "u64";
    case FieldKind::Usize: return "usize";
    case FieldKind::I64: return "i64";
    case FieldKind::F32: return "f32";
  }
  // Reached only for a value outside the enum. A new kind without a case above would end up here
  // and leave the message with nothing after "expected".
  return "";
}

Result<std::string, ConfigFailure> read_text_value(const ConfigValue& v, FieldKind kind) {
  if (auto* s = std::get_if<std::string>(&v.data)) return *s;
  if (auto* c = std::get_if<ConfigValue::Char>(&v.data)) return c->utf8;
  return fail(wrong_kind_failure(v, field_expectation(kind)));
}

Result<bool, ConfigFailure> read_bool_value(const ConfigValue& v) {
  if (auto* b = std::get_if<bool>(&v.data)) return *b;
  return fail(wrong_kind_failure(v, field_expectation(FieldKind::Bool)));
}

// Accepts both integer sorts, since a TOML 5 arrives as signed. A float is refused even when
// whole: 5.0 gives "invalid type: found float `5`, expected u32".
Result<uint64_t, ConfigFailure> read_unsigned_value(const ConfigValue& v, FieldKind kind) {
  const uint64_t max = kind == FieldKind::U32 ? std::numeric_limits<uint32_t>::max()
                                              : std::numeric_limits<uint64_t>::max();
  std::string_view expect = field_expectation(kind);
  if (auto* u = std::get_if<ConfigValue::Unsigned>(&v.data)) {
    if (u->value <= max) return u->value;
    return fail(out_of_range_failure(v, expect));
  }
  if (auto* s = std::get_if<ConfigValue::Signed>(&v.data)) {
    // The sign test must come first: cast to unsigned, -1 becomes 18446744073709551615, which
    // would pass the 64-bit limit.
    if (s->value >= 0 && static_cast<uint64_t>(s->value) <= max) return static_cast<uint64_t>(s->value);
    return fail(out_of_range_failure(v, expect));
  }
  return fail(wrong_kind_failure(v, expect));
}

Result<int64_t, ConfigFailure> read_i64_value(const ConfigValue& v) {
  std::string_view expect = field_expectation(FieldKind::I64);
  if (auto* s = std::get_if<ConfigValue::Signed>(&v.data)) return s->value;
  if (auto* u = std::get_if<ConfigValue::Unsigned>(&v.data)) {
    // Compared as unsigned, so 9223372036854775808 is refused before the cast could make it
    // negative.
    if (u->value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u->value);
    return fail(out_of_range_failure(v, expect));
  }
  return fail(wrong_kind_failure(v, expect));
}

float nearest_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(d) > kMax) {
    // Between the largest float and the halfway point to 2^128 the nearest
    // float is still the largest one; from the halfway point on it is infinity.
    const double halfway = kMax + std::ldexp(1.0, 103);
    // The largest float is 2^128 - 2^104, and half a step above it is 2^103. The comparison is
    // strict because an exact tie rounds to even, which here means infinity.
    float mag = std::fabs(d) < halfway ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
    return d < 0 ? -mag : mag;
  }
  return static_cast<float>(d);
}

Result<float, ConfigFailure> read_f32_value(const ConfigValue& v) {
  if (auto* f = std::get_if<ConfigValue::Float>(&v.data)) return nearest_f32(f->value);
  // An integer converts straight to the nearest float (not through a double,
  // which could round twice).
  if (auto* u = std::get_if<ConfigValue::Unsigned>(&v.data)) return static_cast<float>(u->value);
  // For example, 16777217 has no exact float and becomes 16777216. Any 64-bit integer is within
  // float range, so these casts cannot overflow.
  if (auto* s = std::get_if<ConfigValue::Signed>(&v.data)) return static_cast<float>(s->value);
  return fail(wrong_kind_failure(v, field_expectation(FieldKind::F32)));
}

}  // namespace brain_core
