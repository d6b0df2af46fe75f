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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

template <class T>
void write_reply(ReplyWriter& w, const T& v) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = v.*(field.member);
          if constexpr (reply_detail::is_optional<std::decay_t<decltype(value)>>::value) {
            if (!value.has_value() && field.when_absent == WhenAbsent::omit) return;
          }
          w.key(field.key);
          write_reply_value(w, value);
        };
        (one(f), ...);
      },
      RecordSchema<T>::fields);
  w.end_object();
}

// The whole text of one record in the given form.
template <class T>
std::string reply_json(const T& v, JsonForm form = JsonForm::kDirect) {
  ReplyWriter w(form);
  write_reply(w, v);
  return w.take();
}

}  // namespace velmorinth_service::api
