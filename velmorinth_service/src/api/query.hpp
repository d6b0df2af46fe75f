// Query strings and path parameters: the text forms of request values.
//
// A query string is read into a declared record (api/record.hpp) as URL form
// pairs: split at "&" (empty pieces skipped), each piece split at its first
// "=" (no "=": the empty value), "+" read as a space and "%XX" as that byte
// (a "%" without two hex digits stays as it is), invalid UTF-8 replaced by
// U+FFFD. Pairs are taken in order; unknown keys are skipped, a field given
// twice fails ("duplicate field `k`"), and the first value that does not
// convert fails the whole record with the converter's text. Fields not given
// stay unset (or keep their initial value).
//
// Value texts convert as the standard number and boolean parsers do:
//   count          "+"? digits, at most the type's maximum
//   signed count   ("+"|"-")? digits, within the signed 64-bit range
//   32-bit float   decimal or exponent form, "inf", "infinity", "nan" (any case)
//   boolean        exactly "true" or "false"
// with the texts "cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type", "number too
// small to fit in target type", "cannot parse float from empty string",
// "invalid float literal" and "provided string was not `true` or `false`".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/body.hpp"
#include "api/record.hpp"
#include "core/result.hpp"

namespace velmorinth_service::api {

brain_core::Result<uint64_t> parse_unsigned_text(std::string_view text, uint64_t max);
brain_core::Result<int64_t> parse_signed_text(std::string_view text);
brain_core::Result<float> parse_f32_text(std::string_view text);
brain_core::Result<bool> parse_bool_text(std::string_view text);

// One piece of a query string, URL form decoded.
std::string form_decode(std::string_view piece);

// Calls fn(key, value) for each pair in order until it returns false.
template <class Fn>
void for_each_query_pair(std::string_view query, Fn&& fn) {
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      const std::string key = form_decode(piece.substr(0, eq));
      const std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      if (!fn(std::string_view(key), std::string_view(value))) return;
    }
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

// Converts one value text into a member of the given type.
template <class T>
struct QueryValue;

template <>
struct QueryValue<std::string> {
  static brain_core::Result<std::string> parse(std::string_view text) { return std::string(text); }
};
template <>
struct QueryValue<uint64_t> {
  static brain_core::Result<uint64_t> parse(std::string_view text) { return parse_unsigned_text(text, UINT64_MAX); }
};
template <>
struct QueryValue<uint32_t> {
  static brain_core::Result<uint32_t> parse(std::string_view text) {
    auto v = parse_unsigned_text(text, UINT32_MAX);
    if (!v.ok()) return brain_core::fail(std::move(v).error());
    return static_cast<uint32_t>(v.value());
  }
};
template <>
struct QueryValue<int64_t> {
  static brain_core::Result<int64_t> parse(std::string_view text) { return parse_signed_text(text); }
};
template <>
struct QueryValue<float> {
  static brain_core::Result<float> parse(std::string_view text) { return parse_f32_text(text); }
};
template <>
struct QueryValue<bool> {
  static brain_core::Result<bool> parse(std::string_view text) { return parse_bool_text(text); }
};

namespace detail {

template <class M>
struct query_slot {
  using type = M;
  static M& emplace(M& m) { return m; }
};
template <class M>
struct query_slot<std::optional<M>> {
  using type = M;
  static M& emplace(std::optional<M>& m) { return m.emplace(); }
};

template <class Record, size_t... I>
bool decode_query_field_at(Record& out, size_t index, std::string_view text, std::string& error,
                           std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I
              ? ([&] {
                  const auto& f = std::get<I>(RecordSchema<Record>::fields);
                  using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                  auto parsed = QueryValue<typename query_slot<M>::type>::parse(text);
                  if (!parsed.ok()) {
                    error = parsed.error();
                  } else {
                    query_slot<M>::emplace(out.*(f.member)) = std::move(parsed).value();
                    ok = true;
                  }
                }(),
                 true)
              : false) ||
         ...);
  return ok;
}

}  // namespace detail

// Decodes a query string (the text after "?"; none counts as empty) into a
// record; the error is the bare text, without the rejection's prefix.
template <class Record>
brain_core::Result<Record, std::string> decode_query(std::string_view query) {
  constexpr size_t n = field_count_v<Record>;
  Record out{};
  uint64_t seen = 0;
  std::string error;
  for_each_query_pair(query, [&](std::string_view key, std::string_view value) {
    size_t index = n;
    size_t k = 0;
    for_each_field<Record>([&](const auto& f) {
      if (index == n && f.key == key) index = k;
      ++k;
    });
    if (index == n) return true;
    if (((seen >> index) & 1U) != 0) {
      error = "duplicate field `" + std::string(key) + "`";
      return false;
    }
    seen |= uint64_t{1} << index;
    return detail::decode_query_field_at(out, index, value, error, std::make_index_sequence<n>{});
  });
  if (!error.empty()) return brain_core::fail(std::move(error));
  size_t k = 0;
  for_each_field<Record>([&](const auto& f) {
    if (error.empty() && f.presence == Presence::required && ((seen >> k) & 1U) == 0) {
      error = "missing field `" + std::string(f.key) + "`";
    }
    ++k;
  });
  if (!error.empty()) return brain_core::fail(std::move(error));
  return out;
}

// 400 "Failed to deserialize query string: " and the decoder's text.
Rejection query_rejection(std::string_view error);

template <class Record>
brain_core::Result<Record, Rejection> read_query(std::optional<std::string_view> query) {
  auto decoded = decode_query<Record>(query.value_or(std::string_view()));
  if (!decoded.ok()) return brain_core::fail(query_rejection(decoded.error()));
  return std::move(decoded).value();
}

// 400 "Invalid URL: Cannot parse `name` with value `value` to a `type`".
Rejection path_rejection(std::string_view name, std::string_view value, std::string_view type_name);

// A typed path parameter: uint32_t, uint64_t or int64_t, read as a count or
// signed count above.
template <class T>
brain_core::Result<T, Rejection> parse_path_param(std::string_view name, std::string_view value) {
  auto parsed = QueryValue<T>::parse(value);
  if (parsed.ok()) return parsed.value();
  constexpr std::string_view type_name = std::is_same_v<T, uint32_t>   ? "u32"
                                         : std::is_same_v<T, uint64_t> ? "u64"
                                                                       : "i64";
  return brain_core::fail(path_rejection(name, value, type_name));
}

}  // namespace velmorinth_service::api
