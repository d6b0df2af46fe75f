#include "api/json_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>

#include <boost/json.hpp>

#include "core/memory_id.hpp"
#include "core/text/json_text.hpp"

namespace velmorinth_service::api {

namespace {

constexpr size_t kLongText = 4096;

// memcpy with a view that may be empty and carry no pointer at all.
char* copy_bytes(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

ReplyWriter::ReplyWriter(JsonForm form, size_t reserve) : form_(form) { out_.resize(std::max<size_t>(reserve, 64)); }

void ReplyWriter::grow(size_t n) { out_.resize(std::max(out_.size() * 2, len_ + n)); }

void ReplyWriter::put(std::string_view s) {
  copy_bytes(room(s.size()), s);
  len_ += s.size();
}

// Texts without anything to escape (nearly all keys and most values) are
// copied in one piece; the others are escaped straight into the room, which
// must allow for every byte at its longest escape. A long text is escaped
// into a string of its own first, so a big reply never reserves six times
// its size.
void ReplyWriter::put_text(std::string_view s, std::string_view prefix, std::string_view suffix) {
  const bool plain = brain_core::json_plain_prefix(s) == s.size();
  if (!plain && s.size() > kLongText) {
    std::string escaped(prefix);
    brain_core::append_json_text(escaped, s);
    escaped.append(suffix);
    put(escaped);
    return;
  }
  char* p = room(prefix.size() + suffix.size() + (plain ? s.size() + 2 : brain_core::json_text_room(s.size())));
  char* const start = p;
  p = copy_bytes(p, prefix);
  if (plain) {
    *p++ = '"';
    p = copy_bytes(p, s);
    *p++ = '"';
  } else {
    p = brain_core::json_write_text(p, s);
  }
  p = copy_bytes(p, suffix);
  len_ += static_cast<size_t>(p - start);
}

void ReplyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    assert(!open_.back().object && "a value inside an object needs its key first");
    if (open_.back().has_elements) put(',');
    open_.back().has_elements = true;
  }
}

void ReplyWriter::begin_object() {
  before_value();
  put('{');
  open_.push_back(Open{true, false, false, static_cast<uint32_t>(members_.size())});
}

void ReplyWriter::begin_ordered_object() {
  before_value();
  put('{');
  open_.push_back(Open{true, false, true, static_cast<uint32_t>(members_.size())});
}

void ReplyWriter::end_object() {
  assert(!open_.empty() && open_.back().object && !after_key_);
  if (form_ == JsonForm::kValue && !open_.back().ordered) sort_members(open_.back().first_member);
  open_.pop_back();
  put('}');
}

void ReplyWriter::begin_array() {
  before_value();
  put('[');
  open_.push_back(Open{false, false, false, 0});
}

void ReplyWriter::end_array() {
  assert(!open_.empty() && !open_.back().object && !after_key_);
  open_.pop_back();
  put(']');
}

void ReplyWriter::key(std::string_view name) {
  assert(!open_.empty() && open_.back().object && !after_key_);
  const bool comma = open_.back().has_elements;
  open_.back().has_elements = true;
  if (form_ == JsonForm::kValue && !open_.back().ordered) {
    members_.push_back(Member{len_ + (comma ? 1 : 0), keys_.size(), name.size()});
    keys_.append(name);
  }
  put_text(name, comma ? std::string_view(",") : std::string_view(), std::string_view(":"));
  after_key_ = true;
}

void ReplyWriter::plain_key(std::string_view name) {
  assert(!open_.empty() && open_.back().object && !after_key_);
  const bool comma = open_.back().has_elements;
  open_.back().has_elements = true;
  char* p = room(name.size() + 4);
  if (comma) *p++ = ',';
  if (form_ == JsonForm::kValue && !open_.back().ordered) {
    members_.push_back(Member{len_ + (comma ? 1 : 0), keys_.size(), name.size()});
    keys_.append(name);
  }
  *p++ = '"';
  p = copy_bytes(p, name);
  *p++ = '"';
  *p++ = ':';
  len_ += name.size() + 3 + (comma ? 1 : 0);
  after_key_ = true;
}

// Puts the members of the object being closed in ascending byte order of
// their raw keys, keeping the later of two members with one key. Members of
// nested objects were settled when those closed, so each member's text moves
// as one piece. Objects already in order (records whose declaration is in
// byte order, most assembled ones) cost one pass of comparisons.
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
    // or to the end of the text for the last one.
    std::vector<std::string_view> texts(n);
    const std::string_view all(out_.data(), len_);
    for (size_t i = 0; i < n; ++i) {
      const size_t b = members_[first + i].begin;
      const size_t e = i + 1 < n ? members_[first + i + 1].begin - 1 : len_;
      texts[i] = all.substr(b, e - b);
    }
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return key_of(members_[first + a]) < key_of(members_[first + b]);
    });
    std::string sorted;
    sorted.reserve(len_ - region);
    for (size_t i = 0; i < n; ++i) {
      // Of a run of equal keys, stable sorting leaves the last written last.
      if (i + 1 < n && key_of(members_[first + order[i]]) == key_of(members_[first + order[i + 1]])) continue;
      if (!sorted.empty()) sorted.push_back(',');
      sorted.append(texts[order[i]]);
    }
    // Never longer than before: dropping a repeated key only shortens it.
    std::memcpy(out_.data() + region, sorted.data(), sorted.size());
    len_ = region + sorted.size();
  }
  if (n > 0) keys_.resize(members_[first].key_at);
  members_.resize(first);
}

void ReplyWriter::string(std::string_view s) {
  before_value();
  put_text(s, std::string_view(), std::string_view());
}

void ReplyWriter::boolean(bool b) {
  before_value();
  put(b ? std::string_view("true", 4) : std::string_view("false", 5));
}

void ReplyWriter::null() {
  before_value();
  put(std::string_view("null", 4));
}

void ReplyWriter::int64(int64_t v) {
  before_value();
  char* p = room(24);
  len_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
}

void ReplyWriter::uint64(uint64_t v) {
  before_value();
  char* p = room(24);
  len_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
}

void ReplyWriter::uint128(unsigned __int128 v) {
  if (v <= UINT64_MAX) {
    uint64(static_cast<uint64_t>(v));
    return;
  }
  before_value();
  // Digits from the right, 19 at a time (10^19 < 2^64); every part but the
  // highest keeps its leading zeros.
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
  put(std::string_view(p, static_cast<size_t>(end - p)));
}

void ReplyWriter::f32(float f) {
  before_value();
  char* p = room(brain_core::kJsonNumberMaxChars);
  char* e = form_ == JsonForm::kDirect ? brain_core::json_write_f32(p, f)
                                       : brain_core::json_write_f64(p, static_cast<double>(f));
  len_ += static_cast<size_t>(e - p);
}

void ReplyWriter::f64(double d) {
  before_value();
  char* p = room(brain_core::kJsonNumberMaxChars);
  len_ += static_cast<size_t>(brain_core::json_write_f64(p, d) - p);
}

void ReplyWriter::uuid(const brain_core::MemoryId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  before_value();
  char* p = room(38);
  *p++ = '"';
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[id.bytes[i] >> 4];
    *p++ = kHex[id.bytes[i] & 0x0F];
  }
  *p++ = '"';
  len_ += 38;
}

void ReplyWriter::raw_number(std::string_view text) {
  before_value();
  put(is_json_number(text) ? text : std::string_view("null", 4));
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

void append_sorted_json(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::double_:
      brain_core::json_append_f64(out, v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      brain_core::append_json_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        append_sorted_json(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        brain_core::append_json_string(out, std::string_view(kv->key().data(), kv->key().size()));
        out += ':';
        append_sorted_json(out, kv->value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace velmorinth_service::api
