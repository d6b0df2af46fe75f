// JSON text with an exact layout and a strict reader.
//
// The writer (`JsonWriter`) emits compact JSON (no white space between
// tokens) with keys in the order the caller gives them. Texts are written as
// UTF-8 with only the quotation mark, the backslash and control characters
// escaped (ill-formed UTF-8 becomes U+FFFD, so the text always reads back); integers in decimal; floats in the shortest decimal form that reads
// back to the same value, laid out as "0.8", "1.0", "0.001234", "1e20" or
// "1.5e-7", and a NaN or infinity as null. Containers without an order of
// their own (hash maps and sets) are written sorted by key, so one record
// always gives one text.
//
// The reader (`json_parse`) takes exactly one JSON value with nothing but JSON
// white space around it, at most `kJsonMaxDepth` levels of nested arrays and
// objects, and builds a `JsonValue` tree that keeps object members in document
// order, repeated names included, and numbers as their source text. The
// `json_read` family then turns a tree into typed values by strict rules:
//  - a record is an object whose keys may come in any order, where a key the
//    record lacks is skipped, a key given twice fails and a missing required
//    key fails; or an array holding exactly the record's values in field order;
//  - integers accept only numbers written without fraction or exponent, within
//    the target's range; floats accept any number whose value fits the
//    target's finite range; texts only strings; flags only true and false;
//  - null is refused except for `std::optional` targets;
//  - a map read from an object keeps the later of two members with one name,
//    a set read from an array keeps one copy of repeated entries.
// Errors name the place in the document, e.g.
// "self_model.autobiographical_timeline[2].timestamp: expected an integer in
// the signed 64-bit range, found 1.5".
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace brain_core {

// ---------------------------------------------------------------------------
// Writer

// Appends `text` as a quoted JSON string, byte-exactly: the quotation mark
// and the backslash escaped with a backslash; U+0008, U+0009, U+000A, U+000C
// and U+000D in their short forms; every other control character below
// U+0020 as \u00 and two lower-case hex digits; every other byte copied
// unchanged. Texts that are signed or compared byte for byte use this.
void append_json_string(std::string& out, std::string_view text);

// The same for a text that may not be well-formed UTF-8: each maximal invalid
// subpart is written as U+FFFD (as utf8_lossy does), so the output always
// reads back. One pass, no copy of the text.
void append_json_text(std::string& out, std::string_view text);

// The same text written at `p`, which has room for json_text_room(text.size())
// bytes (every byte escaped at its longest, and the quotes); returns its end.
constexpr size_t json_text_room(size_t n) { return 6 * n + 2; }
char* json_write_text(char* p, std::string_view text);

// The length of the leading part of `text` that both functions above copy
// unchanged: ASCII without control characters, quotation marks or backslashes.
size_t json_plain_prefix(std::string_view text);

// Shortest round-trip layouts described above; null when not finite.
void json_append_f32(std::string& out, float f);
void json_append_f64(std::string& out, double d);
// The same texts written at `p`, which has room for kJsonNumberMaxChars;
// returns the end of the text.
inline constexpr size_t kJsonNumberMaxChars = 32;
char* json_write_f32(char* p, float f);
char* json_write_f64(char* p, double d);
std::string json_f32_text(float f);
std::string json_f64_text(double d);

namespace detail {
template <class T, class = void>
struct is_map_like : std::false_type {};
template <class T>
struct is_map_like<T, std::void_t<typename T::key_type, typename T::mapped_type>> : std::true_type {};
template <class T, class = void>
struct is_set_like : std::false_type {};
template <class T>
struct is_set_like<T, std::void_t<typename T::key_type, typename T::value_type>>
    : std::bool_constant<!is_map_like<T>::value && std::is_same_v<typename T::key_type, typename T::value_type>> {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_unordered : std::false_type {};
template <class K, class V, class H, class E, class A>
struct is_unordered<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class K, class H, class E, class A>
struct is_unordered<std::unordered_set<K, H, E, A>> : std::true_type {};
}  // namespace detail

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Names the next member of the open object; its value follows.
  void key(std::string_view name);

  // Written with append_json_string; a text that is not valid UTF-8 is first
  // made valid (U+FFFD per ill-formed sequence), so the output always reads back.
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void int64(int64_t v);
  void uint64(uint64_t v);
  void f32(float f);
  void f64(double d);

  // Writes any supported value: flags, integers, floats, texts, optionals
  // (null when empty), vectors (arrays), sets (arrays), maps with text keys
  // (objects), and record types for which `json_write(JsonWriter&, const T&)`
  // is declared.
  template <class T>
  void value(const T& v);

  // key(name) followed by value(v).
  template <class T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> has_elements_;  // one per open container
  bool after_key_ = false;
};

template <class T>
void JsonWriter::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    boolean(v);
  } else if constexpr (std::is_same_v<T, float>) {
    f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    f64(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    uint64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    string(std::string_view(v));
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.has_value()) {
      value(*v);
    } else {
      null();
    }
  } else if constexpr (detail::is_vector<T>::value) {
    begin_array();
    for (const auto& item : v) value(item);
    end_array();
  } else if constexpr (detail::is_map_like<T>::value) {
    begin_object();
    if constexpr (detail::is_unordered<T>::value) {
      std::vector<const typename T::value_type*> sorted;
      sorted.reserve(v.size());
      for (const auto& kv : v) sorted.push_back(&kv);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* kv : sorted) field(kv->first, kv->second);
    } else {
      for (const auto& [k, item] : v) field(k, item);
    }
    end_object();
  } else if constexpr (detail::is_set_like<T>::value) {
    begin_array();
    if constexpr (detail::is_unordered<T>::value) {
      std::vector<const typename T::value_type*> sorted;
      sorted.reserve(v.size());
      for (const auto& item : v) sorted.push_back(&item);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return *a < *b; });
      for (const auto* item : sorted) value(*item);
    } else {
      for (const auto& item : v) value(item);
    }
    end_array();
  } else {
    json_write(*this, v);  // a record type's own writer, found by argument-dependent lookup
  }
}

// ---------------------------------------------------------------------------
// Reader: the document tree

// Deepest nesting of arrays and objects that json_parse accepts.
constexpr size_t kJsonMaxDepth = 127;

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // For numbers: true when written without fraction and exponent.
  bool integral = false;
  // A string's decoded contents, or a number's source text.
  std::string text;
  std::vector<JsonValue> items;     // array elements
  std::vector<JsonMember> members;  // object members in document order, repeated names kept

  bool is_null() const { return kind == Kind::kNull; }
  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Parses exactly one JSON value surrounded by nothing but JSON white space.
// Texts must be UTF-8 without raw control characters; \u escapes must pair
// surrogates. Errors read "invalid JSON at byte <offset>: <problem>".
Result<JsonValue> json_parse(std::string_view text, size_t max_depth = kJsonMaxDepth);

// "null", "a boolean", "a number", "a string", "an array", "an object".
const char* json_kind_name(JsonValue::Kind kind);

// ---------------------------------------------------------------------------
// Reader: typed reads

// The place of a value inside a document, for error texts. Lives on the stack
// of the reading functions; each segment points at its parent.
class JsonPath {
 public:
  explicit JsonPath(std::string_view root) : name_(root) {}
  JsonPath child(std::string_view name) const { return JsonPath(this, name, kNoIndex); }
  JsonPath at(size_t index) const { return JsonPath(this, {}, index); }
  std::string str() const;
  // "<path>: <problem>"
  Unexpected<std::string> error(std::string_view problem) const;

 private:
  static constexpr size_t kNoIndex = static_cast<size_t>(-1);
  JsonPath(const JsonPath* parent, std::string_view name, size_t index)
      : parent_(parent), name_(name), index_(index) {}
  const JsonPath* parent_ = nullptr;
  std::string_view name_;
  size_t index_ = kNoIndex;
};

// "expected <what>, found <short view of v>" at p.
Unexpected<std::string> json_type_error(const JsonValue& v, const JsonPath& p, std::string_view what);

Status json_read(const JsonValue& v, const JsonPath& p, std::string& out);
Status json_read(const JsonValue& v, const JsonPath& p, bool& out);
Status json_read(const JsonValue& v, const JsonPath& p, float& out);
Status json_read(const JsonValue& v, const JsonPath& p, double& out);
Status json_read(const JsonValue& v, const JsonPath& p, int64_t& out);
Status json_read(const JsonValue& v, const JsonPath& p, int32_t& out);
Status json_read(const JsonValue& v, const JsonPath& p, uint64_t& out);
Status json_read(const JsonValue& v, const JsonPath& p, uint32_t& out);

// The container reads, declared before they are defined so that they can nest.
template <class T>
Status json_read(const JsonValue& v, const JsonPath& p, std::optional<T>& out);
template <class T>
Status json_read(const JsonValue& v, const JsonPath& p, std::vector<T>& out);
template <class S, class = std::enable_if_t<detail::is_set_like<S>::value>>
Status json_read(const JsonValue& v, const JsonPath& p, S& out);
template <class M, class = std::enable_if_t<detail::is_map_like<M>::value>, class = void>
Status json_read(const JsonValue& v, const JsonPath& p, M& out);

template <class T>
Status json_read(const JsonValue& v, const JsonPath& p, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return ok_status();
  }
  T item{};
  if (auto st = json_read(v, p, item); !st) return st;
  out = std::move(item);
  return ok_status();
}

template <class T>
Status json_read(const JsonValue& v, const JsonPath& p, std::vector<T>& out) {
  if (!v.is_array()) return json_type_error(v, p, "an array");
  std::vector<T> items(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (auto st = json_read(v.items[i], p.at(i), items[i]); !st) return st;
  }
  out = std::move(items);
  return ok_status();
}

// Sets (std::set, std::unordered_set) from an array; repeated entries count once.
template <class S, class>
Status json_read(const JsonValue& v, const JsonPath& p, S& out) {
  if (!v.is_array()) return json_type_error(v, p, "an array");
  S items;
  for (size_t i = 0; i < v.items.size(); ++i) {
    typename S::value_type item{};
    if (auto st = json_read(v.items[i], p.at(i), item); !st) return st;
    items.insert(std::move(item));
  }
  out = std::move(items);
  return ok_status();
}

// Maps with text keys from an object; of two members with one name the later wins.
template <class M, class, class>
Status json_read(const JsonValue& v, const JsonPath& p, M& out) {
  static_assert(std::is_same_v<typename M::key_type, std::string>, "JSON object keys are texts");
  if (!v.is_object()) return json_type_error(v, p, "an object");
  M items;
  for (const auto& m : v.members) {
    typename M::mapped_type item{};
    if (auto st = json_read(m.value, p.child(m.name), item); !st) return st;
    items.insert_or_assign(m.name, std::move(item));
  }
  out = std::move(items);
  return ok_status();
}

// One field of a record: its key and how to read its value.
struct JsonField {
  std::string_view name;
  std::function<Status(const JsonValue&, const JsonPath&)> read;
  // A field that may be missing keeps the value it had before the read.
  bool may_be_missing = false;
};

template <class T>
JsonField json_field(std::string_view name, T& out) {
  return JsonField{name, [&out](const JsonValue& v, const JsonPath& p) { return json_read(v, p, out); }, false};
}

// A field that may be left out; for an optional target null also means none.
template <class T>
JsonField json_field_may_be_missing(std::string_view name, T& out) {
  JsonField f = json_field(name, out);
  f.may_be_missing = true;
  return f;
}

// Reads a record from an object (keys in any order, unknown keys skipped,
// repeated keys refused, required keys checked in field order) or from an
// array of exactly fields.size() values in field order.
Status json_read_record(const JsonValue& v, const JsonPath& p, std::initializer_list<JsonField> fields);

// The compact JSON text of any value JsonWriter::value accepts.
template <class T>
std::string json_write_text(const T& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

// Parses `text` and reads it into `out` with json_read; `root` names the
// record in error texts. `out` is left as it was when the read fails.
template <class T>
Result<T> json_read_text(std::string_view text, std::string_view root) {
  auto doc = json_parse(text);
  if (!doc.ok()) return fail(std::string(root) + ": " + doc.error());
  T out{};
  if (auto st = json_read(*doc, JsonPath(root), out); !st) return fail(st.error());
  return out;
}

}  // namespace brain_core
