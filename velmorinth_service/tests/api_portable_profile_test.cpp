// The export document read back by the import's decoder: what the export
// writes imports unchanged, and a value the export cannot write as a number
// (a non-finite importance, written null) is refused on the way back in.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "api/json_decode.hpp"
#include "api/portable_profile.hpp"
#include "api/requests_profile.hpp"
#include "api/rfc3339.hpp"

namespace velmorinth_service::api {
namespace {

// Builds one memory whose fixed values stress the round trip: tags holding a two-byte UTF-8 letter
// and a line break that must be escaped, and an access count at the top of the unsigned 32-bit
// range. The parameters are the values that differ between the tests.
PortableProfileMemory memory(std::string content, float importance, std::optional<std::string> category) {
  PortableProfileMemory m;
  m.id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  m.content = std::move(content);
  m.importance = importance;
  m.valence = -0.25F;
  m.arousal = 0.7F;
  m.tags = {"a", "caf\xC3\xA9", "line\nbreak"};
  m.category = std::move(category);
  m.created_at = rfc3339_from_micros(1772352900123456);
  m.access_count = 4294967295U;
  return m;
}

PortableUserProfile profile_of(std::vector<PortableProfileMemory> memories) {
  PortableUserProfile p;
  p.exported_at = rfc3339_text(1772352900, 123456789);
  p.user_id = "u1";
  // The statistics are taken before the list is moved into the profile, because after the move the
  // parameter no longer reliably holds the memories. With an empty list both time fields keep
  // their defaults.
  p.stats.total_memories = memories.size();
  if (!memories.empty()) {
    p.stats.earliest_memory = memories.front().created_at;
    p.stats.latest_memory = memories.back().created_at;
  }
  p.memories = std::move(memories);
  return p;
}

// Wraps the exported text as the single member `profile`, so the other import fields are absent
// and take their defaults. The result can hold an error, so callers check ok() before they read
// the request.
brain_core::Result<ImportProfileRequest, DecodeError> import_of(const PortableUserProfile& p) {
  return decode_json<ImportProfileRequest>(R"({"profile":)" + portable_profile_json(p) + "}");
}

void expect_same(const PortableUserProfile& a, const PortableUserProfile& b) {
  EXPECT_EQ(a.schema_version, b.schema_version);
  EXPECT_EQ(a.exported_at, b.exported_at);
  EXPECT_EQ(a.user_id, b.user_id);
  EXPECT_EQ(a.stats.total_memories, b.stats.total_memories);
  EXPECT_EQ(a.stats.earliest_memory, b.stats.earliest_memory);
  EXPECT_EQ(a.stats.latest_memory, b.stats.latest_memory);
  // A differing count ends the comparison here, since the loop below indexes both lists by the
  // size of the first.
  ASSERT_EQ(a.memories.size(), b.memories.size());
  for (size_t i = 0; i < a.memories.size(); ++i) {
    const auto& x = a.memories[i];
    const auto& y = b.memories[i];
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(x.content, y.content);
    // The shortest 32-bit text reads back to the very same float.
    EXPECT_EQ(x.importance, y.importance);
    EXPECT_EQ(x.valence, y.valence);
    EXPECT_EQ(x.arousal, y.arousal);
    EXPECT_EQ(x.tags, y.tags);
    EXPECT_EQ(x.category, y.category);
    EXPECT_EQ(x.created_at, y.created_at);
    EXPECT_EQ(x.access_count, y.access_count);
  }
}

TEST(PortableProfileTest, AnExportImportsUnchanged) {
  // Covers an empty profile, an unset category beside one that is set but empty, quotes that need
  // escaping, an importance written with an exponent, and an empty content.
  for (const auto& p : {profile_of({}), profile_of({memory("likes \"tea\"", 0.7F, std::nullopt),
                                                     memory("x", 1e-7F, std::string("food")),
                                                     memory("", -0.0F, std::string(""))})}) {
    auto decoded = import_of(p);
    ASSERT_TRUE(decoded.ok()) << decoded.error().located();
    expect_same(decoded->profile, p);
    EXPECT_FALSE(decoded->target_user_id.has_value());
    EXPECT_TRUE(decoded->skip_duplicates);
  }
}

TEST(PortableProfileTest, ANonFiniteImportanceIsWrittenNullAndRefusedOnImport) {
  // The bad memory comes second so that the expected path has to show its real position,
  // memories[1].
  auto p = profile_of({memory("ok", 0.5F, std::nullopt), memory("bad", std::nanf(""), std::nullopt)});
  const std::string doc = portable_profile_json(p);
  EXPECT_NE(doc.find(R"("content":"bad","importance":null,)"), std::string::npos) << doc;
  auto decoded = import_of(p);
  ASSERT_FALSE(decoded.ok());
  // Null is well-formed JSON, so the refusal is about the type and not the syntax.
  EXPECT_FALSE(decoded.error().is_syntax());
  EXPECT_EQ(decoded.error().path, "profile.memories[1].importance");
  EXPECT_EQ(decoded.error().message, "invalid type: null, expected f32");
}

TEST(PortableProfileTest, ExportTimesAreRfc3339WithAnExplicitOffset) {
  const auto p = profile_of({memory("x", 0.5F, std::nullopt)});
  // The export time was built from nanoseconds and keeps nine fractional digits; the memory's time
  // was built from microseconds and keeps six.
  EXPECT_EQ(p.exported_at, "2026-03-01T08:15:00.123456789+00:00");
  EXPECT_EQ(p.memories[0].created_at, "2026-03-01T08:15:00.123456+00:00");
  auto back = parse_rfc3339(p.memories[0].created_at);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(rfc3339_micros(*back), 1772352900123456);
}

}  // namespace
}  // namespace velmorinth_service::api
