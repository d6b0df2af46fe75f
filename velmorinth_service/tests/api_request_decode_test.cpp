// Request bodies as clients send them: the exact rejection each one gets, and
// the values each accepted body gives.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <boost/json/serialize.hpp>

#include "api_decode_support.hpp"

namespace velmorinth_service::api {
namespace {

using testing::bad_json;
using testing::decoded;
using testing::outcome;
using testing::unprocessable;

// One row of the rejection table: a body, the decoder that reads it and the complete text that
// must come back. Rows are plain data, so a new case needs no new test code, and one loop runs
// them all in table order.
struct Case {
  // Appears only in the failure message; it takes no part in the comparison.
  const char* what;
  // A plain function pointer, so instances of outcome for different request types fit in one
  // array. The request type is chosen here, which lets the same body shape be tried against
  // several records.
  std::string (*decode)(std::string_view);
  // Held as std::string because several rows are joined from pieces such as kStoreOk or kTextItem.
  std::string body;
  // The whole result, not a fragment: either "ok" or the text built by bad_json or unprocessable.
  // bad_json covers broken syntax, numbers beyond double, too deep nesting and surplus array
  // elements; unprocessable covers well-formed values of the wrong type, range or count, and
  // missing or repeated fields. The same wording under the wrong helper is meant to count as a
  // mismatch.
  std::string expected;
};

// The smallest accepted single store, 33 characters long. Rows call substr(0, 32) to drop the
// closing brace and append one more field, so an appended memory_type value starts at column 48
// and 300 ends at column 50. Changing this text shifts the columns expected by those rows.
const std::string kStoreOk = R"({"content":"a","modality":"text"})";
// A complete bulk item. Unlike a single store, a bulk item must carry embedding, and leaving it
// out is rejected. At 58 characters, it ends at column 71 when placed after the 13 characters that
// open the memories list, which the column 116 in the row for the second item relies on.
const std::string kTextItem = R"({"content":"a","modality":"text","embedding":[],"tags":[]})";

// Decoding stops at the first failure met while reading left to right, so {"content":5 fails at
// column 12 whether a brace, a comma or nothing follows. Missing fields can only be known at the
// end of an object, hence their column is that of the closing brace: 19 for {"modality":"text"}.
// Columns restart after a newline, and column 0 means that nothing was read. A prefix such as
// memories[1] or profile.stats gives the path to the failing value; a missing or repeated key is
// named in the message instead, with the path of the object that holds it.
TEST(RequestDecode, ExactRejectionTexts) {
  // Records may also come as arrays, filled by position. A missing element passes only if that
  // position has a default; being nullable is not enough. ["a","text"] therefore reports length 3:
  // two given, the third defaulted, the fourth absent. Likewise ["q"] reports 2 for a search, and
  // ["q",null,null,null] passes because the last four positions have defaults. Integers depend on
  // size: 9223372036854775808 still fits u64 and is an integer out of range for i64, while
  // 18446744073709551616 does not fit and is reported as floating point.
  const Case cases[] = {
      {"empty body", outcome<StoreMemoryRequest>, "", bad_json("EOF while parsing a value at line 1 column 0")},
      {"white space only", outcome<StoreMemoryRequest>, "  \n ", bad_json("EOF while parsing a value at line 2 column 1")},
      {"null body", outcome<StoreMemoryRequest>, "null",
       unprocessable("invalid type: null, expected struct StoreMemoryRequest at line 1 column 4")},
      {"string body", outcome<StoreMemoryRequest>, R"("x")",
       unprocessable(R"(invalid type: string "x", expected struct StoreMemoryRequest at line 1 column 3)")},
      {"only modality", outcome<StoreMemoryRequest>, R"({"modality":"text"})",
       unprocessable("missing field `content` at line 1 column 19")},
      {"empty object: content first", outcome<StoreMemoryRequest>, "{}",
       unprocessable("missing field `content` at line 1 column 2")},
      {"only content", outcome<StoreMemoryRequest>, R"({"content":"x"})",
       unprocessable("missing field `modality` at line 1 column 15")},
      {"content twice", outcome<StoreMemoryRequest>, R"({"content":"a","modality":"text","content":"b"})",
       unprocessable("duplicate field `content` at line 1 column 42")},
      {"capitalised key is unknown", outcome<StoreMemoryRequest>, R"({"Content":"a","modality":"text"})",
       unprocessable("missing field `content` at line 1 column 33")},
      {"wrong type beats a missing key", outcome<StoreMemoryRequest>, R"({"content":5})",
       unprocessable("content: invalid type: integer `5`, expected a string at line 1 column 12")},
      {"data error before a later syntax error", outcome<StoreMemoryRequest>, R"({"content":5,)",
       unprocessable("content: invalid type: integer `5`, expected a string at line 1 column 12")},
      {"position on a later line", outcome<StoreMemoryRequest>, "{\n  \"content\": 5\n}",
       unprocessable("content: invalid type: integer `5`, expected a string at line 2 column 14")},
      {"modality null", outcome<StoreMemoryRequest>, R"({"content":"x","modality":null})",
       unprocessable("modality: data did not match any variant of untagged enum ModalityParam at line 1 column 31")},
      {"modality 256", outcome<StoreMemoryRequest>, R"({"content":"x","modality":256,"tags":[]})",
       unprocessable("modality: data did not match any variant of untagged enum ModalityParam at line 1 column 29")},
      {"modality 1.0", outcome<MasStoreTextRequest>, R"({"modality":1.0})",
       unprocessable("modality: data did not match any variant of untagged enum ModalityParam at line 1 column 16")},
      {"modality -1 in array form", outcome<StoreMemoryRequest>, R"(["x", -1, [])",
       unprocessable("[1]: data did not match any variant of untagged enum ModalityParam at line 1 column 10")},
      {"memory_type fraction", outcome<StoreMemoryRequest>, kStoreOk.substr(0, 32) + R"(,"memory_type":2.0})",
       unprocessable("memory_type: invalid type: floating point `2.0`, expected u8 at line 1 column 50")},
      {"memory_type 300", outcome<StoreMemoryRequest>, kStoreOk.substr(0, 32) + R"(,"memory_type":300})",
       unprocessable("memory_type: invalid value: integer `300`, expected u8 at line 1 column 50")},
      {"ttl_days fraction", outcome<StoreMemoryRequest>, kStoreOk.substr(0, 32) + R"(,"ttl_days":1.5})",
       unprocessable("ttl_days: invalid type: floating point `1.5`, expected i64 at line 1 column 47")},
      {"ttl_days -0 is a float", outcome<StoreMemoryRequest>, R"({"ttl_days":-0})",
       unprocessable("ttl_days: invalid type: floating point `-0.0`, expected i64 at line 1 column 14")},
      {"ttl_days beyond i64", outcome<StoreMemoryRequest>, R"({"ttl_days":9223372036854775808})",
       unprocessable("ttl_days: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31")},
      {"ttl_days beyond u64", outcome<StoreMemoryRequest>, R"({"ttl_days":18446744073709551616})",
       unprocessable("ttl_days: invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 32")},
      {"importance beyond double", outcome<StoreMemoryRequest>, kStoreOk.substr(0, 32) + R"(,"importance":1e400})",
       bad_json("importance: number out of range at line 1 column 51")},
      {"tags null", outcome<StoreMemoryRequest>, R"({"tags":null})",
       unprocessable("tags: invalid type: null, expected a sequence at line 1 column 12")},
      {"pinned as a string with escapes", outcome<StoreMemoryRequest>, R"({"pinned":"a\"b\n\u0001"})",
       unprocessable(R"(pinned: invalid type: string "a\"b\n\u0001", expected a boolean at line 1 column 24)")},
      {"context is not validated", outcome<StoreMemoryRequest>,
       R"({"content":"a","modality":"text","context":{"b":[1,{"x":null}],"a":-0.5}})", "ok"},
      {"unknown key with any value", outcome<StoreMemoryRequest>,
       R"({"contents":[{"deep":[true,false,null]},"s",1e5],"content":"a","modality":3})", "ok"},
      {"unknown key's value must be well formed", outcome<StoreMemoryRequest>, R"({"zzz":[1,}")",
       bad_json("zzz: expected value at line 1 column 11")},
      {"invalid UTF-8 in a text", outcome<StoreMemoryRequest>, "{\"content\":\"\xff\"}",
       bad_json("content: invalid unicode code point at line 1 column 14")},
      {"invalid UTF-8 in a key", outcome<StoreMemoryRequest>, "{\"\xc3\":1}",
       bad_json("invalid unicode code point at line 1 column 4")},
      {"raw control character in a text", outcome<StoreMemoryRequest>, "{\"content\":\"a\tb\"}",
       bad_json("content: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14")},
      {"lone surrogate escape", outcome<StoreMemoryRequest>, R"({"content":"\udc00"})",
       bad_json("content: lone leading surrogate in hex escape at line 1 column 18")},
      {"unterminated text", outcome<StoreMemoryRequest>, R"({"content":"abc)",
       bad_json("content: EOF while parsing a string at line 1 column 15")},
      {"missing colon", outcome<StoreMemoryRequest>, R"({"content" "a"})", bad_json("expected `:` at line 1 column 12")},
      {"missing comma", outcome<StoreMemoryRequest>, R"({"content":"a" "modality":1})",
       bad_json("expected `,` or `}` at line 1 column 16")},
      {"trailing comma in an object", outcome<StoreMemoryRequest>, R"({"content":"a",})",
       bad_json("trailing comma at line 1 column 16")},
      {"bare word", outcome<StoreMemoryRequest>, "nonsense", bad_json("expected ident at line 1 column 2")},
      {"unknown token", outcome<StoreMemoryRequest>, "@", bad_json("expected value at line 1 column 1")},
      {"early end inside an object", outcome<StoreMemoryRequest>, R"({"content":"a")",
       bad_json("EOF while parsing an object at line 1 column 14")},
      {"early end inside a list", outcome<StoreMemoryRequest>, R"({"tags":["a")",
       bad_json("tags: EOF while parsing a list at line 1 column 12")},
      {"leading zero", outcome<StoreMemoryRequest>, R"({"ttl_days":01})", bad_json("ttl_days: invalid number at line 1 column 14")},
      {"fraction without digits", outcome<StoreMemoryRequest>, R"({"importance":1.})",
       bad_json("importance: invalid number at line 1 column 17")},
      {"text after the document is not read", outcome<StoreMemoryRequest>, kStoreOk + R"({"second":1} garbage)", "ok"},
      {"bulk item without content", outcome<BulkStoreRequest>,
       R"({"memories":[)" + kTextItem + R"(,{"modality":"text","embedding":[],"tags":[]}]})",
       unprocessable("memories[1]: missing field `content` at line 1 column 116")},
      {"bulk item shaped like a single store", outcome<BulkStoreRequest>, R"({"memories":[{"content":"a","modality":"text"}]})",
       unprocessable("memories[0]: missing field `embedding` at line 1 column 46")},
      {"bulk empty", outcome<BulkStoreRequest>, R"({"memories":[]})", "ok"},
      {"null element of a float list", outcome<MasStoreTextRequest>,
       R"({"content":"a","modality":"text","tags":[],"embedding":[0.5,null]})",
       unprocessable("embedding[1]: invalid type: null, expected f32 at line 1 column 64")},
      {"associate by position", outcome<MasAssociateRequest>, R"(["a","b",1,0.5])", "ok"},
      {"associate array too short", outcome<MasAssociateRequest>, R"(["a"])",
       unprocessable("invalid length 1, expected struct MasAssociateRequest with 4 elements at line 1 column 5")},
      {"associate array too long", outcome<MasAssociateRequest>, R"(["a","b",1,0.5,9])",
       bad_json("trailing characters at line 1 column 16")},
      {"associate: edge_type reported before strength", outcome<MasAssociateRequest>, R"({"from_id":"a","to_id":"b"})",
       unprocessable("missing field `edge_type` at line 1 column 27")},
      {"associate: edge_type 256", outcome<MasAssociateRequest>, R"({"edge_type":256})",
       unprocessable("edge_type: invalid value: integer `256`, expected u8 at line 1 column 16")},
      {"profile array of five texts", outcome<ProfileRequest>, R"(["u","k","v","x","y"])",
       unprocessable(R"([3]: invalid type: string "x", expected f32 at line 1 column 16)")},
      {"store array of 2 fails at 3", outcome<StoreMemoryRequest>, R"(["a","text"])",
       unprocessable("invalid length 3, expected struct StoreMemoryRequest with 13 elements at line 1 column 12")},
      {"store array of 12", outcome<StoreMemoryRequest>,
       R"(["a","text",[],null,false,null,null,null,null,null,null,null])",
       unprocessable("invalid length 12, expected struct StoreMemoryRequest with 13 elements at line 1 column 61")},
      {"forget options of six", outcome<MasForgetRequest>, R"({"reason":"r","options":[true,true,true,true,true,true]})",
       unprocessable("options: invalid length 6, expected struct MasForgetOptionsRequest with 7 elements at line 1 column 55")},
      {"forget options as a string", outcome<MasForgetRequest>, R"({"reason":"r","options":"x"})",
       unprocessable(R"(options: invalid type: string "x", expected struct MasForgetOptionsRequest at line 1 column 27)")},
      {"forget array of the reason only", outcome<MasForgetRequest>, R"(["r"])",
       unprocessable("invalid length 1, expected struct MasForgetRequest with 2 elements at line 1 column 5")},
      {"search array of one", outcome<SearchMemoryRequest>, R"(["q"])",
       unprocessable("invalid length 2, expected struct SearchMemoryRequest with 8 elements at line 1 column 5")},
      {"search array of three", outcome<SearchMemoryRequest>, R"(["q",null,1])",
       unprocessable("invalid length 3, expected struct SearchMemoryRequest with 8 elements at line 1 column 12")},
      {"search array of query and three nulls", outcome<SearchMemoryRequest>, R"(["q",null,null,null])", "ok"},
      {"search debug null", outcome<SearchMemoryRequest>, R"({"query":"q","debug":null})",
       unprocessable("debug: invalid type: null, expected a boolean at line 1 column 25")},
      {"search k negative", outcome<SearchMemoryRequest>, R"({"query":"q","k":-1})",
       unprocessable("k: invalid value: integer `-1`, expected usize at line 1 column 19")},
      {"filters of ten", outcome<SearchMemoryRequest>,
       R"({"query":"q","filters":[null,null,null,null,null,null,null,null,null,null]})",
       unprocessable("filters: invalid length 10, expected struct SearchFilters with 11 elements at line 1 column 74")},
      {"context window max_tokens null", outcome<ContextWindowRequest>, R"({"user_id":"u","query":"q","max_tokens":null})",
       unprocessable("max_tokens: invalid type: null, expected usize at line 1 column 44")},
      {"context window without user", outcome<ContextWindowRequest>, R"({"query":"q"})",
       unprocessable("missing field `user_id` at line 1 column 13")},
      {"explain array of one", outcome<ExplainRequest>, R"(["q"])",
       unprocessable("invalid length 1, expected struct ExplainRequest with 3 elements at line 1 column 5")},
      {"token without capabilities", outcome<IssueTokenRequest>, R"({"user_id":"u"})",
       unprocessable("missing field `capabilities` at line 1 column 15")},
      {"token max_rps beyond u32", outcome<IssueTokenRequest>, R"({"max_rps":4294967296})",
       unprocessable("max_rps: invalid value: integer `4294967296`, expected u32 at line 1 column 21")},
      {"token max_rps fraction", outcome<IssueTokenRequest>, R"({"max_rps":1.5})",
       unprocessable("max_rps: invalid type: floating point `1.5`, expected u32 at line 1 column 14")},
      {"token array without its third element", outcome<IssueTokenRequest>, R"(["u",[]])",
       unprocessable("invalid length 2, expected struct IssueTokenRequest with 3 elements at line 1 column 8")},
      {"refresh ttl -1", outcome<RefreshTokenRequest>, R"({"refresh_token":"t","ttl_seconds":-1})",
       unprocessable("ttl_seconds: invalid value: integer `-1`, expected u64 at line 1 column 37")},
      {"register app_name twice", outcome<RegisterRequest>, R"({"app_name":"a","version":2,"app_name":"b"})",
       unprocessable("duplicate field `app_name` at line 1 column 38")},
      {"dream store null", outcome<DreamRequest>, R"({"store":null})",
       unprocessable("store: invalid type: null, expected a boolean at line 1 column 13")},
      {"spawn step without action", outcome<SpawnAgentRequest>,
       R"({"name":"n","role":"r","goal":"g","protocol":[{"action":"a"},{"payload":"p"}]})",
       unprocessable("protocol[1]: missing field `action` at line 1 column 76")},
      {"import: created_at missing in a memory", outcome<ImportProfileRequest>,
       R"({"profile":{"schema_version":1,"exported_at":"t","user_id":"u","stats":[0,null,null],"memories":[)"
       R"({"id":"i","content":"c","importance":1,"valence":0,"arousal":0,"tags":[],"access_count":0}]}})",
       unprocessable("profile.memories[0]: missing field `created_at` at line 1 column 187")},
      {"import: stats of one element", outcome<ImportProfileRequest>,
       R"({"profile":{"schema_version":1,"exported_at":"t","user_id":"u","stats":[0],"memories":[]}})",
       unprocessable("profile.stats: invalid length 1, expected struct PortableProfileStats with 3 elements at line 1 column 74")},
      {"import: importance written as null", outcome<ImportProfileRequest>,
       R"({"profile":{"schema_version":1,"exported_at":"t","user_id":"u","stats":[0,null,null],"memories":[)"
       R"(["i","c",null]]}})",
       unprocessable("profile.memories[0][2]: invalid type: null, expected f32 at line 1 column 110")},
      {"import: access_count -1", outcome<PortableProfileMemory>, R"({"access_count":-1})",
       unprocessable("access_count: invalid value: integer `-1`, expected u32 at line 1 column 18")},
      {"import: total_memories -1", outcome<PortableProfileStats>, R"({"total_memories":-1})",
       unprocessable("total_memories: invalid value: integer `-1`, expected usize at line 1 column 20")},
      {"import: skip_duplicates null", outcome<ImportProfileRequest>, R"({"skip_duplicates":null})",
       unprocessable("skip_duplicates: invalid type: null, expected a boolean at line 1 column 23")},
      {"import: empty array", outcome<ImportProfileRequest>, "[]",
       unprocessable("invalid length 0, expected struct ImportProfileRequest with 3 elements at line 1 column 2")},
  };
  // The modality rows need care when edited, because their column depends on what follows the
  // value. Before a comma in an object it is the last digit (29 for 256); before a closing brace
  // it is that brace (31 for null, 16 for 1.0); in an array it lies past the comma and the space
  // (10 for -1). Other type errors point at the end of the value itself.
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The body is
    // printed because most expectations contain a column that can only be checked against it.
    EXPECT_EQ(c.decode(c.body), c.expected) << c.what << "\nbody: " << c.body;
  }
}

// The limit applies even below a key the request does not know, so skipping an unknown value still
// counts its levels.
TEST(RequestDecode, NestingLimitCountsEveryArrayAndObject) {
  // The object is the first level; 126 more pass, the 128th level fails at its bracket.
  const std::string deep_ok = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // Getting as far as the missing field shows that the nesting was accepted. The column is the
  // final brace: 5 characters of prefix, 126 opening and 126 closing brackets, then the brace, 258
  // in all.
  EXPECT_EQ(outcome<StoreMemoryRequest>(deep_ok), unprocessable("missing field `content` at line 1 column 258"));
  // One bracket more on each side makes 128 levels together with the object.
  const std::string too_deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Column 132 is the 127th opening bracket, 5 + 127, so reading stops there and never reaches the
  // closing brackets or the check for content.
  EXPECT_EQ(outcome<StoreMemoryRequest>(too_deep), bad_json("x: recursion limit exceeded at line 1 column 132"));
}

// Decodes the smallest body and then one that sets every field, so that defaults can be told apart
// from values that were sent.
TEST(RequestDecode, StoreRequestFieldsAndDefaults) {
  const auto r = decoded<StoreMemoryRequest>(kStoreOk);
  EXPECT_EQ(r.content, "a");
  // ASSERT ends the test here if the modality is not a text, before text() asks for an alternative
  // that is not held.
  ASSERT_TRUE(r.modality.is_text());
  EXPECT_EQ(r.modality.text(), "text");
  // tags and pinned are plain members with defaults, an empty list and false, so their absence
  // leaves no trace. The optional fields checked below do show it.
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.pinned);
  // Joined with ||, so a single field that wrongly holds a value fails the line, though the
  // message will not say which one.
  EXPECT_FALSE(r.context || r.embedding || r.importance || r.user_id || r.category || r.session_id || r.ttl_days ||
               r.memory_type || r.idempotency_key);

  // Each value probes an edge: escapes in content, an integer and an exponent among the floats, a
  // null category beside an empty session_id, a negative ttl_days, the largest u8 as memory_type,
  // and a context with unsorted and repeated keys.
  const auto full = decoded<StoreMemoryRequest>(
      R"({"content":"caf\u00e9 \ud83d\ude00","modality":3,"tags":["x","y"],"pinned":true,"embedding":[0.5,1,2e-3],)"
      R"("importance":1,"user_id":"u","category":null,"session_id":"","ttl_days":-5,"memory_type":255,)"
      R"("idempotency_key":"k","context":{"who":"me","age":[1,{"z":1,"b":2}],"who":"you"}})");
  EXPECT_EQ(full.content, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // The number 3 must select the code alternative, so this is checked before code() is read.
  ASSERT_FALSE(full.modality.is_text());
  EXPECT_EQ(full.modality.code(), 3);
  EXPECT_EQ(full.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(full.pinned);
  // The integer 1 is accepted as a float element. Exact comparison works because both sides round
  // to the nearest 32-bit value.
  EXPECT_EQ(*full.embedding, (std::vector<float>{0.5F, 1.0F, 2e-3F}));
  EXPECT_EQ(*full.importance, 1.0F);
  EXPECT_EQ(*full.user_id, "u");
  // An explicit null for an optional field gives the same result as leaving the key out.
  EXPECT_FALSE(full.category.has_value());
  // An empty string is a value, not an absence, so the optional is filled. Code that tests only
  // has_value() will treat it as given.
  EXPECT_EQ(*full.session_id, "");
  // Negative days pass decoding; only the i64 range is enforced at this stage.
  EXPECT_EQ(*full.ttl_days, -5);
  // 255 is the upper end of u8; the table shows 300 being refused.
  EXPECT_EQ(*full.memory_type, 255);
  // Keys of every object in byte order; of a repeated key the last value stays.
  EXPECT_EQ(boost::json::serialize(*full.context), R"({"age":[1,{"b":2,"z":1}],"who":"you"})");

  // Strings that look like numbers or other cases stay texts.
  EXPECT_EQ(decoded<StoreMemoryRequest>(R"({"content":"a","modality":"3"})").modality.text(), "3");
  // The text is kept exactly as sent, without folding its case.
  EXPECT_EQ(decoded<StoreMemoryRequest>(R"({"content":"a","modality":"TEXT"})").modality.text(), "TEXT");
  // A null context leaves the optional empty instead of storing a JSON null inside it, so
  // has_value() is enough to detect it.
  EXPECT_FALSE(decoded<StoreMemoryRequest>(R"({"content":"a","modality":1,"context":null})").context.has_value());
}

// Numbers too large for float but within double become infinity, whereas 1e400, beyond double, is
// rejected as out of range in the table above.
TEST(RequestDecode, FloatsAreTheNearest32BitValue) {
  // The number is kept as text so that it reaches the decoder digit for digit. 16777217 is 2^24 +
  // 1, halfway between two floats, and the tie goes to the even one, 16777216. 1e-50 lies below
  // the smallest float and becomes 0. The 30-digit integer exceeds u64 and is read as floating
  // point.
  const struct {
    const char* text;
    float expected;
  } cases[] = {{"0.1", 0.1F},       {"-2.5e-3", -2.5e-3F},         {"123456789012345678901234567890", 1.2345679e29F},
               {"1e39", INFINITY},  {"-1e39", -INFINITY},          {"1e-50", 0.0F},
               {"0.30000001192092896", 0.3F}, {"16777217", 16777216.0F}, {"-0.0", -0.0F}};
  for (const auto& c : cases) {
    // The array form puts the number in the fourth position, strength, after two ids and an
    // edge_type of 0.
    const auto r = decoded<MasAssociateRequest>(std::string(R"(["a","b",0,)") + c.text + "]");
    // Compared without tolerance, since a result one float step away would mean a rounding error.
    // Infinities compare equal to themselves, so those rows work too.
    EXPECT_EQ(r.strength, c.expected) << c.text;
    // Needed because -0.0 == 0.0 is true: without this check a lost minus sign on zero would pass.
    EXPECT_EQ(std::signbit(r.strength), std::signbit(c.expected)) << c.text;
  }
}

// Covers the records in which an absent field, a null and a default have different effects.
TEST(RequestDecode, QueryRecordsDefaultsAndNulls) {
  // filters may be null as a whole, which leaves it empty, while a null for debug is rejected in
  // the table.
  const auto search = decoded<SearchMemoryRequest>(R"({"query":"q","filters":null})");
  EXPECT_FALSE(search.filters.has_value());
  EXPECT_FALSE(search.include_versions || search.debug || search.exact_match);
  // Filters given as an object may name a single field. In array form all eleven positions are
  // needed, and the table rejects ten.
  const auto filtered = decoded<SearchMemoryRequest>(R"({"query":"q","filters":{"min_valence":-0.5}})");
  // Stops the test before the dereferences below, which need filters to hold a value.
  ASSERT_TRUE(filtered.filters.has_value());
  EXPECT_EQ(*filtered.filters->min_valence, -0.5F);
  EXPECT_FALSE(filtered.filters->person || filtered.filters->tags || filtered.filters->max_valence);

  const auto window = decoded<ContextWindowRequest>(R"({"user_id":"u","query":"q"})");
  // The default applies only when the key is absent; an explicit null for max_tokens is an error,
  // as the table shows.
  EXPECT_EQ(window.max_tokens, 500U);
  EXPECT_TRUE(window.embedding.empty());

  // The outer record is an array of one element and the profile inside it is an object, so both
  // forms can be mixed in one body. The two positions after the profile have defaults and may be
  // left out, but an empty array is refused.
  const auto import = decoded<ImportProfileRequest>(
      R"([{"schema_version":2,"exported_at":"t","user_id":"u","stats":{"total_memories":5},"memories":[]}])");
  // Defaults to true, so a client that says nothing gets duplicates skipped; turning this off
  // takes an explicit false.
  EXPECT_TRUE(import.skip_duplicates);
  EXPECT_FALSE(import.target_user_id.has_value());
  EXPECT_EQ(import.profile.schema_version, 2U);
  // As an object, stats needs no mention of its two nullable fields. As an array it must list
  // them, and [0] is rejected with length 1.
  EXPECT_EQ(import.profile.stats.total_memories, 5U);

  // All fields of this record have defaults, so even an empty array is a complete request, and
  // storing is on unless it is switched off.
  const auto dream = decoded<DreamRequest>("[]");
  EXPECT_TRUE(dream.store);
  EXPECT_FALSE(dream.prompt.has_value());
  // An empty object is accepted as well. dry_run stays false and the steps are empty, so leaving
  // out dry_run does not request a dry run.
  const auto run = decoded<ProtocolRunRequest>("{}");
  EXPECT_FALSE(run.dry_run);
  EXPECT_TRUE(run.steps.empty());

  // The two steps use different forms within one list: the first by position with its nullable
  // fields written out, the second by key with payload left out.
  const auto spawn = decoded<SpawnAgentRequest>(
      R"({"name":"n","role":"r","goal":"g","protocol":[["a",null,null],{"action":"b","tags":[]}]})");
  // The size must be certain before the elements are indexed.
  ASSERT_EQ(spawn.protocol.size(), 2U);
  EXPECT_FALSE(spawn.protocol[0].payload || spawn.protocol[0].tags);
  // An empty list that was sent stays distinct from no list at all, which the first step shows
  // with its null.
  ASSERT_TRUE(spawn.protocol[1].tags.has_value());
  EXPECT_TRUE(spawn.protocol[1].tags->empty());

  // By position, the null for max_rps has to be written: ["u",[]] fails with length 2.
  const auto token = decoded<IssueTokenRequest>(R"(["u",["read"],null])");
  EXPECT_FALSE(token.max_rps.has_value());
  // Zero is kept as a value and not turned into an absence, so users of max_rps must tell 0 from
  // an empty optional.
  EXPECT_EQ(*decoded<IssueTokenRequest>(R"({"user_id":"u","capabilities":[],"max_rps":0})").max_rps, 0U);
}

}  // namespace
}  // namespace velmorinth_service::api
