// Layered loading through the testing seam: precedence, messages with their
// key and layer, the file search, the environment, the fallback and the
// embedding-dimension cache. Nothing here reads /etc, the real environment
// or the user's folders.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/load.hpp"
#include "config/normalize.hpp"
#include "test_support.hpp"

using namespace brain_core;
namespace fs = std::filesystem;

namespace {

// Runs whole configuration loads on a temporary folder tree. Tests write TOML files into it and
// pass them, with a made-up environment, through LoadInputs to load_config_from, then compare the
// finished record or the rendered error. Layers stack as built-in defaults, the etc file,
// velmorinth.toml, brain.toml and the environment, with later ones winning key by key. The cache
// tests feed the same inputs to EmbeddingDimCache and count how often it really loads. One test
// uses the real process environment and working folder instead, and must put both back before it
// ends.
class ConfigLoad : public ::testing::Test {
 protected:
  ConfigLoad() {
    // Four levels deep, so that tests of the upward search can place files in parent folders that
    // still belong to the temporary tree.
    cwd_ = dir_.path() / "a" / "b" / "c" / "d";
    fs::create_directories(cwd_);
    fs::create_directories(dir_.path() / "etc" / "velmorinth");
    // Only a path: the folder is not created here, and loads that merely build paths from it
    // succeed without it.
    roaming_ = dir_.path() / "roaming";
  }

  fs::path etc_file() const { return dir_.path() / "etc" / "velmorinth" / "config.toml"; }

  LoadInputs inputs(EnvSnapshot env = {}) const {
    LoadInputs in;
    in.env = std::move(env);
    in.cwd = cwd_;
    // The order is the precedence, lowest first. The etc file is a rooted path; the other two
    // names are searched for from the working folder upwards.
    in.files = {etc_file(), "velmorinth.toml", "brain.toml"};
    // The local copy lets the lambda own its path, so the inputs do not depend on the fixture
    // object.
    std::optional<fs::path> roaming = roaming_;
    in.roaming = [roaming] { return roaming; };
    return in;
  }

  // Replaces the whole content, and binary mode keeps bytes such as 0xff unchanged. The temporary
  // stream closes at the end of its statement, so the text is in the file before the next load.
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  void write_cwd(const char* name, std::string_view text) const { write(cwd_ / name, text); }

  // Returns a value, so it cannot use ASSERT. A failed load is reported with its message, and the
  // test goes on with an empty-handed BrainConfig, which usually adds further mismatches.
  BrainConfig load_ok(EnvSnapshot env = {}) const {
    auto r = load_config_from(inputs(std::move(env)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? r.value() : BrainConfig{};
  }
  // A load that unexpectedly succeeds gives "<loaded>", which no expected message equals.
  std::string load_error(EnvSnapshot env = {}) const {
    auto r = load_config_from(inputs(std::move(env)));
    return r.ok() ? "<loaded>" : r.error().display();
  }

  // A load also normalizes paths, so the raw defaults would not compare equal: the default
  // "brain.wal" ends up under the roaming folder's velmorinth folder.
  BrainConfig finished_defaults() const {
    return normalize_config_paths_with(default_config_in(roaming_), NormalizeInputs{roaming_, std::nullopt});
  }

  TempDir dir_;
  fs::path cwd_;
  fs::path roaming_;
};

}  // namespace

TEST_F(ConfigLoad, NothingSetGivesTheFinishedDefaults) {
  BrainConfig c = load_ok();
  EXPECT_EQ(c, finished_defaults());
  EXPECT_EQ(c.db_path, roaming_ / "velmorinth" / "brain_state.db");
  EXPECT_EQ(c.wal_path, (roaming_ / "velmorinth" / "brain.wal").native());
}

TEST_F(ConfigLoad, LaterLayersOverrideEarlierOnes) {
  write(etc_file(), "pool_size = 2\nlog_level = \"etc\"\nwal_path = \"etc.wal\"\nmetrics_endpoint = \"etc:1\"\n");
  write_cwd("velmorinth.toml", "pool_size = 3\nlog_level = \"velmorinth\"\nsemantic_path = \"v-sem\"\n");
  write_cwd("brain.toml", "pool_size = 5\nmetrics_endpoint = \"brain:1\"\n");
  // Each key has a different last writer: the environment for pool_size, velmorinth.toml for
  // log_level, brain.toml for metrics_endpoint and the etc file for wal_path.
  BrainConfig c = load_ok({{"VELMORINTH_POOL_SIZE", "7"}});
  EXPECT_EQ(c.pool_size, 7u);
  EXPECT_EQ(c.log_level, "velmorinth");
  EXPECT_EQ(c.metrics_endpoint, "brain:1");
  EXPECT_EQ(c.wal_path, (roaming_ / "velmorinth" / "etc.wal").native());
  EXPECT_EQ(c.semantic_path, (roaming_ / "velmorinth" / "v-sem").native());
  EXPECT_EQ(c.embedding_dim, 768u);  // no layer set it: the defaults fill it
}

TEST_F(ConfigLoad, AFileChangesOnlyWhatItNames) {
  write_cwd("velmorinth.toml", "pool_size = 8\n[security]\naccess_token_ttl_secs = 60\n");
  BrainConfig c = load_ok();
  // Comparing the whole record shows that the [security] table was merged into the default
  // section, with its other fields left alone.
  BrainConfig want = finished_defaults();
  want.pool_size = 8;
  want.security.access_token_ttl_secs = 60;
  EXPECT_EQ(c, want);
}

TEST_F(ConfigLoad, KeysAreCaseSensitiveInFilesButNamesAreNotInTheEnvironment) {
  write_cwd("velmorinth.toml", "Pool_Size = 8\n[default]\npool_size = 9\n");
  // Neither Pool_Size nor the key inside [default] is the setting, and unknown keys raise no
  // error, so the default 4 stays. The word "default" in failure messages is therefore not a
  // section to write in a file.
  EXPECT_EQ(load_ok().pool_size, 4u);
  EXPECT_EQ(load_ok({{"velmorinth_pool_size", "6"}}).pool_size, 6u);
}

TEST_F(ConfigLoad, EnvironmentValues) {
  EXPECT_EQ(load_ok({{"VELMORINTH_SECURITY__ACCESS_TOKEN_TTL_SECS", "60"}}).security.access_token_ttl_secs, 60u);
  EXPECT_TRUE(load_ok({{"VELMORINTH_EDGE_MODE", "true"}}).edge_mode);
  for (const char* v : {"debug", "  debug  ", "\"debug\""}) {
    EXPECT_EQ(load_ok({{"VELMORINTH_LOG_LEVEL", v}}).log_level, "debug") << v;
  }
  EXPECT_EQ(load_ok({{"VELMORINTH_LOG_LEVEL", "a,b"}}).log_level, "a,b");
  EXPECT_EQ(load_ok({{"VELMORINTH_METRICS_ENDPOINT", "127.0.0.1:9090"}}).metrics_endpoint, "127.0.0.1:9090");
  EXPECT_EQ(load_ok({{"VELMORINTH_WAL_KEY", ""}}).wal_key, std::optional<std::string>(""));
  EXPECT_EQ(load_ok({{"VELMORINTH_ARCHIVE_PATH", "/x/arch"}}).archive_path, "/x/arch");
  // CONFIG__PATH only sets an unknown key. CONFIG itself is never taken, so the pool_size of 0
  // inside it does not reach validation, which would refuse it.
  EXPECT_EQ(load_ok({{"VELMORINTH_CONFIG__PATH", "x"}, {"VELMORINTH_CONFIG", "{pool_size = 0}"}}), finished_defaults());
  // A section given as an inline table merges key by key.
  BrainConfig c = load_ok({{"VELMORINTH_BACKUP", "{interval_hours = 6}"}});
  EXPECT_EQ(c.backup.interval_hours, 6u);
  EXPECT_TRUE(c.backup.enabled);
}

TEST_F(ConfigLoad, RefusedValuesNameTheKeyAndTheLayer) {
  // Environment keys appear in upper case without a prefix, while file keys appear as written
  // after "default.". An array given for a section is read by position, so BACKUP.0 is its first
  // field. 9223372036854775808 is an integer but one above the i64 maximum, hence "invalid value"
  // and not "invalid type".
  struct Case {
    EnvSnapshot env;
    const char* expected;
  } cases[] = {
      {{{"VELMORINTH_EDGE_MODE", "1"}},
       "config error: invalid type: found unsigned int `1`, expected a boolean for key \"EDGE_MODE\" in "
       "`VELMORINTH_` environment variable(s)"},
      {{{"VELMORINTH_EDGE_MODE", "TRUE"}},
       "config error: invalid type: found string \"TRUE\", expected a boolean for key \"EDGE_MODE\" in "
       "`VELMORINTH_` environment variable(s)"},
      {{{"VELMORINTH_SECURITY__ACCESS_TOKEN_TTL_SECS", "x"}},
       "config error: invalid type: found string \"x\", expected u64 for key \"SECURITY.ACCESS_TOKEN_TTL_SECS\" in "
       "`VELMORINTH_` environment variable(s)"},
      {{{"VELMORINTH_BACKUP", "[\"t\", \"b\", 24, 7, false]"}},
       "config error: invalid type: found string \"t\", expected a boolean for key \"BACKUP.0\" in "
       "`VELMORINTH_` environment variable(s)"},
      {{{"VELMORINTH_LOG_LEVEL", "12345"}},
       "config error: invalid type: found unsigned int `12345`, expected a string for key \"LOG_LEVEL\" in "
       "`VELMORINTH_` environment variable(s)"},
      {{{"VELMORINTH_ENCRYPT_AT_REST", "0"}},
       "config error: invalid type: found unsigned int `0`, expected a boolean for key \"ENCRYPT_AT_REST\" in "
       "`VELMORINTH_` environment variable(s)"},
      {{{"VELMORINTH_MEMORY_TTL_DAYS", "9223372036854775808"}},
       "config error: invalid value unsigned int `9223372036854775808`, expected i64 for key \"MEMORY_TTL_DAYS\" in "
       "`VELMORINTH_` environment variable(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.env), c.expected);

  write_cwd("velmorinth.toml", "pool_size = \"x\"\n");
  EXPECT_EQ(load_error(),
            "config error: invalid type: found string \"x\", expected u32 for key \"default.pool_size\" in "
            "velmorinth.toml TOML file");
  write_cwd("velmorinth.toml", "[security]\ntoken_max_rps = -1\n");
  EXPECT_EQ(load_error(),
            "config error: invalid value signed int `-1`, expected u32 for key \"default.security.token_max_rps\" in "
            "velmorinth.toml TOML file");
}

// The number 5 replaces the whole default section, and the table in brain.toml then replaces the
// number. The section is left with a single key, so a required field is missing and brain.toml,
// the last to replace it, is named.
TEST_F(ConfigLoad, AReplacedSectionNamesTheLayerThatReplacedIt) {
  write_cwd("velmorinth.toml", "security = 5\n");
  write_cwd("brain.toml", "[security]\naccess_token_ttl_secs = 60\n");
  EXPECT_EQ(load_error(),
            "config error: missing field `secret_key_file` for key \"default.security\" in brain.toml TOML file");
}

TEST_F(ConfigLoad, ValidationErrorsPassUnchanged) {
  write_cwd("brain.toml", "pool_size = 0\nwal_max_bytes = 0\n");
  // Validation looks at the finished record, so its message names no layer. Both settings are
  // zero, yet one message comes back.
  EXPECT_EQ(load_error(), "config error: pool_size must be > 0");
}

TEST_F(ConfigLoad, BrokenFilesFailTheLoadAndKeepTheFirstAndLatestFailure) {
  write_cwd("velmorinth.toml", "pool_size = \n");
  write_cwd("brain.toml", "pool_size = 8\n");
  // The sound brain.toml and the environment both set pool_size, but a later good layer does not
  // make up for a file that fails to parse.
  std::string one = load_error({{"VELMORINTH_POOL_SIZE", "9"}});
  EXPECT_EQ(one.find('\n'), std::string::npos);
  EXPECT_TRUE(one.starts_with("config error: ")) << one;
  EXPECT_TRUE(one.ends_with(" in velmorinth.toml TOML file")) << one;

  // Now all three files are broken. The message keeps the first and the last failure on two lines
  // and drops velmorinth.toml in the middle.
  write(etc_file(), "= 1\n");
  write_cwd("brain.toml", "[x\n");
  std::string three = load_error();
  size_t nl = three.find('\n');
  ASSERT_NE(nl, std::string::npos) << three;
  // The file is named by its path or, when that has fewer parts, relative to
  // the working folder: which one depends on how deep the test's folder is.
  const std::string first = three.substr(0, nl);
  EXPECT_TRUE(first.ends_with(" in " + etc_file().native() + " TOML file") ||
              first.ends_with(" in " + etc_file().lexically_relative(cwd_).native() + " TOML file"))
      << three;
  EXPECT_TRUE(three.ends_with(" in brain.toml TOML file")) << three;
  EXPECT_EQ(three.find("velmorinth.toml"), std::string::npos) << three;
  EXPECT_EQ(three.find('\n', nl + 1), std::string::npos) << three;
}

TEST_F(ConfigLoad, FileThatIsNotUtf8) {
  // The byte 0xff cannot occur in UTF-8, so the file is refused before its TOML is looked at.
  write_cwd("velmorinth.toml", "log_level = \"\xff\"\n");
  EXPECT_EQ(load_error(), "config error: stream did not contain valid UTF-8 in velmorinth.toml TOML file");
}

TEST_F(ConfigLoad, TomlDatesReadAsTextAndHugeIntegersFailToParse) {
  write_cwd("velmorinth.toml", "log_level = 1979-05-27\n");
  EXPECT_EQ(load_ok().log_level, "1979-05-27");
  // One above the signed 64-bit maximum, which the TOML parser refuses. The environment layer
  // would read the same digits as an unsigned number.
  write_cwd("velmorinth.toml", "wal_max_bytes = 9223372036854775808\n");
  EXPECT_TRUE(load_error().ends_with(" in velmorinth.toml TOML file"));
}

TEST_F(ConfigLoad, AFolderInPlaceOfAFileSendsTheSearchUpwards) {
  // A name unique to this test, so the walk above the temporary folder finds nothing.
  const std::string name = "walk-" + dir_.path().filename().native() + ".toml";
  LoadInputs in = inputs();
  in.files = {etc_file(), name, "brain.toml"};
  // A folder under the searched name does not count as a find, so the search moves on to the
  // parent folder.
  fs::create_directories(cwd_ / name);
  EXPECT_EQ(load_config_from(in).value(), finished_defaults());  // no file up the tree: an empty layer

  // The wrong type is deliberate: the failure message shows which file was found, here one level
  // up as "../".
  write(cwd_.parent_path() / name, "pool_size = \"y\"\n");
  auto r = load_config_from(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "config error: invalid type: found string \"y\", expected u32 for key "
                                 "\"default.pool_size\" in ../" + name + " TOML file");

  // A rooted name that is a folder adds nothing.
  fs::create_directories(etc_file());
  // Valid this time, so the load succeeds only if the folder at the etc path is passed over
  // without an error.
  write(cwd_.parent_path() / name, "pool_size = 3\n");
  EXPECT_EQ(load_config_from(in).value().pool_size, 3u);
}

TEST_F(ConfigLoad, AFileChangedBetweenCallsIsSeen) {
  write_cwd("brain.toml", "pool_size = 2\n");
  EXPECT_EQ(load_ok().pool_size, 2u);
  write_cwd("brain.toml", "pool_size = 3\n");
  EXPECT_EQ(load_ok().pool_size, 3u);
}

TEST_F(ConfigLoad, EncryptionSwitchThroughTheEnvironment) {
  for (const char* on : {"1", "TRUE", "True"}) {
    // The one variable switches on all four encryption flags, not just the one it is named after.
    BrainConfig c = load_ok({{"VELMORINTH_ENCRYPT_AT_REST", on}});
    EXPECT_TRUE(c.encrypt_at_rest && c.enable_encryption && c.encrypt_all && c.wal_encrypt_at_rest) << on;
  }
  write_cwd("velmorinth.toml", "encrypt_at_rest = true\n");
  // The environment's false overrides the file's true, and the other three flags follow the final
  // value.
  BrainConfig c = load_ok({{"VELMORINTH_ENCRYPT_AT_REST", "false"}});
  EXPECT_FALSE(c.encrypt_at_rest || c.enable_encryption || c.encrypt_all || c.wal_encrypt_at_rest);
  EXPECT_TRUE(load_error({{"VELMORINTH_ENCRYPT_AT_REST", "yes"}}).starts_with("config error: invalid type"));
}

TEST_F(ConfigLoad, NoRoamingFolder) {
  LoadInputs in = inputs();
  in.roaming = [] { return std::optional<fs::path>(); };
  auto r = load_config_from(in);
  ASSERT_TRUE(r.ok());
  // Without a roaming folder the default is already "./velmorinth/brain_state.db". Being relative,
  // it is placed under "./velmorinth" once more by normalization, so the folder appears twice.
  EXPECT_EQ(r.value().db_path, fs::path("./velmorinth/./velmorinth/brain_state.db"));
  EXPECT_EQ(r.value().auth_db_path, "./velmorinth/./velmorinth/auth_tokens.db");
}

TEST_F(ConfigLoad, TheFallbackIsTheFinishedDefaults) {
  write_cwd("brain.toml", "pool_size = 0\n");
  // pool_size = 0 fails validation, so the file's values are dropped as a whole. The encryption
  // switch from the environment still takes effect on the fallback.
  BrainConfig c = load_config_or_defaults_from(inputs({{"VELMORINTH_ENCRYPT_AT_REST", "1"}}));
  EXPECT_EQ(c.salt_path, roaming_ / "velmorinth" / "velmorinth.salt");
  EXPECT_EQ(c.security.secret_key_file, (roaming_ / "velmorinth" / "secret.key").native());
  EXPECT_TRUE(c.encrypt_at_rest && c.wal_encrypt_at_rest);
  EXPECT_EQ(c.pool_size, 4u);
  write_cwd("brain.toml", "pool_size = 6\n");
  // With a file that loads, the same call returns the loaded values and not the defaults.
  EXPECT_EQ(load_config_or_defaults_from(inputs()).pool_size, 6u);
}

TEST_F(ConfigLoad, DefaultsThatAreNotUtf8FailInTheDefaultsLayer) {
  // pool_size is bad as well, but the failure of the defaults layer is the one reported.
  LoadInputs in = inputs({{"VELMORINTH_POOL_SIZE", "x"}});
  fs::path odd = dir_.path() / "\xff";
  in.roaming = [odd] { return std::optional<fs::path>(odd); };
  auto r = load_config_from(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "config error: path contains invalid UTF-8 characters in built-in defaults");
}

TEST(ConfigLoadMessages, RenderAndStack) {
  auto env = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::Environment, {}, {}});
  auto file = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::File, "/w/x.toml", "x.toml"});
  // The key part needs a path and the layer part needs a source; with neither, the bare message
  // remains.
  EXPECT_EQ(render_config_failure(ConfigFailure{"missing field `db_path`", {}, nullptr}), "missing field `db_path`");
  // A quote inside a key is escaped, so the quoted key in the message stays readable.
  EXPECT_EQ(render_config_failure(ConfigFailure{"t", {"a\"b"}, file}), "t for key \"default.a\\\"b\" in x.toml TOML file");
  EXPECT_EQ(render_config_failure(ConfigFailure{"t", {}, env}), "t in `VELMORINTH_` environment variable(s)");

  // Each layer holds either a table or a failure. Failures are picked in layer order, so "middle"
  // is dropped even though sound layers lie around it.
  std::vector<ConfigLayer> layers;
  layers.push_back({config_table({}), std::nullopt});
  layers.push_back({std::nullopt, ConfigFailure{"first", {}, file}});
  layers.push_back({std::nullopt, ConfigFailure{"middle", {}, file}});
  layers.push_back({config_table({}), std::nullopt});
  layers.push_back({std::nullopt, ConfigFailure{"last", {}, env}});
  auto r = stack_config_layers(std::move(layers));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "first in x.toml TOML file\nlast in `VELMORINTH_` environment variable(s)");
}

// ---- The embedding-dimension cache ----

TEST_F(ConfigLoad, CacheAnswersWithoutLoadingWhileNothingChanges) {
  EmbeddingDimCache cache;
  LoadInputs in = inputs();
  EXPECT_EQ(cache.get(in), 768u);
  EXPECT_EQ(cache.get(in), 768u);
  // loads() counts real loads, so two equal answers with a count of 1 mean that the second came
  // from the cache.
  EXPECT_EQ(cache.loads(), 1u);

  write_cwd("brain.toml", "embedding_dim = 1024\n");  // a new file
  EXPECT_EQ(cache.get(in), 1024u);
  EXPECT_EQ(cache.get(in), 1024u);
  EXPECT_EQ(cache.loads(), 2u);

  write_cwd("brain.toml", "embedding_dim = 512\n");  // same name, other size
  EXPECT_EQ(cache.get(in), 512u);
  EXPECT_EQ(cache.loads(), 3u);

  // The environment takes part in deciding whether a cached answer still holds, though no file
  // changed.
  in.env.emplace_back("VELMORINTH_EMBEDDING_DIM", "256");
  EXPECT_EQ(cache.get(in), 256u);
  EXPECT_EQ(cache.get(in), 256u);
  EXPECT_EQ(cache.loads(), 4u);

  // A failing load gives 768 and is cached as well.
  in.env.back().second = "x";
  EXPECT_EQ(cache.get(in), 768u);
  EXPECT_EQ(cache.get(in), 768u);
  EXPECT_EQ(cache.loads(), 5u);
}

TEST_F(ConfigLoad, CacheNoticesAFileReplacedWithTheSameSize) {
  EmbeddingDimCache cache;
  LoadInputs in = inputs();
  write_cwd("velmorinth.toml", "embedding_dim = 1024\n");
  EXPECT_EQ(cache.get(in), 1024u);
  // Same size and possibly the same modification time, but a new inode.
  write(cwd_ / "tmp.toml", "embedding_dim = 2048\n");
  // Renaming puts a different file under the old name. Writing the file in place would keep its
  // inode, and both texts have the same length.
  fs::rename(cwd_ / "tmp.toml", cwd_ / "velmorinth.toml");
  EXPECT_EQ(cache.get(in), 2048u);
}

TEST_F(ConfigLoad, CacheFollowsTheUpwardSearch) {
  const std::string name = "walk-" + dir_.path().filename().native() + ".toml";
  LoadInputs in = inputs();
  in.files = {etc_file(), name, "brain.toml"};
  fs::create_directories(cwd_ / name);
  EmbeddingDimCache cache;
  EXPECT_EQ(cache.get(in), 768u);
  // The cache must also notice files appearing in parent folders, because the earlier search
  // passed through them and found nothing.
  write(dir_.path() / "a" / name, "embedding_dim = 100\n");  // two folders up
  EXPECT_EQ(cache.get(in), 100u);
  write(cwd_.parent_path() / name, "embedding_dim = 200\n");  // nearer: it wins now
  EXPECT_EQ(cache.get(in), 200u);
  EXPECT_EQ(cache.get(in), 200u);
  // One load each for 768, 100 and 200; the repeated call adds none.
  EXPECT_EQ(cache.loads(), 3u);
}

TEST_F(ConfigLoad, ProcessDimensionFollowsTheEnvironmentAndTheWorkingFolder) {
  const fs::path before = fs::current_path();
  const char* prior = std::getenv("VELMORINTH_EMBEDDING_DIM");
  // Copied because the pointer from getenv may no longer be valid once the environment is changed
  // below.
  const std::string saved = prior ? prior : "";
  fs::current_path(cwd_);
  ::unsetenv("VELMORINTH_EMBEDDING_DIM");
  // Measured instead of assumed to be 768, and used later as the value to return to when the
  // variable or the file is gone.
  const uint64_t plain = configured_embedding_dim();  // whatever /etc holds, else 768

  ::setenv("VELMORINTH_EMBEDDING_DIM", "256", 1);
  EXPECT_EQ(configured_embedding_dim(), 256u);
  EXPECT_EQ(configured_embedding_dim(), 256u);
  ::setenv("VELMORINTH_EMBEDDING_DIM", "384", 1);  // same length, other value
  EXPECT_EQ(configured_embedding_dim(), 384u);
  ::unsetenv("VELMORINTH_EMBEDDING_DIM");
  EXPECT_EQ(configured_embedding_dim(), plain);

  write_cwd("brain.toml", "embedding_dim = 1024\n");  // a file appears
  EXPECT_EQ(configured_embedding_dim(), 1024u);
  write(cwd_ / "tmp.toml", "embedding_dim = 2048\n");  // replaced, same size
  fs::rename(cwd_ / "tmp.toml", cwd_ / "brain.toml");
  EXPECT_EQ(configured_embedding_dim(), 2048u);

  // The search goes only upwards, so brain.toml in the folder just left is no longer seen.
  fs::current_path(cwd_.parent_path());  // another working folder: no file there
  EXPECT_EQ(configured_embedding_dim(), plain);

  // The working folder belongs to the whole process, so it is restored for later tests and before
  // the temporary tree is removed.
  fs::current_path(before);
  // Needs no else branch: when the variable was not set at the start, it is already unset by now.
  if (prior) ::setenv("VELMORINTH_EMBEDDING_DIM", saved.c_str(), 1);
}

TEST_F(ConfigLoad, CacheIsSafeFromManyThreads) {
  write_cwd("brain.toml", "embedding_dim = 1536\n");
  EmbeddingDimCache cache;
  const LoadInputs in = inputs();
  std::vector<std::thread> threads;
  // Threads only count mismatches; the check runs on the main thread after all of them have
  // joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (cache.get(in) != 1536u) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Threads that start together may each load before a result is stored, so up to one load per
  // thread is allowed for the 200 calls.
  EXPECT_LE(cache.loads(), 4u);
}

TEST_F(ConfigLoad, KeyMaterialIsNotEchoedInFailures) {
  // Unquoted digits parse as a number, which a text field refuses. The message keeps the kind and
  // the key, but the digits are replaced because they may be the real passphrase.
  EXPECT_EQ(load_error({{"VELMORINTH_ARCHIVE_PASSPHRASE", "12345678"}}),
            "config error: invalid type: found unsigned int `<redacted>`, expected a string for key "
            "\"ARCHIVE_PASSPHRASE\" in `VELMORINTH_` environment variable(s)");
  // Both keys have a wrong type and semantic_key is the one reported. The next write leaves
  // wal_key alone in the file, so that its float message can be checked too.
  write_cwd("velmorinth.toml", "wal_key = 3.25\nsemantic_key = true\n");
  EXPECT_EQ(load_error(),
            "config error: invalid type: found bool <redacted>, expected a string for key \"default.semantic_key\" in "
            "velmorinth.toml TOML file");
  write_cwd("velmorinth.toml", "wal_key = 3.25\n");
  EXPECT_EQ(load_error(),
            "config error: invalid type: found float `<redacted>`, expected a string for key \"default.wal_key\" in "
            "velmorinth.toml TOML file");
  // A quoted number is the passphrase text itself.
  fs::remove(cwd_ / "velmorinth.toml");
  EXPECT_EQ(load_ok({{"VELMORINTH_AUTH_DB_KEY", "\"1234\""}}).auth_db_key, std::optional<std::string>("1234"));
}
