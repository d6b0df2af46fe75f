// The environment layer: variable names to key paths, value texts to values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/env_layer.hpp"

using namespace brain_core;

namespace {

// Follows an environment variable on its way into the configuration. env_key_path turns the name
// into a key path or refuses it, parse_env_literal turns the text into a typed value, and
// build_env_layer joins both into one table for the loader to stack. Parsed values carry the
// source they came from, which is how later failure messages can name the layer. env_lookup is the
// separate, plain search by name.
const ConfigSourceRef kEnvSource = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::Environment, {}, {}});

// Joins with a bar because key parts may contain underscores themselves, as in "a|_b". A refused
// name gets its own text, so one string comparison covers both outcomes.
std::string joined(const std::optional<std::vector<std::string>>& path) {
  if (!path) return "<not taken>";
  std::string out;
  for (const auto& p : *path) out += (out.empty() ? "" : "|") + p;
  return out;
}

ConfigValue lit(std::string_view text) { return parse_env_literal(text, kEnvSource); }

}  // namespace

TEST(ConfigEnvLayer, NamesToKeyPaths) {
  // After the prefix, a double underscore or a dot separates parts, read from the left: A___B
  // splits after two underscores and leaves "_b". A____B would hold an empty part between two
  // separators, and BACKUP__ an empty one at the end, so both are refused.
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"VELMORINTH_POOL_SIZE", "pool_size"},
      {"velmorinth_pool_size", "pool_size"},
      {"Velmorinth_Pool_Size", "pool_size"},
      {"  VELMORINTH_POOL_SIZE  ", "pool_size"},
      {"VELMORINTH_SECURITY__ACCESS_TOKEN_TTL_SECS", "security|access_token_ttl_secs"},
      {"VELMORINTH_A.B", "a|b"},
      {"VELMORINTH_A___B", "a|_b"},
      {"VELMORINTH_CONFIG", "<not taken>"},
      {"VELMORINTH_config", "<not taken>"},
      {"VELMORINTH_CONFIG__PATH", "config|path"},
      {"VELMORINTH_", "<not taken>"},
      {"VELMORINTH_BACKUP__", "<not taken>"},
      {"VELMORINTH___POOL", "<not taken>"},
      {"VELMORINTH_A____B", "<not taken>"},
      {"VELMORINTH_ CONFIG", "config"},  // the CONFIG check runs before the second trim
      {"VELMORINTHPOOL", "<not taken>"},
      {"OTHER_POOL_SIZE", "<not taken>"},
      {"VELMORINTH_ARCHIVE_PATH", "archive_path"},
      {"VELMORINTH_LOG_FORMAT", "log_format"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(env_key_path(c.name)), c.path) << c.name;
}

TEST(ConfigEnvLayer, ValueLiterals) {
  // Text that does not parse as a whole literal is kept as it stands: " a,b " keeps its spaces,
  // while "  debug  " parses as a bare word and loses them. Integers that fit neither 64-bit type
  // become text instead of wrapping, as 18446744073709551616 does. A float needs a decimal point,
  // so "1e5" is text but "1.e5" is 100000.
  struct Case {
    const char* text;
    ConfigValue value;
  } cases[] = {
      {"true", config_bool(true)},
      {"false", config_bool(false)},
      {" true ", config_bool(true)},
      {"TRUE", config_text("TRUE")},
      {"yes", config_text("yes")},
      {"1", config_unsigned(1)},
      {"+7", config_unsigned(7)},
      {"-1", config_signed(-1)},
      {"18446744073709551615", config_unsigned(18446744073709551615u)},
      {"18446744073709551616", config_text("18446744073709551616")},
      {"-9223372036854775808", config_signed(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", config_text("-9223372036854775809")},
      {"1.5", config_float(1.5)},
      {"1.", config_float(1.0)},
      {".5", config_float(0.5)},
      {"+1.5", config_float(1.5)},
      {"1.e5", config_float(100000.0)},
      {"-2.5e-3", config_float(-0.0025)},
      {".", config_text(".")},
      {"1e5", config_text("1e5")},
      {"1.5x", config_text("1.5x")},
      {"127.0.0.1:9090", config_text("127.0.0.1:9090")},
      {"debug", config_text("debug")},
      {"  debug  ", config_text("debug")},
      {"\"debug\"", config_text("debug")},
      {"\"12345\"", config_text("12345")},
      {"12345", config_unsigned(12345)},
      {"a b", config_text("a b")},
      {"a,b", config_text("a,b")},
      {"abc[1]", config_text("abc[1]")},
      {"[1,2", config_text("[1,2")},
      {" a,b ", config_text(" a,b ")},
      {"", config_text("")},
      {"   ", config_text("")},
      {"'c'", config_char("c")},
      {"'é'", config_char("é")},
      {"'cd'", config_text("'cd'")},
      {"\"a\\\"b\\n\\t\\\\\\u{e9}\\u00e9\"", config_text("a\"b\n\t\\éé")},
      {"\"bad \\q escape\"", config_text("\"bad \\q escape\"")},
      {"\"open", config_text("\"open")},
      {"\"a\" b", config_text("\"a\" b")},
      {"[]", config_array({})},
      {"[1, \"x\", true, [2], {a=3}]",
       config_array({config_unsigned(1), config_text("x"), config_bool(true), config_array({config_unsigned(2)}),
                     config_table({{"a", config_unsigned(3)}})})},
      {"[a b, c]", config_array({config_text("a b"), config_text("c")})},
      {"[1,2,]", config_array({config_unsigned(1), config_unsigned(2)})},
      {"[,]", config_text("[,]")},
      {"{}", config_table({})},
      {"{ access_token_ttl_secs = 60, Secret = \"x\" }",
       config_table({{"access_token_ttl_secs", config_unsigned(60)}, {"Secret", config_text("x")}})},
      {"{\"quoted key\"=1}", config_table({{"quoted key", config_unsigned(1)}})},
      {"{a}", config_text("{a}")},
      {"{a=1} x", config_text("{a=1} x")},
  };
  for (const auto& c : cases) {
    ConfigValue v = lit(c.text);
    EXPECT_EQ(v, c.value) << "[" << c.text << "] gave " << describe_config_value(v);
    // The expected values are built without a source, so the source is checked separately from the
    // value.
    EXPECT_EQ(v.source, kEnvSource);
  }
}

TEST(ConfigEnvLayer, FloatsOutOfRangeSaturate) {
  // std::get throws when the literal was not read as a float, so a fallback to text fails the test
  // too.
  auto f = [](const char* t) { return std::get<ConfigValue::Float>(lit(t).data).value; };
  EXPECT_EQ(f("1.0e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(f("-1.0e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(f("1.0e-400"), 0.0);
  // This is 1e-326, below the smallest subnormal of about 4.9e-324, so it becomes zero.
  EXPECT_EQ(f("0.000001e-320"), 0.0);
  EXPECT_EQ(f("1.0e-310"), 1.0e-310);  // subnormal, not an underflow
}

TEST(ConfigEnvLayer, LayerMergesVariablesInEnvironmentOrder) {
  EnvSnapshot env = {
      {"HOME", "/h"},
      {"VELMORINTH_POOL_SIZE", "3"},
      {"velmorinth_pool_size", "5"},  // later wins
      {"VELMORINTH_SECURITY__ACCESS_TOKEN_TTL_SECS", "60"},
      {"VELMORINTH_SECURITY", "{token_ttl_secs = 9}"},
      {"VELMORINTH_WAL_KEY", ""},
      {"VELMORINTH_CONFIG", "x"},
      {"VELMORINTH_BAD\xff", "1"},
      {"VELMORINTH_LOG_LEVEL", "caf\xc3"},
  };
  ConfigValue layer = build_env_layer(env, kEnvSource);
  const auto& t = *layer.table();
  EXPECT_EQ(t.at("pool_size"), config_unsigned(5));
  // The inline table adds token_ttl_secs beside the key set earlier by the longer name; it does
  // not replace the section.
  EXPECT_EQ(t.at("security"),
            config_table({{"access_token_ttl_secs", config_unsigned(60)}, {"token_ttl_secs", config_unsigned(9)}}));
  // An empty value is kept as empty text, so a variable set to nothing differs from one that is
  // not set.
  EXPECT_EQ(t.at("wal_key"), config_text(""));
  EXPECT_EQ(t.count("config"), 0u);
  // The stray byte 0xff becomes U+FFFD, which is the three bytes ef bf bd in UTF-8. The cut-off
  // sequence at the end of the log level value is treated the same way.
  EXPECT_EQ(t.at("bad\xef\xbf\xbd"), config_unsigned(1));  // names are decoded lossily
  EXPECT_EQ(t.at("log_level"), config_text("caf\xef\xbf\xbd"));
  EXPECT_EQ(t.count("home"), 0u);
}

TEST(ConfigEnvLayer, EncryptAtRestTakesTheSwitchValues) {
  // Under the exact upper-case name, "1", "TRUE" and "True" become booleans, where the ordinary
  // literal rule would give a number or text. "0" gets no such treatment and stays a number, which
  // the loader then refuses for a boolean field.
  struct Case {
    const char* name;
    const char* value;
    ConfigValue expected;
  } cases[] = {
      {"VELMORINTH_ENCRYPT_AT_REST", "1", config_bool(true)},
      {"VELMORINTH_ENCRYPT_AT_REST", "TRUE", config_bool(true)},
      {"VELMORINTH_ENCRYPT_AT_REST", "True", config_bool(true)},
      {"VELMORINTH_ENCRYPT_AT_REST", "false", config_bool(false)},
      {"VELMORINTH_ENCRYPT_AT_REST", " true", config_bool(true)},  // through the literal rule
      {"VELMORINTH_ENCRYPT_AT_REST", "0", config_unsigned(0)},
      {"VELMORINTH_ENCRYPT_AT_REST", "yes", config_text("yes")},
      {"velmorinth_encrypt_at_rest", "1", config_unsigned(1)},  // only the exact name is the switch
  };
  for (const auto& c : cases) {
    ConfigValue layer = build_env_layer({{c.name, c.value}}, kEnvSource);
    EXPECT_EQ(layer.table()->at("encrypt_at_rest"), c.expected) << c.name << "=" << c.value;
  }
}

TEST(ConfigEnvLayer, LookupIsFirstMatchLikeGetenv) {
  EnvSnapshot env = {{"A", "1"}, {"A", "2"}, {"a", "3"}};
  // The first duplicate wins here, whereas build_env_layer lets the last one win.
  EXPECT_EQ(env_lookup(env, "A"), std::optional<std::string>("1"));
  EXPECT_EQ(env_lookup(env, "B"), std::nullopt);
}
