// How a record of the HTTP API declares its fields: one declaration per record
// drives every form it travels in (the JSON body by keys, the JSON body by
// position, the query string, and the direct form of a reply).
//
// A record is a plain struct. Its declaration is a specialisation of
// `RecordSchema` beside it, listing the fields in declaration order:
//
//   template <>
//   struct RecordSchema<ExplainRequest> {
//     static constexpr std::string_view name = "ExplainRequest";
//     static constexpr auto fields = std::make_tuple(
//         field("query", &ExplainRequest::query),
//         field("k", &ExplainRequest::k, Presence::optional, kUsize),
//         field("embedding", &ExplainRequest::embedding, Presence::optional_defaulted));
//   };
//
// The kind of a field follows from the member's type (std::string is a text,
// float a 32-bit float, std::vector<T> a list, a struct with a schema a nested
// record, std::optional<T> an optional T); only what the type cannot tell is
// said in the declaration: the presence rule, and for 64-bit counts whether
// messages call them "usize" or "u64".
//
// Presence (reading):
//   required            absent: "missing field"; null: a wrong type
//   defaulted           absent keeps the member's initial value; null: a wrong type
//   optional            member is std::optional; absent or null leaves it unset;
//                       the array form must still hold its element
//   optional_defaulted  as optional, and the array form may end before it
// In the array form a record may end before a defaulted or optional_defaulted
// field (it and later such fields keep their initial values); it may not end
// before any other field.
//
// `WhenAbsent` is for writers: whether an unset optional is written as null or
// left out together with its key. Readers ignore it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace velmorinth_service::api {

enum class Presence : uint8_t { required, defaulted, optional, optional_defaulted };

enum class WhenAbsent : uint8_t { null, omit };

// Flag for 64-bit unsigned counts that messages name "usize" rather than "u64".
struct UsizeTag {};
inline constexpr UsizeTag kUsize{};

template <class Record, class Member>
struct Field {
  using record_type = Record;
  using member_type = Member;

  std::string_view key;
  Member Record::*member;
  Presence presence = Presence::required;
  WhenAbsent when_absent = WhenAbsent::null;
  bool usize = false;

  constexpr bool may_end_before() const {
    return presence == Presence::defaulted || presence == Presence::optional_defaulted;
  }
  constexpr bool accepts_null() const {
    return presence == Presence::optional || presence == Presence::optional_defaulted;
  }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      Presence presence = Presence::required,
                                      WhenAbsent when_absent = WhenAbsent::null) {
  return Field<Record, Member>{key, member, presence, when_absent, false};
}

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, Presence presence,
                                      UsizeTag) {
  return Field<Record, Member>{key, member, presence, WhenAbsent::null, true};
}

// Specialised once per record (see above). The primary template has no
// members, so `has_schema_v` tells records from plain values.
template <class Record>
struct RecordSchema;

template <class T, class = void>
struct has_schema : std::false_type {};
template <class T>
struct has_schema<T, std::void_t<decltype(RecordSchema<T>::fields)>> : std::true_type {};
template <class T>
inline constexpr bool has_schema_v = has_schema<T>::value;

template <class Record>
inline constexpr size_t field_count_v = std::tuple_size_v<std::remove_cv_t<decltype(RecordSchema<Record>::fields)>>;

// Calls fn(field) for every field in declaration order.
template <class Record, class Fn>
constexpr void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, RecordSchema<Record>::fields);
}

}  // namespace velmorinth_service::api
