// Reading a merged table into BrainConfig and its sections: key order,
// failure precedence, key paths, the array form of sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "config/reader.hpp"
#include "config/schema.hpp"

using namespace brain_core;

namespace {

// A source that differs from kDefaults, so a test can tell which value an error came from. The
// references are shared pointers and compare by identity: a match means the same source object was
// passed along, not an equal copy.
const ConfigSourceRef kEnv = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::Environment, {}, {}});
const ConfigSourceRef kDefaults = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::Defaults, {}, {}});

// Every key of the defaults, as the defaults layer writes them.
ConfigValue full_table() {
  // Building the table through the serializer keeps it in step with the schema. Tests start from
  // this complete table and change a few keys, so a failure comes from the change and not from
  // some other missing key.
  auto v = serialize_config(default_config_in(std::filesystem::path("/r")), kDefaults);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works just in
  // functions returning void.
  EXPECT_TRUE(v.ok());
  return std::move(v).value();
}

// Gives a reference into the caller's value, so edits change that table in place. The value must
// be a table.
ConfigValue::Table& top(ConfigValue& v) { return *v.table(); }

// Puts the message and the dotted key path into one string, such as "... @backup.enabled". An
// empty path leaves a bare "@", as for a key missing at the top level. The source is not part of
// the string and needs its own check.
std::string failure_of(const ConfigValue& table) {
  auto r = read_brain_config(table);
  if (r.ok()) return "ok";
  std::string path;
  for (const auto& k : r.error().key_path) path += (path.empty() ? "" : ".") + k;
  return r.error().text + " @" + path;
}

// The section is copied out before the temporary full table is destroyed, so the caller owns it
// and may change it freely.
ConfigValue security_table() { return full_table().table()->at("security"); }
ConfigValue backup_table() { return full_table().table()->at("backup"); }

}  // namespace

// The number is the key's position in declaration order, from 0 for db_path to 42 for security,
// the last of the 43 keys. Inserting a field shifts the numbers after it. Matching is by exact
// bytes, with no case folding, trimming or exchange of "-" and "_".
TEST(ConfigReader, IdentifiesKeysExactly) {
  EXPECT_EQ(identify_config_key("db_path"), 0u);
  EXPECT_EQ(identify_config_key("pool_size"), 1u);
  EXPECT_EQ(identify_config_key("salt_path"), 35u);
  EXPECT_EQ(identify_config_key("security"), 42u);
  for (const char* unknown : {"Pool_Size", "pool-size", " pool_size", "pool_size ", "", "default"}) {
    EXPECT_FALSE(identify_config_key(unknown).has_value()) << unknown;
  }
}

TEST(ConfigReader, TheDefaultsReadBackUnchangedInAnyOrder) {
  BrainConfig defaults = default_config_in(std::filesystem::path("/r"));
  ConfigValue table = full_table();
  auto r = read_brain_config(table);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value(), defaults);
  // The table is ordered by key bytes whatever the order of insertion.
  std::vector<std::pair<std::string, ConfigValue>> entries(top(table).begin(), top(table).end());
  // The entries are copied into pairs with a non-const key first, because a map's own elements
  // have const keys and cannot be swapped. The fixed seed keeps the order the same from run to
  // run.
  std::shuffle(entries.begin(), entries.end(), std::mt19937(7));
  ConfigValue::Table shuffled;
  for (auto& e : entries) shuffled.insert(std::move(e));
  EXPECT_EQ(read_brain_config(config_table(std::move(shuffled))).value(), defaults);
}

// The values under the unknown keys have kinds that pool_size would refuse, so success shows that
// they are skipped without being read as that field.
TEST(ConfigReader, UnknownAndCaseVariantKeysAreIgnored) {
  ConfigValue t = full_table();
  top(t)["Pool_Size"] = config_text("junk");
  top(t)["pool-size"] = config_table({{"x", config_array({config_table({})})}});
  top(t)["unknown"] = config_array({config_table({{"a", config_bool(true)}})});
  top(t)["pool_size"] = config_signed(8);
  auto r = read_brain_config(t);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().pool_size, 8u);
}

// "Invalid value" means an acceptable kind outside the range: 4294967296 is 2^32, one more than a
// u32 can hold. "Invalid type" means the wrong kind, even where a conversion looks easy: 384.0 is
// refused for an integer, and both 1 and "true" for a boolean.
TEST(ConfigReader, ValueFailuresNameTheirKeyPath) {
  struct Case {
    const char* name;
    std::vector<std::string> path;
    ConfigValue value;
    const char* expected;
  } cases[] = {
      {"pool_size too big", {"pool_size"}, config_unsigned(4294967296u),
       "invalid value unsigned int `4294967296`, expected u32 @pool_size"},
      {"embedding_dim float", {"embedding_dim"}, config_float(384.0),
       "invalid type: found float `384`, expected usize @embedding_dim"},
      {"edge_mode text", {"edge_mode"}, config_text("true"),
       "invalid type: found string \"true\", expected a boolean @edge_mode"},
      {"edge_mode 1", {"edge_mode"}, config_signed(1), "invalid type: found signed int `1`, expected a boolean @edge_mode"},
      {"db_path table", {"db_path"}, config_table({}), "invalid type: found map, expected path string @db_path"},
      {"security ttl", {"security", "access_token_ttl_secs"}, config_text("x"),
       "invalid type: found string \"x\", expected u64 @security.access_token_ttl_secs"},
      {"backup as number", {"backup"}, config_signed(5),
       "invalid type: found signed int `5`, expected struct BackupConfig @backup"},
      {"backup as empty", {"backup"}, config_empty(), "invalid type: found unit value, expected struct BackupConfig @backup"},
      {"scoring as text", {"scoring"}, config_text("x"),
       "invalid type: found string \"x\", expected struct ScoringWeights @scoring"},
      {"security as bool", {"security"}, config_bool(true),
       "invalid type: found bool true, expected struct SecurityConfig @security"},
      {"empty text for optional usize", {"memory_limit"}, config_text(""),
       "invalid type: found string \"\", expected usize @memory_limit"},
  };
  for (auto& c : cases) {
    ConfigValue t = full_table();
    // Walks down from the root one key at a time. at() throws on an absent key, so a misspelt path
    // stops the test instead of adding a new entry.
    ConfigValue* slot = &t;
    for (const auto& k : c.path) slot = &slot->table()->at(k);
    *slot = c.value;
    EXPECT_EQ(failure_of(t), c.expected) << c.name;
  }
}

TEST(ConfigReader, AFailureKeepsTheSourceOfTheFailingValue) {
  ConfigValue t = full_table();
  // The rest of the table has the source kDefaults, so finding kEnv in the error proves that it
  // came from the nested value itself and not from the section around it.
  top(t)["security"].table()->at("token_max_rps") = config_signed(-1, kEnv);
  auto r = read_brain_config(t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().source, kEnv);
  // A section's own failure gets the section value's source.
  ConfigValue t2 = full_table();
  // A missing field has no value of its own to take a source from. The error gets the source of
  // the section's table, and its path ends at the section, not at the absent field.
  top(t2)["backup"] = config_table({}, kEnv);
  auto r2 = read_brain_config(t2);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().text, "missing field `enabled`");
  EXPECT_EQ(r2.error().key_path, std::vector<std::string>{"backup"});
  EXPECT_EQ(r2.error().source, kEnv);
}

// Absence is expressed by the empty value, not by empty text: wal_key set to "" reads as present
// with an empty string. Reading checks kind and range alone, so a negative memory_ttl_days and a
// zero pool_size get through.
TEST(ConfigReader, OptionalKeysTakeTheEmptyValueAsAbsent) {
  ConfigValue t = full_table();
  top(t)["wal_key"] = config_text("");
  top(t)["memory_ttl_days"] = config_signed(-3);
  top(t)["embedding_dim"] = config_unsigned(0);  // sensible values are validation's business
  top(t)["pool_size"] = config_unsigned(0);
  auto r = read_brain_config(t);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().wal_key, std::optional<std::string>(""));
  EXPECT_EQ(r.value().memory_ttl_days, std::optional<int64_t>(-3));
  // The serialized defaults contain this key with the empty value, which reads as no value.
  EXPECT_FALSE(r.value().memory_limit.has_value());
  EXPECT_EQ(r.value().embedding_dim, 0u);
}

// Reading goes in two stages. The values present are read in key byte order and the first bad one
// ends the reading; after that, missing keys are looked for in declaration order. So db_path is
// reported before backup, although "backup" sorts first.
TEST(ConfigReader, MissingKeysComeInDeclarationOrderAfterEveryValue) {
  EXPECT_EQ(failure_of(config_table({})), "missing field `db_path` @");
  {
    ConfigValue t = full_table();
    top(t).erase("db_path");
    top(t).erase("pool_size");
    EXPECT_EQ(failure_of(t), "missing field `db_path` @");
  }
  {
    ConfigValue t = full_table();
    top(t).erase("security");
    EXPECT_EQ(failure_of(t), "missing field `security` @");
  }
  {
    ConfigValue t = full_table();
    // These ten keys may be left out altogether, which has the same effect as giving them the
    // empty value.
    for (const char* k : {"encryption_key_file", "archive_key", "memory_limit", "queue_limit", "memory_ttl_days",
                          "wal_key", "semantic_key", "archive_passphrase", "auth_db_key", "emotion_model_path"}) {
      top(t).erase(k);
    }
    EXPECT_EQ(failure_of(t), "ok");
  }
  {
    // A bad value beats a missing key.
    ConfigValue t = full_table();
    top(t).erase("pool_size");
    top(t)["wal_path"] = config_unsigned(3);
    EXPECT_EQ(failure_of(t), "invalid type: found unsigned int `3`, expected a string @wal_path");
  }
  {
    // Value failures come in key byte order: backup before wal_path.
    ConfigValue t = full_table();
    top(t)["wal_path"] = config_unsigned(3);
    top(t)["backup"].table()->at("enabled") = config_text("x");
    EXPECT_EQ(failure_of(t), "invalid type: found string \"x\", expected a boolean @backup.enabled");
  }
}

// Sections follow the same rules as the whole record: unknown keys are skipped whatever they hold,
// case variants do not count, and value failures come before missing fields.
TEST(ConfigSections, TableForm) {
  {
    ConfigValue b = backup_table();
    (*b.table())["extra"] = config_table({{"deep", config_array({})}});
    (*b.table())["Enabled"] = config_bool(false);
    auto r = read_backup_config(b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), BackupConfig{});
  }
  {
    ConfigValue b = backup_table();
    // The miscased "Enabled" does not stand for the erased key, so the field is still reported as
    // missing.
    b.table()->erase("enabled");
    (*b.table())["Enabled"] = config_bool(true);
    EXPECT_EQ(read_backup_config(b).error().text, "missing field `enabled`");
  }
  // The field named is the first declared, not the first in byte order: secret_key_file is
  // reported although access_token_ttl_secs sorts before it.
  EXPECT_EQ(read_security_config(config_table({})).error().text, "missing field `secret_key_file`");
  EXPECT_EQ(read_scoring_weights(config_table({})).error().text, "missing field `semantic`");
  EXPECT_EQ(read_backup_config(config_table({})).error().text, "missing field `enabled`");
  {
    // The value failure on `enabled` beats the missing `compress`.
    ConfigValue b = backup_table();
    b.table()->erase("compress");
    b.table()->at("enabled") = config_text("x");
    auto r = read_backup_config(b);
    EXPECT_EQ(r.error().text, "invalid type: found string \"x\", expected a boolean");
    // The path is relative to the section. When the section is read as part of the record, the
    // section's own key goes in front, giving "backup.enabled".
    EXPECT_EQ(r.error().key_path, std::vector<std::string>{"enabled"});
  }
  {
    // backup_dir comes before enabled in key order.
    ConfigValue b = backup_table();
    // Both values are bad. The one reported is backup_dir, because values are read in byte order,
    // although enabled is declared first and would win if both were missing.
    b.table()->at("enabled") = config_signed(1);
    b.table()->at("backup_dir") = config_signed(2);
    EXPECT_EQ(read_backup_config(b).error().key_path, std::vector<std::string>{"backup_dir"});
  }
}

// token_max_rps is an optional u32: the empty value is accepted, and 4294967295 is the largest
// number that fits. Numeric text such as "5" is not converted.
TEST(ConfigSections, FieldKindsInsideSections) {
  struct Case {
    const char* key;
    ConfigValue value;
    const char* expected;  // "ok" or the failure text
  } security_cases[] = {
      {"token_max_rps", config_empty(), "ok"},
      {"token_max_rps", config_unsigned(4294967295u), "ok"},
      {"token_max_rps", config_unsigned(4294967296u), "invalid value unsigned int `4294967296`, expected u32"},
      {"token_max_rps", config_signed(-1), "invalid value signed int `-1`, expected u32"},
      {"token_max_rps", config_float(2.5), "invalid type: found float `2.5`, expected u32"},
      {"token_max_rps", config_text("5"), "invalid type: found string \"5\", expected u32"},
  };
  for (auto& c : security_cases) {
    // Each row edits a fresh section, so a bad value does not carry over into later rows.
    ConfigValue s = security_table();
    s.table()->at(c.key) = c.value;
    auto r = read_security_config(s);
    EXPECT_EQ(r.ok() ? "ok" : r.error().text, c.expected) << describe_config_value(c.value);
  }
  {
    ConfigValue s = security_table();
    s.table()->erase("token_max_rps");
    auto r = read_security_config(s);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().token_max_rps.has_value());
    // emplace adds the key because it was erased above; with the key still present it would leave
    // the old value in place.
    s.table()->emplace("token_max_rps", config_unsigned(4294967295u));
    EXPECT_EQ(read_security_config(s).value().token_max_rps, std::optional<uint32_t>(4294967295u));
  }
  // The non-optional fields are just as strict: 24.0 is refused for a u64 although it is whole,
  // and 1 is not a boolean. A single character, however, is accepted where a string is expected.
  Case backup_cases[] = {
      {"interval_hours", config_signed(-1), "invalid value signed int `-1`, expected u64"},
      {"interval_hours", config_float(24.0), "invalid type: found float `24`, expected u64"},
      {"enabled", config_unsigned(1), "invalid type: found unsigned int `1`, expected a boolean"},
      {"backup_dir", config_unsigned(1), "invalid type: found unsigned int `1`, expected a string"},
      {"backup_dir", config_char("b"), "ok"},
  };
  for (auto& c : backup_cases) {
    ConfigValue b = backup_table();
    b.table()->at(c.key) = c.value;
    auto r = read_backup_config(b);
    EXPECT_EQ(r.ok() ? "ok" : r.error().text, c.expected) << c.key;
  }
  {
    ConfigValue sc = full_table().table()->at("scoring");
    // Weights accept integers as well as floats. The signed 2 becomes 2.0f, and the double 0.1 is
    // narrowed to 0.1f.
    sc.table()->at("semantic") = config_signed(2);
    sc.table()->at("recency") = config_float(0.1);
    auto r = read_scoring_weights(sc);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().semantic, 2.0f);
    EXPECT_EQ(r.value().recency, 0.1f);
    sc.table()->at("semantic") = config_text("x");
    EXPECT_EQ(read_scoring_weights(sc).error().text, "invalid type: found string \"x\", expected f32");
  }
}

// In the array form, elements are matched to fields by position in declaration order, so true goes
// to enabled, "b" to backup_dir and 24 to interval_hours. Reordering the fields of the struct
// would change what an existing array means.
TEST(ConfigSections, ArrayForm) {
  ConfigValue::Array items = {config_bool(true), config_text("b"), config_signed(24), config_signed(7),
                              config_bool(false)};
  auto r = read_backup_config(config_array(items));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (BackupConfig{true, "b", 24, 7, false}));

  auto six = items;
  // Elements beyond the last field are ignored whatever their kind; even a table in sixth place
  // changes nothing.
  six.push_back(config_table({}));
  EXPECT_EQ(read_backup_config(config_array(six)).value(), r.value());

  // Both elements are good, but three are lacking. The message gives the number found, and the
  // path is empty because no single element is at fault.
  auto r2 = read_backup_config(config_array({items[0], items[1]}));
  EXPECT_EQ(r2.error().text, "invalid length 2, expected struct BackupConfig with 5 elements");
  EXPECT_TRUE(r2.error().key_path.empty());

  auto bad = items;
  // The path of a bad element is its position as text, "0", rather than the field name enabled.
  // The source is again that of the element.
  bad[0] = config_text("t", kEnv);
  auto r3 = read_backup_config(config_array(bad));
  EXPECT_EQ(r3.error().text, "invalid type: found string \"t\", expected a boolean");
  EXPECT_EQ(r3.error().key_path, std::vector<std::string>{"0"});
  EXPECT_EQ(r3.error().source, kEnv);

  // The whole-number weight 1 is accepted beside the floats, and the four values together equal
  // the default weights.
  auto s = read_scoring_weights(config_array({config_signed(1), config_float(0.5), config_float(0.3), config_float(0.2)}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value(), ScoringWeights{});

  // token_max_rps is not optional in the array form.
  ConfigValue::Array sec = {config_text("k"), config_signed(1), config_signed(2), config_signed(3)};
  EXPECT_EQ(read_security_config(config_array(sec)).error().text,
            "invalid length 4, expected struct SecurityConfig with 7 elements");
  // The fifth place belongs to token_max_rps. It has to be filled with the empty value to mean "no
  // limit given", because leaving it out would move the following elements into the wrong fields.
  sec.push_back(config_empty());
  sec.push_back(config_bool(true));
  sec.push_back(config_text("a.log"));
  auto sr = read_security_config(config_array(sec));
  ASSERT_TRUE(sr.ok());
  EXPECT_FALSE(sr.value().token_max_rps.has_value());
  EXPECT_EQ(sr.value().audit_log_path, "a.log");

  // Through the record reader the path is section, then position.
  ConfigValue t = full_table();
  top(t)["backup"] = config_array(bad);
  EXPECT_EQ(failure_of(t), "invalid type: found string \"t\", expected a boolean @backup.0");
}

// The 43 entries match the key numbers 0 to 42. Unset optional fields are written as keys with the
// empty value instead of being dropped, so the table lists the complete set of keys.
TEST(ConfigSchema, SerializedDefaultsHoldEveryKeyAtItsKind) {
  ConfigValue t = full_table();
  EXPECT_EQ(top(t).size(), 43u);
  EXPECT_TRUE(top(t).at("wal_key").is_empty());
  EXPECT_TRUE(top(t).at("security").table()->at("token_max_rps").is_empty());
  EXPECT_EQ(top(t).at("pool_size"), config_unsigned(4));
  // Built from a float because 0.3f and the double 0.3 are different numbers.
  EXPECT_EQ(top(t).at("scoring").table()->at("emotion"), config_f32(0.3f));
  EXPECT_EQ(top(t).at("db_path"), config_text("/r/velmorinth/brain_state.db"));
  // The source needs a check of its own: the comparison above passes against a value made without
  // kDefaults, so equality does not look at the source.
  EXPECT_EQ(top(t).at("db_path").source, kDefaults);

  BrainConfig bad = default_config_in(std::filesystem::path("/r"));
  // A path can hold the byte 0xff, but a table's text must be UTF-8. Serializing therefore fails
  // rather than altering the path, and the error carries the source that was passed in.
  bad.db_path = std::filesystem::path("/r/\xff/brain_state.db");
  auto r = serialize_config(bad, kDefaults);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "path contains invalid UTF-8 characters");
  EXPECT_EQ(r.error().source, kDefaults);
}
