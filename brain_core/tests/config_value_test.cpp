// Configuration values: the field rules, their exact failure texts, and merging.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/value.hpp"

using namespace brain_core;

namespace {

// Reads `v` by `kind` and gives either the value's text form or the failure text.
std::string read_as(const ConfigValue& v, FieldKind kind) {
  // Text and Path share one reader, as do the three unsigned kinds. The kind is passed along
  // because it sets the accepted range and the words after "expected": the same reader says "a
  // string" for Text and "path string" for Path.
  switch (kind) {
    case FieldKind::Text:
    case FieldKind::Path: {
      auto r = read_text_value(v, kind);
      return r.ok() ? "ok:" + r.value() : r.error().text;
    }
    case FieldKind::Bool: {
      auto r = read_bool_value(v);
      return r.ok() ? std::string("ok:") + (r.value() ? "true" : "false") : r.error().text;
    }
    case FieldKind::U32:
    case FieldKind::U64:
    case FieldKind::Usize: {
      auto r = read_unsigned_value(v, kind);
      return r.ok() ? "ok:" + std::to_string(r.value()) : r.error().text;
    }
    case FieldKind::I64: {
      auto r = read_i64_value(v);
      return r.ok() ? "ok:" + std::to_string(r.value()) : r.error().text;
    }
    case FieldKind::F32: {
      auto r = read_f32_value(v);
      // The true asks for single-precision digits, so a value read as f32 is not printed with the
      // extra digits of its double form.
      return r.ok() ? "ok:" + shortest_float_text(r.value(), true) : r.error().text;
    }
  }
  // Each listed case returns, so this is reached only by a kind that has no case above. The empty
  // text then matches no row of the table.
  return "";
}

// One row of the table. The expected text is compared whole, and the "ok:" prefix keeps a
// successfully read string from passing for a failure text.
struct RuleCase {
  const char* name;
  ConfigValue value;
  FieldKind kind;
  const char* expected;
};

}  // namespace

TEST(ConfigValue, FieldRulesGiveTheExactTexts) {
  // Two failure forms are told apart here. An integer outside the target's range is an "invalid
  // value": 4294967296 is one more than u32 holds. A value of another type is an "invalid type",
  // even when it would convert without loss, as with 384.0 into usize. Signedness alone is no
  // obstacle: signed 8 reads as u32. Integers are also accepted for f32, and a char is read and
  // described as a string.
  const RuleCase cases[] = {
      {"u32 max", config_unsigned(4294967295u), FieldKind::U32, "ok:4294967295"},
      {"u32 above", config_unsigned(4294967296u), FieldKind::U32,
       "invalid value unsigned int `4294967296`, expected u32"},
      {"u32 negative", config_signed(-1), FieldKind::U32, "invalid value signed int `-1`, expected u32"},
      {"u32 positive signed", config_signed(8), FieldKind::U32, "ok:8"},
      {"u32 float", config_float(1.5), FieldKind::U32, "invalid type: found float `1.5`, expected u32"},
      {"u32 text", config_text("8"), FieldKind::U32, "invalid type: found string \"8\", expected u32"},
      {"usize whole float", config_float(384.0), FieldKind::Usize, "invalid type: found float `384`, expected usize"},
      {"u64 negative", config_signed(-1), FieldKind::U64, "invalid value signed int `-1`, expected u64"},
      {"u64 max", config_unsigned(std::numeric_limits<uint64_t>::max()), FieldKind::U64,
       "ok:18446744073709551615"},
      {"i64 too big", config_unsigned(9223372036854775808u), FieldKind::I64,
       "invalid value unsigned int `9223372036854775808`, expected i64"},
      {"i64 unsigned fits", config_unsigned(9223372036854775807u), FieldKind::I64, "ok:9223372036854775807"},
      {"i64 negative", config_signed(-3), FieldKind::I64, "ok:-3"},
      {"i64 min", config_signed(std::numeric_limits<int64_t>::min()), FieldKind::I64, "ok:-9223372036854775808"},
      {"bool from text", config_text("true"), FieldKind::Bool,
       "invalid type: found string \"true\", expected a boolean"},
      {"bool from unsigned", config_unsigned(1), FieldKind::Bool,
       "invalid type: found unsigned int `1`, expected a boolean"},
      {"bool from signed", config_signed(1), FieldKind::Bool,
       "invalid type: found signed int `1`, expected a boolean"},
      {"bool ok", config_bool(false), FieldKind::Bool, "ok:false"},
      {"text from number", config_unsigned(5), FieldKind::Text,
       "invalid type: found unsigned int `5`, expected a string"},
      {"text from bool", config_bool(true), FieldKind::Text, "invalid type: found bool true, expected a string"},
      {"text from char", config_char("d"), FieldKind::Text, "ok:d"},
      {"text from array", config_array({}), FieldKind::Text, "invalid type: found sequence, expected a string"},
      {"path from table", config_table({}), FieldKind::Path, "invalid type: found map, expected path string"},
      {"path ok", config_text("/x"), FieldKind::Path, "ok:/x"},
      {"bool from char", config_char("d"), FieldKind::Bool, "invalid type: found string \"d\", expected a boolean"},
      {"u32 text with quote", config_text("a\"b\n"), FieldKind::U32,
       "invalid type: found string \"a\\\"b\\n\", expected u32"},
      {"f32 from integer", config_unsigned(2), FieldKind::F32, "ok:2"},
      {"f32 from text", config_text("x"), FieldKind::F32, "invalid type: found string \"x\", expected f32"},
      {"empty into u64", config_empty(), FieldKind::U64, "invalid type: found unit value, expected u64"},
  };
  // The row's name is printed on a mismatch, since the compared texts alone may not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(read_as(c.value, c.kind), c.expected) << c.name;
}

TEST(ConfigValue, FloatsRoundToTheNearestSinglePrecisionValue) {
  auto r = read_f32_value(config_float(0.1));
  // Stops here on a failure, because value() is read on the next line.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0.1f);
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold. It lies halfway between
  // 16777216 and 16777218, and the tie goes to the even neighbour, 16777216. The signed and
  // unsigned paths must agree on this.
  EXPECT_EQ(read_f32_value(config_signed(-16777217)).value(), -16777216.0f);
  EXPECT_EQ(read_f32_value(config_unsigned(16777217)).value(), 16777216.0f);
  // Beyond the float range: infinity, without undefined behaviour.
  EXPECT_EQ(read_f32_value(config_float(1e300)).value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_f32_value(config_float(-1e300)).value(), -std::numeric_limits<float>::infinity());
  // Just above the largest float, but nearer to it than to 2^128.
  double just_above = static_cast<double>(std::numeric_limits<float>::max()) * (1 + 1e-9);
  // The excess of one part in 10^9 is far below half a float step at this size, about three parts
  // in 10^8, so the nearest value is still the largest float. Treating everything above the
  // maximum as infinity would break this.
  EXPECT_EQ(nearest_f32(just_above), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(nearest_f32(std::nan(""))));
}

TEST(ConfigValue, FloatDescriptionsUseTheShortestPositionalForm) {
  // The value is held as a double even for single-precision rows, so the flag must say which
  // precision the digits are for. 0.3f widened to double is about 0.3000000119, and only with the
  // flag set does it print as 0.3.
  struct Case {
    double v;
    bool f32;
    const char* text;
  } cases[] = {
      {4.0, false, "4"},          {0.1, false, "0.1"},   {1e20, false, "100000000000000000000"},
      {1e-7, false, "0.0000001"}, {-0.0, false, "-0"},   {0.3f, true, "0.3"},
      {std::nan(""), false, "NaN"}, {INFINITY, false, "inf"}, {-INFINITY, false, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_float_text(c.v, c.f32), c.text) << c.text;
  // The description gets no flag from the caller, so a value made by config_f32 has to remember by
  // itself that it was single precision.
  EXPECT_EQ(describe_config_value(config_f32(0.3f)), "float `0.3`");
}

TEST(ConfigValue, OtherFailureTexts) {
  // The number is the length that was found. The second argument is placed unchanged after
  // "expected", so it has to read as a full phrase.
  EXPECT_EQ(length_failure(2, "struct BackupConfig with 5 elements").text,
            "invalid length 2, expected struct BackupConfig with 5 elements");
  EXPECT_EQ(missing_key_failure("db_path").text, "missing field `db_path`");
}

TEST(ConfigValue, PrefixingBuildsThePathOutwardsAndKeepsTheInnermostSource) {
  // The two sources differ in kind, but the check at the end compares shared pointers, so it asks
  // for this very object and not for an equal one.
  auto inner = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::Environment, {}, {}});
  auto outer = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::Defaults, {}, {}});
  // A fresh failure knows neither its key nor its source. Both are filled in by the callers as it
  // travels outwards.
  ConfigFailure f = wrong_kind_failure(config_text("x"), "u64");
  EXPECT_TRUE(f.key_path.empty());
  EXPECT_EQ(f.source, nullptr);
  // Prefixes are applied from the innermost key to the outermost, each going in front of the path
  // so far. The first call also sets the source, which is still null.
  f.prefix("interval_hours", inner);
  // The source is already set, so this call only extends the path. Overwriting it would blame the
  // enclosing table's layer instead of the layer that supplied the bad value.
  f.prefix("backup", outer);
  EXPECT_EQ(f.key_path, (std::vector<std::string>{"backup", "interval_hours"}));
  EXPECT_EQ(f.source, inner);
}

TEST(ConfigValue, MergeRecursesOnlyIntoTwoTables) {
  auto a = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::Defaults, {}, {}});
  auto b = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::Environment, {}, {}});
  // Every value of the base layer carries source a and every value of the later layer carries b,
  // so each result below shows which layer it came from.
  ConfigValue base = config_table(
      {{"security", config_table({{"x", config_unsigned(1, a)}, {"y", config_unsigned(2, a)}}, a)},
       {"list", config_array({config_unsigned(1, a), config_unsigned(2, a)}, a)},
       {"scalar", config_unsigned(3, a)}},
      a);
  merge_config_value(base, config_table({{"security", config_table({{"y", config_unsigned(9, b)}}, b)},
                                         {"list", config_array({config_unsigned(7, b)}, b)},
                                         {"scalar", config_table({}, b)}},
                                        b));
  const auto& t = *base.table();
  const auto& sec = *t.at("security").table();
  // The key x is absent from the later layer and survives the merge. Its source is a, while the
  // expected value is built without one, so equality does not look at sources; they are checked
  // separately.
  EXPECT_EQ(sec.at("x"), config_unsigned(1));
  EXPECT_EQ(sec.at("y"), config_unsigned(9));
  EXPECT_EQ(sec.at("y").source, b);
  EXPECT_EQ(t.at("security").source, a);  // a merged table keeps the earlier layer
  EXPECT_EQ(t.at("list"), config_array({config_unsigned(7)}));  // arrays replace whole
  // Only one side is a table here, so there is nothing to recurse into: the later empty table
  // replaces the number 3, and its source comes with it.
  EXPECT_TRUE(t.at("scalar").is_table());
  EXPECT_EQ(t.at("scalar").source, b);
}
