// The decoding rules shown on every request record: each table below is
// generated from the record's own declaration (its keys, kinds and presence
// rules), so a record whose declaration and decoding disagree fails here
// whichever record it is.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/json_decode.hpp"
#include "api_decode_support.hpp"

namespace velmorinth_service::api {
namespace {

using testing::bad_json;
using testing::outcome;
using testing::unprocessable;

// Lets the defaults test pick has_value() for optional members at compile time; comparing by value
// is left to the plain types.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
// Strips one std::optional layer, so an optional field gets the same sample as a plain field of
// its inner type. Other types pass through as they are.
template <class T>
struct unwrap {
  using type = T;
};
template <class T>
struct unwrap<std::optional<T>> {
  using type = T;
};

// For each kind of value: a JSON text that fits, one that does not (with how
// the reader describes it), and the name messages use for the kind.
struct KindSample {
  // A text that has to decode for this kind both as an object member and as an array element,
  // since the tests place it in both forms.
  std::string good;
  std::string wrong;        // empty: every JSON value fits
  std::string wrong_found;  // the message's start: "invalid type: boolean `true`"
  std::string expected;     // "a string"
  // Such a kind leaves wrong_found and expected empty, so the tests must check this flag before
  // they build a message from those two.
  bool own_rule = false;    // refused with its own message, positioned when its record ends
};

template <class T>
KindSample sample_of(bool usize);

// Declared ahead because sample_of needs it for nested records, while its own body comes back to
// sample_of through fields_of and field_sample. The recursion ends at scalar fields, so a record
// that contained itself would never finish.
template <class Record>
std::string full_object();

// Chooses the sample by the member's C++ type. The usize flag only changes the name expected for a
// uint64_t, which messages call either `usize` or `u64`; the JSON texts stay the same.
template <class T>
KindSample sample_of(bool usize) {
  if constexpr (std::is_same_v<T, std::string>) {
    return {R"("s")", "true", "invalid type: boolean `true`", "a string"};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {"true", R"("x")", R"(invalid type: string "x")", "a boolean"};
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    // A negative integer has the right type but lies outside the range, so the message says
    // `invalid value` where the other samples say `invalid type`.
    return {"7", "-7", "invalid value: integer `-7`", "u8"};
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return {"7", "2.5", "invalid type: floating point `2.5`", "u32"};
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return {"7", R"("7")", R"(invalid type: string "7")", usize ? "usize" : "u64"};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // A number with an exponent counts as floating point even when it is whole: 1e3 is refused for
    // an integer field and shown as `1000.0`.
    return {"-7", "1e3", "invalid type: floating point `1000.0`", "i64"};
  } else if constexpr (std::is_same_v<T, float>) {
    return {"0.5", "false", "invalid type: boolean `false`", "f32"};
  } else if constexpr (std::is_same_v<T, ModalityParam>) {
    return {R"("text")", "[1]", "", "", true};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    // A raw JSON value accepts whatever it is given, so `wrong` stays empty and the wrong-type
    // test passes over the field.
    return {R"({"k":[1,null]})", "", "", ""};
  } else if constexpr (has_schema_v<T>) {
    return {full_object<T>(), "1", "invalid type: integer `1`", "struct " + std::string(RecordSchema<T>::name)};
  } else {
    using Element = typename T::value_type;  // a list
    // A list sample holds one element built from the element's own sample, so a list of records
    // carries a complete nested object. An empty object is the wrong text, reported as a map.
    return {"[" + sample_of<Element>(false).good + "]", "{}", "invalid type: map", "a sequence"};
  }
}

template <class F>
KindSample field_sample(const F& f) {
  using M = typename F::member_type;
  return sample_of<typename unwrap<M>::type>(f.usize);
}

// One entry per field, in declaration order.
struct FieldInfo {
  std::string key;
  Presence presence;
  KindSample sample;
  // Tells whether an array form may stop before this field. A plain optional field does not
  // qualify: it may be left out of an object, but a shorter array that omits it is refused.
  bool may_end_before() const { return presence == Presence::defaulted || presence == Presence::optional_defaulted; }
  bool accepts_null() const { return presence == Presence::optional || presence == Presence::optional_defaulted; }
};

template <class Record>
std::vector<FieldInfo> fields_of() {
  std::vector<FieldInfo> out;
  // The order of this list matters: the array-form tests use a field's index as its position, and
  // the missing-field test takes the first required entry as the one to be reported.
  for_each_field<Record>([&](const auto& f) { out.push_back({std::string(f.key), f.presence, field_sample(f)}); });
  return out;
}

std::string member(const FieldInfo& f, const std::string& value) { return "\"" + f.key + "\":" + value; }

template <class Record>
std::string full_object() {
  std::string s = "{";
  for (const auto& f : fields_of<Record>()) {
    // A length above one means that something already follows the opening brace, so a comma is
    // due.
    if (s.size() > 1) s += ',';
    s += member(f, f.sample.good);
  }
  return s + "}";
}

// An object of every field but `skip`, then `last` (a member text) at the end.
template <class Record>
std::string object_with_last(size_t skip, const std::string& last) {
  std::string s = "{";
  const auto fields = fields_of<Record>();
  for (size_t i = 0; i < fields.size(); ++i) {
    // Passing the number of fields as `skip` leaves nothing out; the duplicate-key test uses this
    // to append a second copy of a key.
    if (i == skip) continue;
    if (s.size() > 1) s += ',';
    s += member(fields[i], fields[i].sample.good);
  }
  if (!last.empty()) {
    if (s.size() > 1) s += ',';
    s += last;
  }
  return s;  // without its closing brace
}

// Bodies are a single line, so a column equals the count of characters up to that point, and
// at(body.size()) names the closing brace or bracket.
std::string at(size_t column) { return " at line 1 column " + std::to_string(column); }

template <class Record>
std::string name_of() {
  return std::string(RecordSchema<Record>::name);
}

template <class Record>
class RecordRules : public ::testing::Test {};

using AllRequestRecords =
    ::testing::Types<StoreMemoryRequest, MasStoreTextRequest, BulkStoreRequest, ProfileRequest, MasForgetRequest,
                     MasForgetOptionsRequest, MasAssociateRequest, SearchMemoryRequest, SearchFilters, ExplainRequest,
                     ContextWindowRequest, ImportProfileRequest, PortableUserProfile, PortableProfileStats,
                     PortableProfileMemory, IssueTokenRequest, RefreshTokenRequest, RegisterRequest, ExperienceRequest,
                     SpawnAgentRequest, AgentStep, DreamRequest, ProtocolRunRequest>;
TYPED_TEST_SUITE(RecordRules, AllRequestRecords);

TYPED_TEST(RecordRules, EveryFieldGivenAndOnlyTheRequiredOnes) {
  EXPECT_EQ(outcome<TypeParam>(full_object<TypeParam>()), "ok") << full_object<TypeParam>();
  std::string minimal = "{";
  for (const auto& f : fields_of<TypeParam>()) {
    if (f.presence != Presence::required) continue;
    if (minimal.size() > 1) minimal += ',';
    minimal += member(f, f.sample.good);
  }
  minimal += "}";
  EXPECT_EQ(outcome<TypeParam>(minimal), "ok") << minimal;

  // Absent fields keep what the record starts with: defaults and unset optionals.
  const TypeParam decoded = testing::decoded<TypeParam>(minimal);
  const TypeParam fresh{};
  for_each_field<TypeParam>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    // Required fields were sent with sample values, so they say nothing about defaults. Members of
    // types outside the two branches below are not compared.
    if (f.presence == Presence::required) return;
    if constexpr (is_optional<M>::value) {
      EXPECT_FALSE((decoded.*(f.member)).has_value()) << f.key;
    } else if constexpr (std::is_arithmetic_v<M> || std::is_same_v<M, std::string> ||
                         std::is_same_v<M, std::vector<std::string>> || std::is_same_v<M, std::vector<float>>) {
      EXPECT_TRUE(decoded.*(f.member) == fresh.*(f.member)) << f.key;
    }
  });
}

TYPED_TEST(RecordRules, MissingRequiredFieldIsNamed) {
  const auto fields = fields_of<TypeParam>();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence != Presence::required) continue;
    // A missing field can only be known once the object ends, so the error is placed at the
    // closing brace.
    const std::string body = object_with_last<TypeParam>(i, "") + "}";
    EXPECT_EQ(outcome<TypeParam>(body), unprocessable("missing field `" + fields[i].key + "`" + at(body.size()))) << body;
  }
  // With nothing sent, the first required field in declaration order is reported.
  for (const auto& f : fields) {
    if (f.presence != Presence::required) continue;
    EXPECT_EQ(outcome<TypeParam>("{}"), unprocessable("missing field `" + f.key + "`" + at(2)));
    break;
  }
}

TYPED_TEST(RecordRules, WrongTypeIsDescribedWithThePath) {
  const auto fields = fields_of<TypeParam>();
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f.sample.wrong.empty()) continue;
    // The wrong value goes last, so the length of the unclosed text is the column where that value
    // ends.
    const std::string open = object_with_last<TypeParam>(i, member(f, f.sample.wrong));
    const std::string body = open + "}";
    std::string expected;
    if (f.sample.own_rule) {
      expected = f.key + ": data did not match any variant of untagged enum ModalityParam" + at(body.size());
    } else {
      // Scalars are read before they are refused; lists and objects are not.
      const bool consumed = f.sample.wrong[0] != '{' && f.sample.wrong[0] != '[';
      // For a list or object the position is the character before the value. Taken alone,
      // `{"tags":{}` has 10 characters, and 10 - 2 gives column 8, the colon.
      const size_t column = consumed ? open.size() : open.size() - f.sample.wrong.size();
      expected = f.key + ": " + f.sample.wrong_found + ", expected " + f.sample.expected + at(column);
    }
    EXPECT_EQ(outcome<TypeParam>(body), unprocessable(expected)) << body;
  }
  // A wrong value in place of the whole record has no path in front of the message; column 4 is
  // the end of `true`.
  EXPECT_EQ(outcome<TypeParam>("true"),
            unprocessable("invalid type: boolean `true`, expected struct " + name_of<TypeParam>() + at(4)));
}

TYPED_TEST(RecordRules, NullIsAbsentOnlyForOptionalFields) {
  const auto fields = fields_of<TypeParam>();
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    const std::string open = object_with_last<TypeParam>(i, member(f, "null"));
    const std::string body = open + "}";
    std::string expected = "ok";
    // A defaulted field is in this group too: it may be absent, yet an explicit null is an error
    // and does not select the default. Null is read before it is refused, so the column is its
    // last letter.
    if (!f.accepts_null()) {
      expected = f.sample.own_rule
                     ? unprocessable(f.key + ": data did not match any variant of untagged enum ModalityParam" + at(body.size()))
                     : unprocessable(f.key + ": invalid type: null, expected " + f.sample.expected + at(open.size()));
    }
    EXPECT_EQ(outcome<TypeParam>(body), expected) << body;
  }
}

TYPED_TEST(RecordRules, FieldGivenTwiceIsRefused) {
  const auto fields = fields_of<TypeParam>();
  for (const auto& f : fields) {
    // The text stops right after the repeated key, before its colon. The expected column is
    // therefore the key's closing quote, which shows that the repeat is refused before its value
    // is read.
    const std::string open = object_with_last<TypeParam>(fields.size(), "\"" + f.key + "\"");
    const std::string body = open + ":" + f.sample.good + "}";
    EXPECT_EQ(outcome<TypeParam>(body), unprocessable("duplicate field `" + f.key + "`" + at(open.size()))) << body;
  }
}

TYPED_TEST(RecordRules, UnknownKeysAreSkippedWithTheirValues) {
  std::string body = R"({"unknown":{"a":[1,2.5e3,"x",{"b":null}],"c":true})";
  for (const auto& f : fields_of<TypeParam>()) {
    body += "," + member(f, f.sample.good);
    // Keys match byte for byte: another case is another key.
    std::string upper = f.key;
    // The shift works for a lowercase ASCII first letter, which the keys must therefore have. If
    // keys matched without regard to case, this second spelling would count as a duplicate and the
    // body would fail.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    body += ",\"" + upper + "\":[[[]]]";
  }
  body += "}";
  EXPECT_EQ(outcome<TypeParam>(body), "ok") << body;
}

TYPED_TEST(RecordRules, ArrayFormShortAndLong) {
  const auto fields = fields_of<TypeParam>();
  const std::string form = "struct " + name_of<TypeParam>() + " with " + std::to_string(fields.size()) + " elements";
  // Runs from an empty array to one element too many, so each possible stopping point is tried.
  for (size_t length = 0; length <= fields.size() + 1; ++length) {
    std::string body = "[";
    for (size_t i = 0; i < length; ++i) {
      if (i > 0) body += ',';
      body += i < fields.size() ? fields[i].sample.good : "null";
    }
    // Counts back over the four letters of `null` before the bracket is added: `[7,null` has 7
    // characters, and 7 - 4 + 1 gives column 4, the `n`. At length 0 the unsigned subtraction
    // wraps, but the value is read only in the overlong case.
    const size_t extra_column = body.size() - 4 + 1;  // the element after the last field
    body += "]";
    std::string expected = "ok";
    if (length > fields.size()) {
      // Too many elements count as malformed JSON, so the outcome is built with bad_json, while a
      // short array is reported as unprocessable.
      expected = bad_json("trailing characters" + at(extra_column));
    } else {
      // The reported length is the index of the first field that cannot be left out, not the
      // number of elements sent. If fields 0 and 1 may be missing and field 2 may not, an empty
      // array gives `invalid length 2`.
      for (size_t i = length; i < fields.size(); ++i) {
        if (!fields[i].may_end_before()) {
          expected = unprocessable("invalid length " + std::to_string(i) + ", expected " + form + at(body.size()));
          break;
        }
      }
    }
    EXPECT_EQ(outcome<TypeParam>(body), expected) << body;
  }
}

TYPED_TEST(RecordRules, ArrayFormNullsFollowTheFieldRules) {
  const auto fields = fields_of<TypeParam>();
  for (size_t k = 0; k < fields.size(); ++k) {
    std::string open = "[";
    // Earlier fields get fitting values so that the null at index k is the first thing that can
    // fail.
    for (size_t i = 0; i < k; ++i) open += fields[i].sample.good + ",";
    open += "null";
    std::string body = open;
    for (size_t i = k + 1; i < fields.size(); ++i) body += "," + fields[i].sample.good;
    body += "]";
    std::string expected = "ok";
    // In array form an error path names the position, such as `[2]: `, because no key was given.
    const std::string path = "[" + std::to_string(k) + "]: ";
    if (!fields[k].accepts_null()) {
      if (fields[k].sample.own_rule) {
        // Positioned when the record ends: after the comma that follows.
        const size_t column = open.size() + 1;
        expected = unprocessable(path + "data did not match any variant of untagged enum ModalityParam" + at(column));
      } else {
        expected = unprocessable(path + "invalid type: null, expected " + fields[k].sample.expected + at(open.size()));
      }
    }
    EXPECT_EQ(outcome<TypeParam>(body), expected) << body;
  }
}

}  // namespace
}  // namespace velmorinth_service::api
