// Decoding a JSON body straight into a declared record (api/record.hpp).
//
// Every record is read the same way, from its declaration alone:
//  - by keys: each key compared byte for byte with the field names; unknown
//    keys skipped with their values; a field given twice refused ("duplicate
//    field `k`"); at the end the first absent required field in declaration
//    order refused ("missing field `k`");
//  - by position: an array of the field values in declaration order, which may
//    end only before fields that have a default ("invalid length n, expected
//    struct R with N elements"), and may not be longer ("trailing characters");
//  - anything else is "invalid type: ..., expected struct R".
// Values are read by `ValueCodec<T>`, chosen by the member's type. A value
// type with a rule of its own (the store requests' modality) specialises it.
//
// Only the first JSON value of the text is read; bytes after it are not looked
// at. Include this header only where records are instantiated (the
// requests_*.cpp files); handlers use the decode functions those declare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "api/json_reader.hpp"
#include "api/record.hpp"
#include "core/result.hpp"

namespace velmorinth_service::api {

template <class T>
struct ValueCodec;

// How a field's value is named in messages when its type alone does not say.
struct ValueContext {
  bool usize = false;
};

namespace detail {

inline bool decode_unsigned(JsonCursor& c, uint64_t& out, uint64_t max, std::string_view name) {
  const int b = c.peek_ws();
  if (b < 0) return c.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
  const bool positive = b != '-';
  if (!positive) {
    c.eat();
  } else if (b < '0' || b > '9') {
    return c.fail_invalid_type(name);
  }
  JsonNumber n;
  if (!c.number(positive, n)) return false;
  if (n.kind == JsonNumber::Kind::floating) {
    c.fail_data("invalid type: " + describe_number(n) + ", expected " + std::string(name));
  } else if (n.kind == JsonNumber::Kind::signed_int || n.u > max) {
    c.fail_data("invalid value: " + describe_number(n) + ", expected " + std::string(name));
  } else {
    out = n.u;
    return true;
  }
  c.fix_position();
  return false;
}

inline bool decode_number(JsonCursor& c, JsonNumber& n, std::string_view name) {
  const int b = c.peek_ws();
  if (b < 0) return c.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
  const bool positive = b != '-';
  if (!positive) {
    c.eat();
  } else if (b < '0' || b > '9') {
    return c.fail_invalid_type(name);
  }
  return c.number(positive, n);
}

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The first bytes a value of T can start with; empty: any.
template <class T>
constexpr std::string_view value_openings() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "\"";
  } else if constexpr (is_vector<T>::value) {
    return "[";
  } else if constexpr (has_schema_v<T>) {
    return "{[";
  } else {
    return {};
  }
}

template <class Record, size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys_of(std::index_sequence<I...>) {
  return {std::get<I>(RecordSchema<Record>::fields).key...};
}

template <class Record>
inline constexpr auto record_keys = keys_of<Record>(std::make_index_sequence<field_count_v<Record>>{});

template <class Record>
std::string record_expected() {
  return "struct " + std::string(RecordSchema<Record>::name);
}

template <class Record>
std::string array_form_text() {
  return "struct " + std::string(RecordSchema<Record>::name) + " with " + std::to_string(field_count_v<Record>) +
         " elements";
}

// Reads one field's value into the record (null handling by presence).
template <class Record, class Member>
bool decode_field(JsonCursor& c, Record& out, const Field<Record, Member>& f) {
  Member& slot = out.*(f.member);
  const ValueContext ctx{f.usize};
  if constexpr (is_optional<Member>::value) {
    if (c.peek_ws() == 'n') {
      c.eat();
      if (!c.ident("ull")) return false;
      slot.reset();
      return true;
    }
    return ValueCodec<typename Member::value_type>::decode(c, slot.emplace(), ctx);
  } else {
    return ValueCodec<Member>::decode(c, slot, ctx);
  }
}

template <class Record, size_t... I>
bool decode_field_at(JsonCursor& c, Record& out, size_t index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = decode_field(c, out, std::get<I>(RecordSchema<Record>::fields)), true) : false) || ...);
  return ok;
}

template <class Record, size_t... I>
constexpr std::array<Presence, sizeof...(I)> presences_of(std::index_sequence<I...>) {
  return {std::get<I>(RecordSchema<Record>::fields).presence...};
}

template <class Record>
bool visit_object(JsonCursor& c, Record& out) {
  constexpr size_t n = field_count_v<Record>;
  static_assert(n <= 64, "a record has at most 64 fields");
  constexpr auto& keys = record_keys<Record>;
  constexpr auto presences = presences_of<Record>(std::make_index_sequence<n>{});
  uint64_t seen = 0;
  bool first = true;
  std::string scratch;
  for (;;) {
    const int r = c.next_key(first);
    if (r < 0) return false;
    if (r == 0) break;
    std::string_view key;
    if (!c.string(key, scratch)) return false;
    size_t index = n;
    for (size_t k = 0; k < n; ++k) {
      if (keys[k] == key) {
        index = k;
        break;
      }
    }
    if (index < n && ((seen >> index) & 1U) != 0) {
      return c.fail_data("duplicate field `" + std::string(keys[index]) + "`");
    }
    if (!c.colon()) return false;
    if (index == n) {
      if (!c.skip_value()) {
        c.prepend_key(key);
        return false;
      }
      continue;
    }
    seen |= uint64_t{1} << index;
    if (!decode_field_at(c, out, index, std::make_index_sequence<n>{})) {
      c.prepend_key(keys[index]);
      return false;
    }
  }
  for (size_t k = 0; k < n; ++k) {
    if (presences[k] == Presence::required && ((seen >> k) & 1U) == 0) {
      return c.fail_data("missing field `" + std::string(keys[k]) + "`");
    }
  }
  return true;
}

template <class Record>
bool visit_array(JsonCursor& c, Record& out) {
  constexpr size_t n = field_count_v<Record>;
  constexpr auto presences = presences_of<Record>(std::make_index_sequence<n>{});
  bool first = true;
  bool ended = false;
  for (size_t index = 0; index < n; ++index) {
    if (!ended) {
      const int r = c.next_element(first);
      if (r < 0) return false;
      ended = r == 0;
    }
    if (ended) {
      if (presences[index] == Presence::defaulted || presences[index] == Presence::optional_defaulted) continue;
      return c.fail_data("invalid length " + std::to_string(index) + ", expected " + array_form_text<Record>());
    }
    if (!decode_field_at(c, out, index, std::make_index_sequence<n>{})) {
      c.prepend_index(index);
      return false;
    }
  }
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Value codecs

template <>
struct ValueCodec<std::string> {
  static bool decode(JsonCursor& c, std::string& out, ValueContext) {
    const int b = c.peek_ws();
    if (b < 0) return c.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
    if (b != '"') return c.fail_invalid_type("a string");
    c.eat();
    std::string_view s;
    if (!c.string(s, out)) return false;
    if (s.data() != out.data()) out.assign(s);
    return true;
  }
};

template <>
struct ValueCodec<bool> {
  static bool decode(JsonCursor& c, bool& out, ValueContext) {
    const int b = c.peek_ws();
    if (b < 0) return c.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
    if (b == 't') {
      c.eat();
      out = true;
      return c.ident("rue");
    }
    if (b == 'f') {
      c.eat();
      out = false;
      return c.ident("alse");
    }
    return c.fail_invalid_type("a boolean");
  }
};

template <>
struct ValueCodec<uint8_t> {
  static bool decode(JsonCursor& c, uint8_t& out, ValueContext) {
    uint64_t v = 0;
    if (!detail::decode_unsigned(c, v, 255, "u8")) return false;
    out = static_cast<uint8_t>(v);
    return true;
  }
};

template <>
struct ValueCodec<uint32_t> {
  static bool decode(JsonCursor& c, uint32_t& out, ValueContext) {
    uint64_t v = 0;
    if (!detail::decode_unsigned(c, v, UINT32_MAX, "u32")) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
};

template <>
struct ValueCodec<uint64_t> {
  static bool decode(JsonCursor& c, uint64_t& out, ValueContext ctx) {
    return detail::decode_unsigned(c, out, UINT64_MAX, ctx.usize ? "usize" : "u64");
  }
};

template <>
struct ValueCodec<int64_t> {
  static bool decode(JsonCursor& c, int64_t& out, ValueContext) {
    JsonNumber n;
    if (!detail::decode_number(c, n, "i64")) return false;
    switch (n.kind) {
      case JsonNumber::Kind::signed_int:
        out = n.i;
        return true;
      case JsonNumber::Kind::unsigned_int:
        if (n.u <= static_cast<uint64_t>(INT64_MAX)) {
          out = static_cast<int64_t>(n.u);
          return true;
        }
        c.fail_data("invalid value: " + describe_number(n) + ", expected i64");
        break;
      case JsonNumber::Kind::floating:
        c.fail_data("invalid type: " + describe_number(n) + ", expected i64");
        break;
    }
    c.fix_position();
    return false;
  }
};

template <>
struct ValueCodec<float> {
  static bool decode(JsonCursor& c, float& out, ValueContext) {
    double plain = 0.0;
    const int b = c.peek_ws();
    if ((b == '-' || (b >= '0' && b <= '9')) && c.plain_decimal(plain)) {
      out = static_cast<float>(plain);
      return true;
    }
    JsonNumber n;
    if (!detail::decode_number(c, n, "f32")) return false;
    switch (n.kind) {
      case JsonNumber::Kind::unsigned_int: out = static_cast<float>(n.u); break;
      case JsonNumber::Kind::signed_int: out = static_cast<float>(n.i); break;
      case JsonNumber::Kind::floating: out = static_cast<float>(n.f); break;  // beyond the range: infinite
    }
    return true;
  }
};

template <>
struct ValueCodec<double> {
  static bool decode(JsonCursor& c, double& out, ValueContext) {
    JsonNumber n;
    if (!detail::decode_number(c, n, "f64")) return false;
    switch (n.kind) {
      case JsonNumber::Kind::unsigned_int: out = static_cast<double>(n.u); break;
      case JsonNumber::Kind::signed_int: out = static_cast<double>(n.i); break;
      case JsonNumber::Kind::floating: out = n.f; break;
    }
    return true;
  }
};

// Any JSON value, kept as a generic document.
template <>
struct ValueCodec<boost::json::value> {
  static bool decode(JsonCursor& c, boost::json::value& out, ValueContext) { return c.any_value(out); }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  static bool decode(JsonCursor& c, std::vector<T>& out, ValueContext ctx) {
    const int b = c.peek_ws();
    if (b < 0) return c.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
    if (b != '[') return c.fail_invalid_type("a sequence");
    if (!c.enter()) return false;
    out.clear();
    // Lists of large elements are sized once; numbers grow as they come
    // (counting them would cost more than the spare room). The look-ahead
    // reads brackets and quotes only, so a list of records holding long
    // number lists (a bulk body's embeddings) is not read a second time in
    // full; a malformed list is refused by the reading itself.
    if constexpr (!std::is_arithmetic_v<T>) {
      out.reserve(c.quick_count_elements(static_cast<size_t>(-1), detail::value_openings<T>()));
    }
    c.eat();
    bool first = true;
    for (size_t index = 0;; ++index) {
      const int r = c.next_element(first);
      if (r < 0) break;
      if (r == 0) {
        c.leave();
        return c.end_array();
      }
      if (!ValueCodec<T>::decode(c, out.emplace_back(), ctx)) {
        c.prepend_index(index);
        break;
      }
    }
    c.end_array_after_error();
    return false;
  }
};

// A nested record (any type with a RecordSchema).
template <class Record>
  requires has_schema_v<Record>
struct ValueCodec<Record> {
  static bool decode(JsonCursor& c, Record& out, ValueContext) {
    const int b = c.peek_ws();
    if (b < 0) return c.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
    if (b == '{') {
      if (!c.enter()) return false;
      c.eat();
      const bool ok = detail::visit_object(c, out);
      c.leave();
      if (!ok) {
        c.end_object_after_error();
        return false;
      }
      return c.end_object();
    }
    if (b == '[') {
      if (!c.enter()) return false;
      c.eat();
      const bool ok = detail::visit_array(c, out);
      c.leave();
      if (!ok) {
        c.end_array_after_error();
        return false;
      }
      return c.end_array();
    }
    return c.fail_invalid_type(detail::record_expected<Record>());
  }
};

// Decodes the first JSON value of `text` into a record.
template <class Record>
brain_core::Result<Record, DecodeError> decode_json(std::string_view text) {
  JsonCursor c(text);
  Record out{};
  if (!ValueCodec<Record>::decode(c, out, ValueContext{})) return brain_core::fail(c.take_error());
  return out;
}

}  // namespace velmorinth_service::api
