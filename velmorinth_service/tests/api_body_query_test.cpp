// The steps around record decoding: the content-type test, the body limit,
// query strings, typed path parameters and the UUID texts of ids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api/query.hpp"
#include "api/uuid_text.hpp"
#include "api_decode_support.hpp"

namespace velmorinth_service::api {
namespace {

// Type, subtype and suffix compare without regard to case, and a `+json` suffix under
// `application` counts as JSON. A malformed header is refused even when it starts with the right
// type: a parameter without a value, a space before the slash, a control byte or a non-ASCII byte
// each give false.
TEST(ContentType, JsonMediaTypesOnly) {
  const struct {
    // An empty optional stands for a request without the header, kept apart from a header with an
    // empty value. Both must give false.
    std::optional<std::string_view> value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {R"(application/ld+json; profile="a b")", true},
      {std::nullopt, false},
      {"", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/xml", false},
      {"application", false},
      {"application/json; charset", false},
      {"application /json", false},
      {"application/json\x01", false},
      {"application/json; x=\xc3\xa9", false},
      {"*/*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_json_content_type(c.value), c.json) << (c.value ? std::string(*c.value) : "(none)");
  }
}

// Hands out a body in chunks, or fails after some bytes, and counts reads.
class ChunkedBody : public BodySource {
 public:
  // The announced length is independent of `size`, so a test can claim far more bytes than the
  // source would deliver.
  ChunkedBody(size_t size, std::optional<uint64_t> announced = std::nullopt, bool fail = false)
      : remaining_(size), announced_(announced), fail_(fail) {}

  // A result of 0 means the end of the body. With `fail` set, the error takes the place of that
  // end, so a reader first receives all `size` bytes and only then the failure.
  brain_core::Result<size_t> read_some(std::span<char> buffer) override {
    ++reads;
    if (remaining_ == 0) {
      if (fail_) return brain_core::fail("connection reset");
      return size_t{0};
    }
    // The cap of 10000 keeps a large body from arriving in one call: 25000 bytes need at least
    // three reads with data, then one more to see the end. The braces give all three values the
    // same type, which the list form of `std::min` requires.
    const size_t n = std::min({buffer.size(), remaining_, size_t{10000}});
    // Spaces are JSON white space, so a parser skips the whole body and reports the end of input
    // rather than a bad character.
    std::memset(buffer.data(), ' ', n);
    remaining_ -= n;
    return n;
  }
  std::optional<uint64_t> announced_length() const override { return announced_; }

  // Counts every call, including the one that returns 0 or fails, so 0 proves that the source was
  // never touched.
  int reads = 0;

 private:
  size_t remaining_;
  std::optional<uint64_t> announced_;
  bool fail_;
};

TEST(BodyLimit, ExactlyTheLimitIsReadOneByteMoreIsRefused) {
  ChunkedBody exact(kDefaultBodyLimit);
  auto body = read_limited_body(exact, kDefaultBodyLimit);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), kDefaultBodyLimit);

  // No length is announced here, so the excess can only be noticed while reading.
  ChunkedBody over(kDefaultBodyLimit + 1);
  auto refused = read_limited_body(over, kDefaultBodyLimit);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 413U);
  EXPECT_EQ(refused.error().body, "Failed to buffer the request body: length limit exceeded");

  // An announced length over the limit is refused before reading.
  ChunkedBody announced(10, uint64_t{kBulkBodyLimit} + 1);
  // The source holds just 10 bytes, far from the excess it claims, so the 413 can only come from
  // the announced length.
  auto early = read_limited_body(announced, kBulkBodyLimit);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().status, 413U);
  EXPECT_EQ(announced.reads, 0);

  // The 100 bytes arrive before the error does. A failing source gives 400 with its own message
  // after the shared prefix, where an exceeded limit gives 413.
  ChunkedBody broken(100, std::nullopt, true);
  auto failed = read_limited_body(broken, kDefaultBodyLimit);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status, 400U);
  EXPECT_EQ(failed.error().body, "Failed to buffer the request body: connection reset");
}

TEST(BodyLimit, WrongContentTypeIsRefusedBeforeTheBodyIsRead) {
  ChunkedBody body(50);
  // The 50 spaces would also fail as JSON, with 400. Getting 415 and no reads shows that the
  // content type is decided first.
  auto r = read_json_body<StoreMemoryRequest>(std::string_view("text/plain"), body, kDefaultBodyLimit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 415U);
  EXPECT_EQ(r.error().body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(body.reads, 0);

  // White space only: read, then refused as JSON.
  ChunkedBody blank(50);
  // Column 50 follows from the 50 spaces with no line break among them; changing the size changes
  // the expected text.
  auto empty = read_json_body<StoreMemoryRequest>(std::string_view("application/json"), blank, kDefaultBodyLimit);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().status, 400U);
  EXPECT_EQ(empty.error().body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 50");
}

// Reduces a decode to one text and drops the decoded values. Every instantiation has the same
// signature, so one table can hold decoders for different records.
template <class Record>
std::string query_outcome(std::string_view query) {
  auto r = decode_query<Record>(query);
  return r.ok() ? "ok" : r.error();
}

// The integer bounds sit one step past the range: 18446744073709551616 is 2^64, and
// 9223372036854775808 is 2^63, while -2^63 still fits. `%2B5` decodes to `+5` and is accepted, but
// a raw `+` becomes a space and is an invalid digit. A repeated known field is an error; unknown
// fields may repeat and hold broken escapes.
TEST(QueryString, ConversionTextsOfEveryKind) {
  const struct {
    std::string (*decode)(std::string_view);
    const char* query;
    const char* expected;
  } cases[] = {
      {query_outcome<SearchQueryParams>, "", "ok"},
      {query_outcome<SearchQueryParams>, "k=%2B5&debug=true", "ok"},
      {query_outcome<SearchQueryParams>, "k=-1", "invalid digit found in string"},
      {query_outcome<SearchQueryParams>, "k=5.0", "invalid digit found in string"},
      {query_outcome<SearchQueryParams>, "k=+", "invalid digit found in string"},
      {query_outcome<SearchQueryParams>, "k=", "cannot parse integer from empty string"},
      {query_outcome<SearchQueryParams>, "k=18446744073709551616", "number too large to fit in target type"},
      {query_outcome<SearchQueryParams>, "debug=1", "provided string was not `true` or `false`"},
      {query_outcome<SearchQueryParams>, "debug=True", "provided string was not `true` or `false`"},
      {query_outcome<SearchQueryParams>, "debug", "provided string was not `true` or `false`"},
      {query_outcome<SearchQueryParams>, "query=a&query=b", "duplicate field `query`"},
      {query_outcome<SearchQueryParams>, "query=a&unknown=%zz&unknown=2", "ok"},
      {query_outcome<SearchQueryParams>, "min_valence=", "cannot parse float from empty string"},
      {query_outcome<SearchQueryParams>, "min_valence=abc", "invalid float literal"},
      {query_outcome<SearchQueryParams>, "min_valence=1e", "invalid float literal"},
      {query_outcome<SearchQueryParams>, "min_valence=.", "invalid float literal"},
      {query_outcome<SearchQueryParams>, "min_valence=0x10", "invalid float literal"},
      {query_outcome<SummaryQueryParams>, "days=-3", "ok"},
      {query_outcome<SummaryQueryParams>, "days=9223372036854775808", "number too large to fit in target type"},
      {query_outcome<SummaryQueryParams>, "days=-9223372036854775809", "number too small to fit in target type"},
      {query_outcome<SummaryQueryParams>, "days=-9223372036854775808", "ok"},
      {query_outcome<SummaryQueryParams>, "days=-", "invalid digit found in string"},
      {query_outcome<RelatedQueryParams>, "depth=two", "invalid digit found in string"},
      {query_outcome<StrongEventQueryParams>, "min_arousal=.5", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.query), c.expected) << c.query;
}

TEST(QueryString, ValuesAsDecoded) {
  // Empty pairs between `&` signs are skipped. `tags` stays one string, so after decoding the
  // `%2C` looks the same as the commas that were typed.
  const auto search = decode_query<SearchQueryParams>("&&k=%2B5&debug=true&query=a+b%21&tags=work,+home,,x%2Cy&");
  ASSERT_TRUE(search.ok());
  EXPECT_EQ(*search->k, 5U);
  EXPECT_TRUE(*search->debug);
  EXPECT_EQ(*search->query, "a b!");
  EXPECT_EQ(*search->tags, "work, home,,x,y");
  EXPECT_FALSE(search->max_depth || search->include_versions || search->person || search->exact_match);

  // `%zz` and `%4` are not complete hex escapes and stay as written. `%ff` is a valid escape, but
  // its byte is not valid UTF-8 and is replaced.
  const auto literal = decode_query<SearchQueryParams>("query=%zz%4%e2%82%ac%ff");
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal->query, "%zz%4\xE2\x82\xAC\xEF\xBF\xBD");  // the euro sign, then U+FFFD

  const auto summary = decode_query<SummaryQueryParams>("days=-3&k=10");
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(*summary->days, -3);
  EXPECT_EQ(*summary->k, 10U);

  // A key with an empty value gives a present, empty string; only a missing key leaves the
  // optional unset.
  const auto given_empty = decode_query<StreamFilter>("user_id=");
  ASSERT_TRUE(given_empty.ok());
  ASSERT_TRUE(given_empty->user_id.has_value());
  EXPECT_EQ(*given_empty->user_id, "");
  EXPECT_FALSE(given_empty->session_id.has_value());

  // Values are compared exactly. `%2B1.5E%2B2` decodes to `+1.5E+2`, which is 150. Out-of-range
  // numbers are not errors: 1e39 exceeds the largest float and becomes infinity, and 1e-50 is
  // below the smallest one and becomes 0.
  const struct {
    const char* text;
    float value;
  } floats[] = {{"%2B1.5E%2B2", 150.0F}, {"1.", 1.0F}, {"-inf", -INFINITY}, {"Infinity", INFINITY},
                {"1e39", INFINITY}, {"1e-50", 0.0F}, {"0.1", 0.1F}};
  for (const auto& f : floats) {
    const auto r = decode_query<StrongEventQueryParams>(std::string("min_arousal=") + f.text);
    ASSERT_TRUE(r.ok()) << f.text;
    EXPECT_EQ(*r->min_arousal, f.value) << f.text;
  }
  // NaN never equals itself, so it cannot be a row in the table above.
  const auto nan = decode_query<StrongEventQueryParams>("min_arousal=NaN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan->min_arousal));
}

TEST(QueryString, RejectionBody) {
  const auto r = read_query<SearchQueryParams>(std::string_view("k=x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 400U);
  EXPECT_EQ(r.error().body, "Failed to deserialize query string: invalid digit found in string");
  // A request with no query string at all is accepted, just like an empty one.
  EXPECT_TRUE(read_query<SearchQueryParams>(std::nullopt).ok());
}

TEST(PathParameter, TypedParametersAndTheirRejection) {
  const auto two = parse_path_param<uint32_t>("days", "+2");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, 2U);
  // 4294967296 is 2^32, one more than the type holds. Unlike query strings, every cause shares one
  // message, which quotes the parameter name and the value as given, even when empty.
  for (const char* bad : {"-1", "1.5", "4294967296", "", "abc"}) {
    const auto r = parse_path_param<uint32_t>("days", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().status, 400U);
    EXPECT_EQ(r.error().body, std::string("Invalid URL: Cannot parse `days` with value `") + bad + "` to a `u32`");
  }
}

TEST(UuidText, EveryStandardFormReadsTheSameId) {
  // The expected output is lower case with hyphens, whichever spelling was read.
  const char* canonical = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  for (const char* text : {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                           "3f2504e04f8941d39a0c0305e82c3301", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
                           "urn:uuid:3F2504E0-4f89-41d3-9a0c-0305e82c3301"}) {
    const auto id = parse_uuid_text(text);
    ASSERT_TRUE(id.ok()) << text << ": " << id.error();
    EXPECT_EQ(id->to_string(), canonical);
  }
}

// A bad character is reported ahead of a wrong length. Positions count from 1 over the whole text,
// so the same `g` is at 36 alone and at 45 after the nine characters of `urn:uuid:`. Groups count
// from 0: `4f891` is group 1. Without hyphens or braces the total length is checked, otherwise the
// number of groups and then their lengths. An unclosed brace counts as a bad character, and a
// multi-byte character is quoted whole.
TEST(UuidText, FailureTexts) {
  const std::string kChar = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"hello world", kChar + "`h` at 1"},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", kChar + "`g` at 36"},
      {"urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c330g", kChar + "`g` at 45"},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301", kChar + "`{` at 1"},
      {"\xC3\xA9", kChar + "`\xC3\xA9` at 1"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"3f2504e04f8941d39a0c0305e82c330", "invalid length: expected length 32 for simple format, found 31"},
      {"3f2504e0-4f89-41d3", "invalid group count: expected 5, found 3"},
      {"{3f2504e0}", "invalid group count: expected 5, found 1"},
      {"3f2504e0-4f891-41d3-9a0c-0305e82c3301", "invalid group length in group 1: expected 4, found 5"},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", "invalid group length in group 4: expected 12, found 11"},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", "invalid group length in group 4: expected 12, found 13"},
  };
  for (const auto& c : cases) {
    const auto id = parse_uuid_text(c.text);
    ASSERT_FALSE(id.ok()) << c.text;
    EXPECT_EQ(id.error(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace velmorinth_service::api
