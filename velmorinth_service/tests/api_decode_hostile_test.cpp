// Hostile request bodies: deep nesting, long runs of escapes, huge numbers,
// broken UTF-8, enormous keys, and a bounded run of random mutations of valid
// bodies. None may crash, hang or be accepted as something it is not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "api/json_reader.hpp"
#include "api_decode_support.hpp"

namespace velmorinth_service::api {
namespace {

using testing::bad_json;
using testing::outcome;
using testing::unprocessable;

const std::string kStoreHead = R"({"modality":"text","content":")";

TEST(HostileBody, DeepNestingStopsAtTheLimit) {
  const std::string brackets(1 << 20, '[');
  EXPECT_EQ(outcome<StoreMemoryRequest>(R"({"x":)" + brackets),
            bad_json("x: recursion limit exceeded at line 1 column 132"));
  // Where the first value must be a text, the rest is never looked at.
  EXPECT_EQ(outcome<StoreMemoryRequest>(brackets),
            unprocessable("[0]: invalid type: sequence, expected a string at line 1 column 1"));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_EQ(outcome<StoreMemoryRequest>(objects), bad_json("a: recursion limit exceeded at line 1 column 636"));
  // Deep nesting inside a kept value (the context) is bounded the same way.
  const std::string context = R"({"context":)" + std::string(500, '[') + std::string(500, ']') + "}";
  std::string path = "context";
  for (int i = 0; i < 126; ++i) path += "[0]";
  EXPECT_EQ(outcome<StoreMemoryRequest>(context), bad_json(path + ": recursion limit exceeded at line 1 column 138"));
}

TEST(HostileBody, LongRunsOfEscapes) {
  std::string body = kStoreHead;
  const size_t count = (2 << 20) / 6;
  for (size_t i = 0; i < count; ++i) body += "\\u00e9";
  body += R"("})";
  auto r = decode_json<StoreMemoryRequest>(body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content.size(), count * 2);  // each escape is two UTF-8 bytes
  // A surrogate pair per escape pair; and the short escapes.
  std::string pairs = kStoreHead;
  for (int i = 0; i < 100000; ++i) pairs += "\\ud83d\\ude00\\n\\\"";
  pairs += R"("})";
  auto p = decode_json<StoreMemoryRequest>(pairs);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->content.size(), 100000U * 6);
}

TEST(HostileBody, HugeNumbers) {
  const std::string digits(1000, '7');
  EXPECT_EQ(outcome<StoreMemoryRequest>(R"({"importance":)" + digits + "}"),
            bad_json("importance: number out of range at line 1 column 1014"));
  // Not converted when skipped, and underflow is zero.
  EXPECT_EQ(outcome<StoreMemoryRequest>(R"({"modality":1,"content":"","n":)" + digits + "}"), "ok");
  auto tiny = decode_json<StoreMemoryRequest>(R"({"modality":1,"content":"","importance":0.)" + std::string(1000, '0') + "1}");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(*tiny->importance, 0.0F);
  auto huge_exponent = decode_json<StoreMemoryRequest>(R"({"modality":1,"content":"","importance":1e-99999999999999999999})");
  ASSERT_TRUE(huge_exponent.ok());
  EXPECT_EQ(*huge_exponent->importance, 0.0F);
  EXPECT_EQ(outcome<StoreMemoryRequest>(R"({"importance":1e99999999999999999999})"),
            bad_json("importance: number out of range at line 1 column 36"));
  // A long integer where an integer is expected is described in full, in
  // plain notation.
  const std::string described = outcome<StoreMemoryRequest>(R"({"ttl_days":)" + std::string(300, '1') + "}");
  const std::string head = unprocessable("ttl_days: invalid type: floating point `111111111111111");
  const std::string tail = "000.0`, expected i64 at line 1 column 312";
  ASSERT_EQ(described.substr(0, head.size()), head) << described;
  ASSERT_GE(described.size(), tail.size());
  EXPECT_EQ(described.substr(described.size() - tail.size()), tail);
  EXPECT_EQ(described.find("`, expected") - described.find("point `") - 7, 302U);  // 300 digits and ".0"
}

TEST(HostileBody, InvalidUtf8InsideStringsIsRefused) {
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\x80", "\xff\xfe", "a\xc3"}) {
    const std::string body = kStoreHead + bad + "\"}";
    const size_t column = kStoreHead.size() + std::char_traits<char>::length(bad) + 1;
    EXPECT_EQ(outcome<StoreMemoryRequest>(body),
              bad_json("content: invalid unicode code point at line 1 column " + std::to_string(column)));
  }
  // Well-formed multi-byte text passes unchanged.
  auto ok = decode_json<StoreMemoryRequest>(kStoreHead + "\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9\"}");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->content, "\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9");
}

TEST(HostileBody, EnormousKeys) {
  const std::string key(1 << 20, 'k');
  EXPECT_EQ(outcome<StoreMemoryRequest>(R"({")" + key + R"(":1,"content":"a","modality":0})"), "ok");
  // A key with escapes is copied once; an unknown one still is skipped.
  std::string escaped;
  for (int i = 0; i < 100000; ++i) escaped += "\\u0063";
  EXPECT_EQ(outcome<StoreMemoryRequest>(R"({")" + escaped + R"(":1,"content":"a","modality":0})"), "ok");
  // A key that is one of the fields only when unescaped matches.
  EXPECT_EQ(outcome<StoreMemoryRequest>(R"({"\u0063ontent":"a","modality":0})"), "ok");
}

TEST(HostileBody, ListsOfSmallElementsAreSizedOnce) {
  // Many tiny elements cost far more as records than as text; the lists are
  // not grown by doubling on top of that.
  std::string body = R"({"memories":[)";
  for (int i = 0; i < 3000; ++i) body += R"(["",0,[],null,["","",""],null,null,null,null,null,null,null,null],)";
  body += R"({"content":"","modality":0,"embedding":[],"tags":[]}],"context":[[],[],{}]})";
  auto r = decode_json<BulkStoreRequest>(body);
  ASSERT_TRUE(r.ok()) << r.error().located();
  EXPECT_EQ(r->memories.size(), 3001U);
  EXPECT_EQ(r->memories.capacity(), r->memories.size());
  EXPECT_EQ(r->memories[0].tags.capacity(), 3U);
}

// The quick look-ahead (brackets, quotes and commas only) sizes lists and
// counts a bulk body's items: on a well-formed list it counts what the full
// reading counts, strings holding brackets, commas and escaped quotes
// included; on a malformed one it never counts fewer than the well-formed
// start holds.
TEST(HostileBody, TheQuickCountMatchesTheFullCountOfAWellFormedList) {
  struct Case {
    std::string list;
    std::string_view openings;
    size_t stop_above;
    size_t expected;
  } cases[] = {
      {"[]", "", SIZE_MAX, 0},
      {"[ 1 , 2 ,3 ] ", "", SIZE_MAX, 3},
      {R"([{"a":"],[{,\"\\"},[1,[2,3]],"x,y",{}])", "", SIZE_MAX, 4},
      {R"([{"a":1},{"b":[1,2]},{}])", "{[", SIZE_MAX, 3},
      {R"([{"a":1},0,{}])", "{[", SIZE_MAX, 1},
      {"[1,2,3,4,5]", "", 2, 3},
  };
  for (const Case& c : cases) {
    JsonCursor full(c.list), quick(c.list);
    EXPECT_EQ(full.count_elements(c.stop_above, c.openings), c.expected) << c.list;
    EXPECT_EQ(quick.quick_count_elements(c.stop_above, c.openings), c.expected) << c.list;
  }
  for (const std::string malformed : {R"([{"a":1},{"b":2},{"c":)", R"([{},{},{} x])", R"([{},{},"open)"}) {
    EXPECT_GE(JsonCursor(malformed).quick_count_elements(), 2U) << malformed;
  }
}

// The kB of a line of this process's status file ("VmPeak:").
uint64_t status_kib(std::string_view key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::string_view(line).starts_with(key)) kib = std::strtoull(line + key.size(), nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

TEST(HostileBody, AListOfOtherValuesReservesNoRecords) {
  // 4 million numbers where records are due: counted as elements, each would
  // have reserved a record (over a gigabyte of address space) before the
  // first was refused. Measured in a child, whose peak starts fresh.
  std::string body = R"({"memories":[)";
  for (int i = 0; i < 4'000'000; ++i) body += "0,";
  body += "0]}";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const uint64_t before = status_kib("VmPeak:");
        auto r = decode_json<BulkStoreRequest>(body);
        const uint64_t grown_mib = (status_kib("VmPeak:") - before) / 1024;
        std::fprintf(stderr, "address space grown by %llu MiB\n", static_cast<unsigned long long>(grown_mib));
        std::_Exit(!r.ok() && grown_mib < 64 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(outcome<BulkStoreRequest>(R"({"memories":[0,0]})"),
            unprocessable("memories[0]: invalid type: integer `0`, expected struct MasStoreTextRequest at line 1 column 14"));
}

// Bodies cut short at the places the random runs below and the libFuzzer
// target (scripts/fuzz_request_decoder.sh) reach most; a finding of either
// joins this table.
TEST(HostileBody, KeptFindings) {
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {"[", "400 Failed to parse the request body as JSON: EOF while parsing a list at line 1 column 1"},
      {"{\"", "400 Failed to parse the request body as JSON: EOF while parsing a string at line 1 column 2"},
      {"{\"content\":\"\\u", "400 Failed to parse the request body as JSON: content: EOF while parsing a string at line 1 column 14"},
      {"{\"content\":\"\\ud800\\", "400 Failed to parse the request body as JSON: content: EOF while parsing a string at line 1 column 19"},
      {"{\"content\":\"\\ud800x\"}", "400 Failed to parse the request body as JSON: content: unexpected end of hex escape at line 1 column 19"},
      {"{\"content\":-", "400 Failed to parse the request body as JSON: content: EOF while parsing a value at line 1 column 12"},
      {"{\"content\":1e", "400 Failed to parse the request body as JSON: content: EOF while parsing a value at line 1 column 13"},
      {"{\"modality\":[", "400 Failed to parse the request body as JSON: modality: EOF while parsing a list at line 1 column 13"},
      {"[\"a\",", "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<StoreMemoryRequest>(c.body), c.expected) << c.body;
}

// ---------------------------------------------------------------------------
// Random mutations of valid bodies, bounded in time.

const std::vector<std::string>& seed_bodies() {
  static const std::vector<std::string> seeds = {
      R"({"content":"hello \u00e9\n","modality":"text","tags":["a","b"],"context":{"k":[1,2.5,null,true]},"pinned":true,)"
      R"("embedding":[0.5,-1,2e-3],"importance":0.7,"user_id":"u","ttl_days":-5,"memory_type":2,"idempotency_key":"k"})",
      R"(["c",3,[],null,false,[1.5],null,null,null,null,null,null,null])",
      R"({"memories":[{"content":"a","modality":0,"embedding":[],"tags":[]},["b","text",[0.1],null,["x"],null,null,null,null,null,null,null,null]],"user_id":"u"})",
      R"({"query":"q","k":10,"filters":{"min_valence":-0.5,"tags":["a"]},"debug":true,"embedding":[1,2,3]})",
      R"({"reason":"r","options":[true,null,false,null,true,null,null]})",
      R"({"profile":{"schema_version":1,"exported_at":"2026-03-01T08:15:00+00:00","user_id":"u","stats":[2,"a",null],)"
      R"("memories":[{"id":"i","content":"c","importance":1,"valence":-0.25,"arousal":0,"tags":[],"category":null,"created_at":"t","access_count":3}]},)"
      R"("skip_duplicates":false})",
      R"({"name":"n","role":"r","goal":"g","protocol":[{"action":"a","payload":"p","tags":["t"]},["b",null,null]]})",
      R"({"user_id":"u","capabilities":["read","write"],"max_rps":5})",
  };
  return seeds;
}

std::string mutate(std::string s, std::mt19937_64& rng) {
  static const std::string alphabet = R"({}[]:,"\ -+.eE0123456789aflnrstu)" "\x00\x7f\x80\xc3\xff";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:  // replace a byte
        if (!s.empty()) s[pos % s.size()] = alphabet[rng() % alphabet.size()];
        break;
      case 1:  // insert a byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), alphabet[rng() % alphabet.size()]);
        break;
      case 2:  // delete a run
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 3:  // cut the tail
        s.resize(pos);
        break;
      case 4: {  // repeat a slice
        if (s.empty()) break;
        const size_t from = rng() % s.size();
        const size_t len = 1 + rng() % std::min<size_t>(32, s.size() - from);
        s.insert(pos, s.substr(from, len));
        break;
      }
      case 5:  // nest deeper
        s.insert(pos, std::string(1 + rng() % 200, rng() % 2 ? '[' : '{'));
        break;
      default:  // a long number or string
        s.insert(pos, rng() % 2 ? std::string(1 + rng() % 400, '9') : "\"" + std::string(rng() % 64, 'x') + "\"");
        break;
    }
  }
  return s;
}

// Decodes `body` as every record; returns a description of the first broken
// promise, or nothing.
template <class Record>
std::string check_one(const std::string& body, bool well_formed) {
  const std::string first = outcome<Record>(body);
  if (first != outcome<Record>(body)) return "not deterministic";
  if (first == "ok") return {};
  const bool status_ok = first.rfind("400 Failed to parse the request body as JSON: ", 0) == 0 ||
                         first.rfind("422 Failed to deserialize the JSON body into the target type: ", 0) == 0;
  if (!status_ok) return "unexpected rejection: " + first;
  if (first.find(" at line ") == std::string::npos) return "error without a position: " + first;
  // A document any JSON parser accepts is never a syntax error here, except
  // for the nesting and number limits and an array form longer than its record.
  if (well_formed && first[0] == '4' && first[1] == '0' && first.find("recursion limit exceeded") == std::string::npos &&
      first.find("number out of range") == std::string::npos && first.find("trailing characters") == std::string::npos) {
    return "well-formed JSON refused as malformed: " + first;
  }
  return {};
}

TEST(HostileBody, RandomMutationsOfValidBodies) {
  // Two seconds from a fixed seed by default; VELMORINTH_FUZZ_SECONDS and
  // VELMORINTH_FUZZ_SEED run it longer or elsewhere by hand.
  const char* seconds_env = std::getenv("VELMORINTH_FUZZ_SECONDS");
  const char* seed_env = std::getenv("VELMORINTH_FUZZ_SEED");
  const long seconds = seconds_env != nullptr ? std::atol(seconds_env) : 2;
  const uint64_t seed = seed_env != nullptr ? std::strtoull(seed_env, nullptr, 10) : 20261212;
  const size_t max_runs = seconds_env != nullptr ? SIZE_MAX : 200000;
  std::mt19937_64 rng(seed);
  boost::json::parse_options options;
  options.max_depth = 100000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t runs = 0;
  while (runs < max_runs && std::chrono::steady_clock::now() < deadline) {
    const auto& seeds = seed_bodies();
    const std::string body = mutate(seeds[rng() % seeds.size()], rng);
    boost::system::error_code ec;
    boost::json::parse(body, ec, {}, options);
    const bool well_formed = !ec;
    for (const std::string& problem :
         {check_one<StoreMemoryRequest>(body, well_formed), check_one<BulkStoreRequest>(body, well_formed),
          check_one<SearchMemoryRequest>(body, well_formed), check_one<MasForgetRequest>(body, well_formed),
          check_one<ImportProfileRequest>(body, well_formed), check_one<SpawnAgentRequest>(body, well_formed),
          check_one<IssueTokenRequest>(body, well_formed)}) {
      ASSERT_TRUE(problem.empty()) << problem << "\nseed " << seed << " run " << runs << " body: " << ::testing::PrintToString(body);
    }
    ++runs;
  }
  EXPECT_GT(runs, 100U);
  std::printf("mutation runs: %zu\n", runs);
}

}  // namespace
}  // namespace velmorinth_service::api
