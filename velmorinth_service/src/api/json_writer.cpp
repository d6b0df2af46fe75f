#include "api/json_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

#include "core/json_text.hpp"
#include "core/memory_id.hpp"
#include "core/utf8.hpp"

namespace velmorinth_service::api {

namespace {

void append_text(std::string& out, std::string_view s) {
  if (brain_core::utf8_valid(s)) {
    brain_core::append_json_string(out, s);
  } else {
    brain_core::append_json_string(out, brain_core::utf8_lossy(s));
  }
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

ReplyWriter::ReplyWriter(JsonForm form, size_t reserve) : form_(form) { out_.reserve(reserve); }

void ReplyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    assert(!open_.back().object && "a value inside an object needs its key first");
    if (open_.back().has_elements) out_.push_back(',');
    open_.back().has_elements = true;
  }
}

void ReplyWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(Open{true, false, static_cast<uint32_t>(members_.size())});
}

void ReplyWriter::end_object() {
  assert(!open_.empty() && open_.back().object && !after_key_);
  if (form_ == JsonForm::kValue) sort_members(open_.back().first_member);
  open_.pop_back();
  out_.push_back('}');
}

void ReplyWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(Open{false, false, 0});
}

void ReplyWriter::end_array() {
  assert(!open_.empty() && !open_.back().object && !after_key_);
  open_.pop_back();
  out_.push_back(']');
}

void ReplyWriter::key(std::string_view name) {
  assert(!open_.empty() && open_.back().object && !after_key_);
  if (open_.back().has_elements) out_.push_back(',');
  open_.back().has_elements = true;
  if (form_ == JsonForm::kValue) {
    members_.push_back(Member{out_.size(), keys_.size(), name.size()});
    keys_.append(name);
  }
  append_text(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

// Puts the members of the object being closed in ascending byte order of
// their raw keys, keeping the later of two members with one key. Members of
// nested objects were settled when those closed, so each member's text moves
// as one piece. Objects already in order (every record written from a
// sorted declaration, most assembled ones) cost one pass of comparisons.
void ReplyWriter::sort_members(uint32_t first) {
  const size_t n = members_.size() - first;
  auto key_of = [this](const Member& m) { return std::string_view(keys_).substr(m.key_at, m.key_len); };
  bool ordered = true;
  for (size_t i = first + 1; i < members_.size() && ordered; ++i) {
    ordered = key_of(members_[i - 1]) < key_of(members_[i]);
  }
  if (!ordered) {
    const size_t region = members_[first].begin;
    // Member i's text runs from its begin to the comma before member i + 1,
    // or to the end of the output for the last one.
    std::vector<std::string_view> texts(n);
    const std::string_view all(out_);
    for (size_t i = 0; i < n; ++i) {
      const size_t b = members_[first + i].begin;
      const size_t e = i + 1 < n ? members_[first + i + 1].begin - 1 : out_.size();
      texts[i] = all.substr(b, e - b);
    }
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return key_of(members_[first + a]) < key_of(members_[first + b]);
    });
    std::string sorted;
    sorted.reserve(out_.size() - region);
    for (size_t i = 0; i < n; ++i) {
      // Of a run of equal keys, stable sorting leaves the last written last.
      if (i + 1 < n && key_of(members_[first + order[i]]) == key_of(members_[first + order[i + 1]])) continue;
      if (!sorted.empty()) sorted.push_back(',');
      sorted.append(texts[order[i]]);
    }
    out_.replace(region, out_.size() - region, sorted);
  }
  if (n > 0) keys_.resize(members_[first].key_at);
  members_.resize(first);
}

void ReplyWriter::string(std::string_view s) {
  before_value();
  append_text(out_, s);
}

void ReplyWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void ReplyWriter::null() {
  before_value();
  out_ += "null";
}

void ReplyWriter::int64(int64_t v) {
  before_value();
  append_int(out_, v);
}

void ReplyWriter::uint64(uint64_t v) {
  before_value();
  append_int(out_, v);
}

void ReplyWriter::uint128(unsigned __int128 v) {
  before_value();
  if (v <= UINT64_MAX) {
    append_int(out_, static_cast<uint64_t>(v));
    return;
  }
  // Split into a high part and a 19-digit low part (10^19 < 2^64).
  constexpr uint64_t kTen19 = 10'000'000'000'000'000'000ULL;
  char digits[40];
  char* end = digits + sizeof digits;
  char* p = end;
  while (v > 0) {
    uint64_t chunk = static_cast<uint64_t>(v % kTen19);
    v /= kTen19;
    for (int i = 0; i < 19 && (v > 0 || chunk > 0); ++i) {
      *--p = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  out_.append(p, end);
}

void ReplyWriter::f32(float f) {
  before_value();
  if (form_ == JsonForm::kDirect) {
    brain_core::json_append_f32(out_, f);
  } else {
    brain_core::json_append_f64(out_, static_cast<double>(f));
  }
}

void ReplyWriter::f64(double d) {
  before_value();
  brain_core::json_append_f64(out_, d);
}

void ReplyWriter::uuid(const brain_core::MemoryId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  before_value();
  char text[38];
  size_t n = 0;
  text[n++] = '"';
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    text[n++] = kHex[id.bytes[i] >> 4];
    text[n++] = kHex[id.bytes[i] & 0x0F];
  }
  text[n++] = '"';
  out_.append(text, n);
}

void ReplyWriter::raw_number(std::string_view text) {
  before_value();
  if (is_json_number(text)) {
    out_.append(text);
  } else {
    out_ += "null";
  }
}

bool is_json_number(std::string_view t) {
  size_t i = 0;
  auto digit = [&](size_t at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

void write_json_value(ReplyWriter& w, const brain_core::JsonValue& v) {
  using Kind = brain_core::JsonValue::Kind;
  switch (v.kind) {
    case Kind::kNull: w.null(); break;
    case Kind::kBool: w.boolean(v.boolean); break;
    case Kind::kNumber: w.raw_number(v.text); break;
    case Kind::kString: w.string(v.text); break;
    case Kind::kArray:
      w.begin_array();
      for (const auto& item : v.items) write_json_value(w, item);
      w.end_array();
      break;
    case Kind::kObject:
      w.begin_object();
      for (const auto& m : v.members) {
        w.key(m.name);
        write_json_value(w, m.value);
      }
      w.end_object();
      break;
  }
}

}  // namespace velmorinth_service::api
