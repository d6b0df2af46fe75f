// Writing a declared record (api/record.hpp) as a reply, in either form.
//
// `write_reply(w, record)` writes the record's fields in declaration order;
// in the value form the writer itself puts the keys in byte order. A field's
// JSON type follows from its member type: texts, flags, integers of any width
// (unsigned __int128 included), float (a 32-bit float, widened in value
// form), double, brain_core::MemoryId (UUID text), RawNumber (source text
// kept), brain_core::JsonValue (a generic value), vectors (arrays), nested
// declared records (objects) and std::optional of any of these. An unset
// optional is written as null, or left out with its key when its field says
// `WhenAbsent::omit`. Reading rules of the declaration (presence) do not
// matter here; two keys may name one member (a reply that repeats a value).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/json_writer.hpp"
#include "api/record.hpp"
#include "core/memory_id.hpp"

namespace velmorinth_service::api {

// A number's source text, written unchanged (null if it is not a number).
struct RawNumber {
  std::string text;
};

namespace reply_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace reply_detail

template <class T>
void write_reply(ReplyWriter& w, const T& v);

template <class M>
void write_reply_value(ReplyWriter& w, const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<M, float>) {
    w.f32(v);
  } else if constexpr (std::is_same_v<M, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<M, unsigned __int128>) {
    w.uint128(v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    w.int64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<M>) {
    w.uint64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_convertible_v<const M&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<M, brain_core::MemoryId>) {
    w.uuid(v);
  } else if constexpr (std::is_same_v<M, RawNumber>) {
    w.raw_number(v.text);
  } else if constexpr (std::is_same_v<M, brain_core::JsonValue>) {
    write_json_value(w, v);
  } else if constexpr (reply_detail::is_optional<M>::value) {
    if (v.has_value()) {
      write_reply_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (reply_detail::is_vector<M>::value) {
    w.begin_array();
    for (const auto& item : v) write_reply_value(w, item);
    w.end_array();
  } else {
    static_assert(has_schema_v<M>, "a reply field needs a known JSON type or a RecordSchema declaration");
    write_reply(w, v);
  }
}

namespace reply_detail {

// Keys of declared records are written without an escaping pass; this holds
// them to what needs none.
constexpr bool plain_key(std::string_view key) {
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

template <size_t I, class T>
void write_field(ReplyWriter& w, const T& v) {
  constexpr const auto& field = std::get<I>(RecordSchema<T>::fields);
  static_assert(plain_key(field.key), "record keys are plain ASCII");
  const auto& value = v.*(field.member);
  if constexpr (is_optional<std::decay_t<decltype(value)>>::value) {
    if (field.when_absent == WhenAbsent::omit && !value.has_value()) return;
  }
  w.plain_key(field.key);
  write_reply_value(w, value);
}

// The positions of a record's fields in ascending byte order of their keys:
// the value form visits them in this order, so the writer finds each object
// already sorted and never has to move its members.
template <class T, size_t... I>
constexpr std::array<size_t, sizeof...(I)> byte_order(std::index_sequence<I...>) {
  std::array<std::string_view, sizeof...(I)> keys{std::get<I>(RecordSchema<T>::fields).key...};
  std::array<size_t, sizeof...(I)> order{I...};
  for (size_t i = 1; i < order.size(); ++i) {  // insertion sort: stable, and constexpr
    for (size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
  }
  return order;
}

template <class T, size_t... I>
void write_fields(ReplyWriter& w, const T& v, std::index_sequence<I...> seq) {
  if (w.form() == JsonForm::kDirect) {
    (write_field<I>(w, v), ...);
  } else {
    static constexpr std::array<size_t, sizeof...(I)> kOrder = byte_order<T>(seq);
    static constexpr std::array<void (*)(ReplyWriter&, const T&), sizeof...(I)> kWriters{&write_field<I, T>...};
    for (size_t i : kOrder) kWriters[i](w, v);
  }
}

// Keys of one record must differ: the value form would keep only one of them.
template <class T, size_t... I>
constexpr bool distinct_keys(std::index_sequence<I...> seq) {
  const auto order = byte_order<T>(seq);
  std::array<std::string_view, sizeof...(I)> keys{std::get<I>(RecordSchema<T>::fields).key...};
  for (size_t i = 1; i < order.size(); ++i) {
    if (keys[order[i - 1]] == keys[order[i]]) return false;
  }
  return true;
}

}  // namespace reply_detail

template <class T>
void write_reply(ReplyWriter& w, const T& v) {
  static_assert(reply_detail::distinct_keys<T>(std::make_index_sequence<field_count_v<T>>{}),
                "a record declares each key once");
  w.begin_ordered_object();
  reply_detail::write_fields(w, v, std::make_index_sequence<field_count_v<T>>{});
  w.end_object();
}

// The size of the last text written for T on this thread, as the first
// reservation of the next (up to 64 KiB): most replies of one kind are of
// similar size, and one huge reply must not make every later one huge.
template <class T>
size_t& reply_size_hint() {
  thread_local size_t hint = 256;
  return hint;
}

// The whole text of one record in the given form.
template <class T>
std::string reply_json(const T& v, JsonForm form = JsonForm::kDirect) {
  size_t& hint = reply_size_hint<T>();
  ReplyWriter w(form, std::min<size_t>(hint + hint / 4, 64 * 1024));
  write_reply(w, v);
  std::string text = w.take();
  hint = text.size();
  return text;
}

}  // namespace velmorinth_service::api
