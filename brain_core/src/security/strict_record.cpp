#include "security/strict_record.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <exception>
#include <new>

namespace brain_core {

namespace {

namespace json = boost::json;

// What a JSON value is, for type checks and error descriptions.
enum class Seen { kObject, kArray, kString, kUnsigned, kNegative, kFloat, kBool, kNull };

std::string describe(Seen s, std::string_view text) {
  switch (s) {
    case Seen::kObject: return "map";
    case Seen::kArray: return "sequence";
    case Seen::kString: return "string";
    case Seen::kUnsigned:
    case Seen::kNegative: return "integer `" + std::string(text) + "`";
    case Seen::kFloat: return "floating point `" + std::string(text) + "`";
    case Seen::kBool: return "boolean `" + std::string(text) + "`";
    case Seen::kNull: return "null";
  }
  return "value";
}

std::string_view expected_for(RecordFieldKind k) {
  switch (k) {
    case RecordFieldKind::kText: return "a string";
    case RecordFieldKind::kUnsigned: return "u64";
    case RecordFieldKind::kTextList: return "a sequence";
  }
  return "";
}

// Event handler for json::basic_parser. It tracks the nesting depth, routes
// the values of depth 1 to their fields, collects the strings of a list
// field at depth 2, and ignores everything inside a skipped unknown member.
// On a type or shape problem it records a description and stops the parser.
class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  RecordHandler(std::string_view record_name, std::span<const RecordField> fields)
      : name_(record_name), fields_(fields), values_(fields.size()) {}

  std::string error;
  std::vector<RecordValue>& values() { return values_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return open(Seen::kObject, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return close(ec); }
  bool on_array_begin(json::error_code& ec) { return open(Seen::kArray, ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return close(ec); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipping()) part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipping()) return true;
    // Keys reach us only at depth 1 of the record object: deeper objects are
    // either skipped or refused when they begin.
    std::string_view key(s.data(), s.size());
    if (!part_.empty()) {
      part_.append(key);
      key = part_;
    }
    field_ = kUnknown;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == key) field_ = static_cast<int>(i);
    }
    part_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipping()) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (skipping()) return true;
    // Most strings arrive whole; only escaped or split ones come in parts.
    std::string_view text(s.data(), s.size());
    if (!part_.empty()) {
      part_.append(text);
      text = part_;
    }
    const int f = value_begins(Seen::kString, text, ec);
    if (f == kRefused) return false;
    if (in_list_) {
      values_[list_field_].list.emplace_back(text);
    } else if (f >= 0) {
      values_[f].text.assign(text);
    }
    part_.clear();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (!skipping()) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view s, json::error_code& ec) {
    // "-0" arrives here as 0: the sign, not the value, tells it is negative.
    number_.append(s.data(), s.size());
    const bool negative = !number_.empty() && number_[0] == '-';
    return number(negative ? Seen::kNegative : Seen::kUnsigned, static_cast<uint64_t>(i), ec);
  }
  bool on_uint64(uint64_t u, json::string_view s, json::error_code& ec) {
    number_.append(s.data(), s.size());
    return number(Seen::kUnsigned, u, ec);
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    number_.append(s.data(), s.size());
    return number(Seen::kFloat, 0, ec);
  }
  bool on_bool(bool b, json::error_code& ec) {
    return value_begins(Seen::kBool, b ? "true" : "false", ec) != kRefused;
  }
  bool on_null(json::error_code& ec) { return value_begins(Seen::kNull, "", ec) != kRefused; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static constexpr int kRefused = -2;
  static constexpr int kUnknown = -1;

  bool skipping() const { return skip_depth_ > 0; }

  bool refuse(std::string text, json::error_code& ec) {
    error = std::move(text);
    ec = json::error::syntax;  // any error stops the parser; `error` carries the description
    return false;
  }

  std::string struct_name() const { return "struct " + std::string(name_); }

  // Routes the start of a value (scalar or container) at the current depth.
  // Returns the field it fills at depth 1, kUnknown when it fills nothing
  // (skipped, a list element, the record itself), or kRefused after refusing.
  int value_begins(Seen s, std::string_view text, json::error_code& ec) {
    if (skipping()) return kUnknown;
    if (depth_ == 0) {
      if (s == Seen::kObject || s == Seen::kArray) {
        top_is_array_ = s == Seen::kArray;
        return kUnknown;
      }
      refuse("invalid type: " + describe(s, text) + ", expected " + struct_name(), ec);
      return kRefused;
    }
    if (in_list_) {
      if (s == Seen::kString) return kUnknown;
      refuse("invalid type: " + describe(s, text) + ", expected a string", ec);
      return kRefused;
    }
    // depth_ == 1: a member value (object form) or an element (array form).
    int f = field_;
    if (top_is_array_) {
      if (elements_ >= fields_.size()) {
        refuse("invalid length, expected " + struct_name() + " with " + std::to_string(fields_.size()) +
                   " elements",
               ec);
        return kRefused;
      }
      f = static_cast<int>(elements_++);
    }
    field_ = kUnknown;
    if (f < 0) {
      if (s == Seen::kObject || s == Seen::kArray) skip_depth_ = depth_ + 1;
      return kUnknown;
    }
    if (seen_ & (uint64_t{1} << f)) {
      refuse("duplicate field `" + std::string(fields_[f].name) + "`", ec);
      return kRefused;
    }
    seen_ |= uint64_t{1} << f;
    const RecordFieldKind kind = fields_[f].kind;
    const bool fits = (kind == RecordFieldKind::kText && s == Seen::kString) ||
                      (kind == RecordFieldKind::kUnsigned && s == Seen::kUnsigned) ||
                      (kind == RecordFieldKind::kTextList && s == Seen::kArray);
    if (!fits) {
      if (kind == RecordFieldKind::kUnsigned && s == Seen::kNegative) {
        refuse("invalid value: integer `" + std::string(text) + "`, expected u64", ec);
      } else {
        refuse("invalid type: " + describe(s, text) + ", expected " + std::string(expected_for(kind)), ec);
      }
      return kRefused;
    }
    if (kind == RecordFieldKind::kTextList) {
      in_list_ = true;
      list_field_ = static_cast<size_t>(f);
      values_[f].list.reserve(4);
    }
    return f;
  }

  bool number(Seen s, uint64_t value, json::error_code& ec) {
    if (skipping()) {
      number_.clear();
      return true;
    }
    const int f = value_begins(s, number_, ec);
    number_.clear();
    if (f == kRefused) return false;
    if (f >= 0) values_[f].number = value;
    return true;
  }

  bool open(Seen s, json::error_code& ec) {
    if (value_begins(s, "", ec) == kRefused) return false;
    ++depth_;
    return true;
  }

  bool close(json::error_code& ec) {
    --depth_;
    if (skipping()) {
      if (depth_ < skip_depth_) skip_depth_ = 0;
      return true;
    }
    if (in_list_ && depth_ == 1) {
      in_list_ = false;
      return true;
    }
    if (depth_ > 0) return true;
    // The record itself ends: every field must have been given.
    if (top_is_array_) {
      if (elements_ < fields_.size()) {
        return refuse("invalid length " + std::to_string(elements_) + ", expected " + struct_name() + " with " +
                          std::to_string(fields_.size()) + " elements",
                      ec);
      }
      return true;
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!(seen_ & (uint64_t{1} << i))) return refuse("missing field `" + std::string(fields_[i].name) + "`", ec);
    }
    return true;
  }

  std::string_view name_;
  std::span<const RecordField> fields_;
  std::vector<RecordValue> values_;
  uint64_t seen_ = 0;  // bit i: field i was given (records have at most 64 fields)
  std::string part_;    // pieces of the current string or key
  std::string number_;  // pieces of the current number's text
  size_t depth_ = 0;
  bool top_is_array_ = false;
  int field_ = kUnknown;    // object form: the field named by the last key
  size_t elements_ = 0;     // array form: values seen at depth 1
  size_t skip_depth_ = 0;   // > 0 while inside an unknown member's container
  bool in_list_ = false;
  size_t list_field_ = 0;
};

}  // namespace

Result<std::vector<RecordValue>> decode_strict_record(std::string_view text, std::string_view record_name,
                                                      std::span<const RecordField> fields) {
  if (fields.size() > 64) return fail("a record may have at most 64 fields");
  try {
    json::parse_options opt;
    opt.max_depth = 128;
    json::basic_parser<RecordHandler> parser(opt, record_name, fields);
    json::error_code ec;
    const size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      if (!parser.handler().error.empty()) return fail(std::move(parser.handler().error));
      return fail(ec.message() + " at offset " + std::to_string(used));
    }
    if (used < text.size()) return fail("trailing characters at offset " + std::to_string(used));
    return std::move(parser.handler().values());
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace brain_core
