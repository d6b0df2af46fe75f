// One declaration per reply record drives its writing in both forms.
//
// A record type T declares its fields once, in the order its direct form
// writes them:
//
//   template <>
//   struct ReplyRecord<UpdateResult> {
//     static constexpr auto fields = std::make_tuple(
//         reply_field("status", &UpdateResult::status),
//         reply_field("memory_id", &UpdateResult::memory_id), ...);
//   };
//
// `write_reply(w, record)` writes it in the writer's form: the direct form
// keeps the declared order, the value form gets byte order from the writer.
// A field's JSON type follows from its member type: texts, flags, integers of
// any width (unsigned __int128 included), float (a 32-bit float, widened in
// value form), double, brain_core::MemoryId (UUID text), RawNumber (source
// text kept), brain_core::JsonValue (a generic value), vectors (arrays),
// nested declared records (objects) and std::optional of any of these. An
// unset optional is written as null, or left out with its key when the field
// is declared with `Absent::kOmit`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/json_writer.hpp"
#include "core/memory_id.hpp"

namespace velmorinth_service::api {

// A number's source text, written unchanged (null if it is not a number).
struct RawNumber {
  std::string text;
};

// What an unset optional field writes.
enum class Absent : uint8_t { kNull, kOmit };

template <class T, class M>
struct ReplyField {
  std::string_view name;
  M T::*member;
  Absent absent;
};

template <class T, class M>
constexpr ReplyField<T, M> reply_field(std::string_view name, M T::*member, Absent absent = Absent::kNull) {
  return ReplyField<T, M>{name, member, absent};
}

// Specialised once per reply record with `static constexpr auto fields`.
template <class T>
struct ReplyRecord;

namespace detail {
template <class T, class = void>
struct is_declared : std::false_type {};
template <class T>
struct is_declared<T, std::void_t<decltype(ReplyRecord<T>::fields)>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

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
  } else if constexpr (detail::is_optional<M>::value) {
    if (v.has_value()) {
      write_reply_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (detail::is_vector<M>::value) {
    w.begin_array();
    for (const auto& item : v) write_reply_value(w, item);
    w.end_array();
  } else {
    static_assert(detail::is_declared<M>::value, "a reply field needs a known JSON type or a ReplyRecord declaration");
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
          if constexpr (detail::is_optional<std::decay_t<decltype(value)>>::value) {
            if (!value.has_value() && field.absent == Absent::kOmit) return;
          }
          w.key(field.name);
          write_reply_value(w, value);
        };
        (one(f), ...);
      },
      ReplyRecord<T>::fields);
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
