// The writer of every JSON reply of the API, in one of two forms.
//
// Both forms write compact JSON (no white space between tokens) with the
// string escapes of brain_core's append_json_text: the quotation mark and
// the backslash escaped, \b \t \n \f \r in their short forms, other control
// characters as \u00 and two lower-case hex digits, everything else
// (non-ASCII included) unchanged. A text that is not well-formed UTF-8 is
// first made so (U+FFFD per maximal invalid subpart): a reply always reads
// back. Integers are plain decimal; a NaN or an infinity is written as null.
//
//  - Direct form: a record is written field by field, keys in the order the
//    caller writes them, and a 32-bit float in the shortest text that reads
//    back to the same 32-bit value ("0.7", "1.0", "1e-7").
//  - Value form: the text a generic JSON value gives. The keys of every
//    object, at every depth, come out in ascending byte order whatever order
//    the caller writes them in (of two members with one key the later is
//    kept, as a map would), and a 32-bit float is first widened to 64 bits,
//    so 0.7f is written "0.699999988079071".
//
// Sorting is the writer's job, not the caller's: a handler that assembles an
// object in value form writes members in any order and still gets the
// generic value's text. A 64-bit float is written in the shortest 64-bit text
// in both forms. `raw_number` writes a number's source text unchanged, for
// replies that must pass numbers through without a round trip via double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brain_core {
struct MemoryId;
struct JsonValue;
}  // namespace brain_core

namespace boost::json {
class value;
}  // namespace boost::json

namespace velmorinth_service::api {

enum class JsonForm : uint8_t { kDirect, kValue };

class ReplyWriter {
 public:
  explicit ReplyWriter(JsonForm form, size_t reserve = 256);

  JsonForm form() const { return form_; }

  void begin_object();
  // An object whose caller writes its keys in ascending byte order without
  // repeats (a declared record in the value form): the writer skips its own
  // sorting. Same as begin_object in the direct form.
  void begin_ordered_object();
  void end_object();
  void begin_array();
  void end_array();
  // Names the next member of the open object; its value follows.
  void key(std::string_view name);
  // The same for a key known to need no escapes (printable ASCII without
  // quotation mark or backslash), as every declared record's keys are.
  void plain_key(std::string_view name);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void int64(int64_t v);
  void uint64(uint64_t v);
  void uint128(unsigned __int128 v);
  void f32(float f);
  void f64(double d);
  // A UUID as 36-character hyphenated lower-case text.
  void uuid(const brain_core::MemoryId& id);
  // `text` unchanged when it is a JSON number; null otherwise, so the output
  // stays JSON whatever the caller passes.
  void raw_number(std::string_view text);

  std::string_view text() const { return std::string_view(out_.data(), len_); }
  std::string take() {
    out_.resize(len_);
    len_ = 0;
    return std::move(out_);
  }

 private:
  struct Open {
    bool object;
    bool has_elements;
    bool ordered;  // keys arrive in order: nothing to track or sort
    uint32_t first_member;  // index into members_ (value form)
  };
  // A member of an open object in value form: where its text starts in out_
  // and where its raw key lies in keys_.
  struct Member {
    size_t begin;
    size_t key_at;
    size_t key_len;
  };

  void before_value();
  void sort_members(uint32_t first);
  // At least n bytes of room after the text; the caller advances len_.
  char* room(size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view s);
  // `s` as a JSON string, `prefix` and `suffix` (each at most one byte) around it.
  void put_text(std::string_view s, std::string_view prefix, std::string_view suffix);

  JsonForm form_;
  bool after_key_ = false;
  // Bytes [0, len_) are the text written so far; the rest is room to write in.
  std::string out_;
  size_t len_ = 0;
  std::vector<Open> open_;
  std::vector<Member> members_;
  std::string keys_;
};

// True when `text` is a JSON number (RFC 8259 grammar).
bool is_json_number(std::string_view text);

// Writes a generic value; numbers keep their source text (the parser keeps
// it), and in value form its objects come out sorted like any other.
void write_json_value(ReplyWriter& w, const brain_core::JsonValue& v);

// Appends a Boost.JSON value as compact JSON with every object's keys in byte
// order, texts and numbers in the service's own layouts (Boost.JSON's
// serializer prints doubles its own way). Error-body rewrites and stored
// contexts go through it.
void append_sorted_json(std::string& out, const boost::json::value& v);

}  // namespace velmorinth_service::api
