// Path resolution, the encryption switch, edge mode and validation.
#include <gtest/gtest.h>

#include "config/normalize.hpp"

using namespace brain_core;
namespace fs = std::filesystem;

namespace {

// The default data folder built from this is /home/u/.local/share/velmorinth, the prefix of most
// expected paths. It is absolute, so a path resolved against it comes out absolute too.
const fs::path kRoaming = "/home/u/.local/share";

// Both values are passed in by hand, so a test states the switch and the roaming folder it depends
// on. The braces take them in the reverse order of the parameters. A test that wants no roaming
// folder must pass std::nullopt for it, since leaving it out means kRoaming.
NormalizeInputs inputs(std::optional<std::string> switch_value = std::nullopt,
                       std::optional<fs::path> roaming = kRoaming) {
  return NormalizeInputs{std::move(roaming), std::move(switch_value)};
}

// Works on its own copy, so a test can reuse the record it passed in. The default inputs assume
// kRoaming: a record whose defaults were built from another folder needs matching inputs, or its
// relative paths resolve against the wrong base.
BrainConfig finished(BrainConfig c, const NormalizeInputs& in = inputs()) {
  return normalize_config_paths_with(std::move(c), in);
}

// Flattens success and failure into one string so that a table row can hold either. A failure
// carries the display text, including its "config error: " prefix.
std::string validation_of(const BrainConfig& c) {
  auto r = validate_config(c);
  return r.ok() ? "ok" : r.error().display();
}

}  // namespace

// The parent is taken by components, so a trailing slash or a "." component does not count as a
// level: "/a/b/" gives "/a", where std::filesystem's parent_path would give "/a/b". A leading "./"
// is kept.
TEST(ConfigNormalize, ParentByComponents) {
  struct Case {
    const char* path;
    // Two results must stay apart: "a" has a parent that is the empty path, while "/" and "" have
    // no parent at all.
    std::optional<const char*> parent;
  } cases[] = {
      {"/a/b", "/a"},
      {"/a/b/", "/a"},
      {"/a/b/.", "/a"},
      {"/mem/./s.db", "/mem"},
      {"/a", "/"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"a", ""},
      {"./velmorinth/brain_state.db", "./velmorinth"},
      {"./velmorinth/./velmorinth/brain_state.db", "./velmorinth/./velmorinth"},
      {"a//b", "a"},
  };
  for (const auto& c : cases) {
    auto p = config_path_parent(c.path);
    if (c.parent) {
      ASSERT_TRUE(p.has_value()) << c.path;
      // Compares the text, because path equality goes by elements and would accept a doubled
      // separator as equal.
      EXPECT_EQ(p->native(), *c.parent) << c.path;
    } else {
      EXPECT_FALSE(p.has_value()) << c.path;
    }
  }
}

// Resolving is a plain join: an absolute path replaces the base, ".." and "." stay in the text,
// and a separator is added just where one is needed. So "/d" with "" gives "/d/", "/d/" does not
// get a second slash, and an empty base adds none.
TEST(ConfigNormalize, ResolveJoinsWithoutCleaningUp) {
  EXPECT_EQ(resolve_config_path("brain.wal", "/d"), "/d/brain.wal");
  EXPECT_EQ(resolve_config_path("/e/logs/w.log", "/d"), "/e/logs/w.log");
  EXPECT_EQ(resolve_config_path("", "/d"), "/d/");
  EXPECT_EQ(resolve_config_path("../x/./y", "/d/"), "/d/../x/./y");
  EXPECT_EQ(resolve_config_path("x", ""), "x");
}

TEST(ConfigNormalize, DefaultsLandInTheDataFolder) {
  BrainConfig c = finished(default_config_in(kRoaming));
  const std::string dir = "/home/u/.local/share/velmorinth";
  EXPECT_EQ(c.db_path, fs::path(dir + "/brain_state.db"));
  EXPECT_EQ(c.wal_path, dir + "/brain.wal");
  EXPECT_EQ(c.archive_path, dir + "/archive");
  EXPECT_EQ(c.semantic_path, dir + "/semantic");
  EXPECT_EQ(c.episodic_path, fs::path(dir + "/episodic"));
  EXPECT_EQ(c.idempotency_db_path, dir + "/idempotency.db");
  EXPECT_EQ(c.idempotency_bloom_path, dir + "/idempotency.bloom");
  EXPECT_EQ(c.auth_db_path, dir + "/auth_tokens.db");
  EXPECT_EQ(c.salt_path, fs::path(dir + "/velmorinth.salt"));
  EXPECT_EQ(c.backup.backup_dir, dir + "/backups");
  EXPECT_EQ(c.security.secret_key_file, dir + "/secret.key");
  EXPECT_EQ(c.security.audit_log_path, dir + "/audit.log");
  // An unset optional path stays unset; it is not turned into the data folder.
  EXPECT_FALSE(c.encryption_key_file.has_value());
  EXPECT_FALSE(c.emotion_model_path.has_value());
  EXPECT_EQ(validation_of(c), "ok");
  // A finished record with an absolute data folder does not change again.
  EXPECT_EQ(finished(c), c);
}

TEST(ConfigNormalize, DbPathDecidesTheDataFolder) {
  BrainConfig rel = default_config_in(kRoaming);
  rel.db_path = "data/state.db";
  // Set but empty is not the same as unset: it is joined like any other relative path and becomes
  // the base with a trailing slash.
  rel.emotion_model_path = "";
  rel.encryption_key_file = "keys/k";
  rel.wal_key = "secret";  // key material is never resolved
  BrainConfig c = finished(rel);
  EXPECT_EQ(c.db_path, fs::path("/home/u/.local/share/velmorinth/data/state.db"));
  EXPECT_EQ(c.wal_path, "/home/u/.local/share/velmorinth/data/brain.wal");
  EXPECT_EQ(c.emotion_model_path, std::optional<std::string>("/home/u/.local/share/velmorinth/data/"));
  EXPECT_EQ(c.encryption_key_file, std::optional<std::string>("/home/u/.local/share/velmorinth/data/keys/k"));
  EXPECT_EQ(c.wal_key, std::optional<std::string>("secret"));

  BrainConfig abs = default_config_in(kRoaming);
  abs.db_path = "/mem/state.db";
  abs.archive_path = "old/arch";
  abs.wal_path = "/logs/w.log";
  c = finished(abs);
  EXPECT_EQ(c.db_path, fs::path("/mem/state.db"));
  EXPECT_EQ(c.archive_path, "/mem/old/arch");
  EXPECT_EQ(c.wal_path, "/logs/w.log");

  BrainConfig empty = default_config_in(kRoaming);
  // An empty db_path resolves to ".../share/velmorinth/". Its parent by components ignores the
  // trailing slash and is ".../share", so the other files land one level higher than usual.
  empty.db_path = "";
  empty.idempotency_db_path = "";
  c = finished(empty);
  EXPECT_EQ(c.db_path, fs::path("/home/u/.local/share/velmorinth/"));
  EXPECT_EQ(c.wal_path, "/home/u/.local/share/brain.wal");  // the folder above the default data folder
  EXPECT_EQ(c.idempotency_db_path, "/home/u/.local/share/");
  // The rule against an empty idempotency_db_path passes here because resolution has already
  // turned the empty text into a folder path.
  EXPECT_EQ(validation_of(c), "ok");

  BrainConfig root = default_config_in(kRoaming);
  root.db_path = "/";
  c = finished(root);
  EXPECT_EQ(c.wal_path, "/home/u/.local/share/velmorinth/brain.wal");  // no parent: the default data folder
}

// Without a roaming folder the default db_path already starts with "./velmorinth", and being
// relative it is joined to that same folder again. The other files follow the parent of the
// doubled path. Unlike the absolute case, another pass would join the folder once more.
TEST(ConfigNormalize, NoRoamingFolderDoublesTheRelativeFolder) {
  NormalizeInputs none = inputs(std::nullopt, std::nullopt);
  EXPECT_EQ(default_data_dir_in(std::nullopt), fs::path("./velmorinth"));
  BrainConfig c = finished(default_config_in(std::nullopt), none);
  EXPECT_EQ(c.db_path, fs::path("./velmorinth/./velmorinth/brain_state.db"));
  EXPECT_EQ(c.wal_path, "./velmorinth/./velmorinth/brain.wal");
  EXPECT_EQ(c.salt_path, fs::path("./velmorinth/./velmorinth/velmorinth.salt"));
}

// The byte 0xff cannot occur in UTF-8. The text field and the path field must both carry it
// through unchanged, or the two files would end up in different folders.
TEST(ConfigNormalize, TextAndPathKeysShareAFolderThatIsNotUtf8) {
  const fs::path odd = "/home/\xff";
  BrainConfig c = finished(default_config_in(odd), inputs(std::nullopt, odd));
  // The slash after \xff also ends the hex escape; a hex digit there would be read as part of it.
  EXPECT_EQ(c.wal_path, "/home/\xff/velmorinth/brain.wal");
  EXPECT_EQ(config_path_parent(c.wal_path), config_path_parent(c.salt_path));
}

// The switch is on for "1" and for "true" in any letter case. The whole text must match, without
// trimming, so " true" and "01" leave it off.
TEST(ConfigNormalize, EncryptionSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", true},     {"true", true},   {"TRUE", true},   {"tRuE", true}, {"0", false},
               {"yes", false},  {"on", false},    {" true", false}, {"true ", false}, {"01", false},
               {"", false},     {std::nullopt, false}};
  for (const auto& c : cases) {
    BrainConfig r = finished(default_config_in(kRoaming), inputs(c.value));
    // The "and" check and the "or" check together prove that all four flags agree. With one flag
    // wrongly set in an off case, the "and" would still be false and pass; the "or" catches it.
    EXPECT_EQ(r.enable_encryption && r.encrypt_at_rest && r.encrypt_all && r.wal_encrypt_at_rest, c.on)
        << c.value.value_or("<unset>");
    EXPECT_EQ(r.enable_encryption || r.encrypt_at_rest || r.encrypt_all || r.wal_encrypt_at_rest, c.on);
  }
  // With the switch unset, encrypt_at_rest in the record is enough to turn on the other three
  // flags.
  BrainConfig from_file = default_config_in(kRoaming);
  from_file.encrypt_at_rest = true;
  BrainConfig r = finished(from_file);
  EXPECT_TRUE(r.enable_encryption && r.encrypt_all && r.wal_encrypt_at_rest);

  // The spreading does not start from enable_encryption, which stays alone here. A switch of "0"
  // also does not clear a flag the record has set.
  BrainConfig only_enable = default_config_in(kRoaming);
  only_enable.enable_encryption = true;
  r = finished(only_enable, inputs("0"));
  EXPECT_TRUE(r.enable_encryption);
  EXPECT_FALSE(r.encrypt_at_rest || r.encrypt_all || r.wal_encrypt_at_rest);
}

// Edge mode swaps a value just when it equals the default: 10000 becomes 64, but 9999 stays. The
// final embedding_dim must be known before ann_dimensions is settled: in the second row dim stays
// 1024, so an ann of 768 becomes 1024, not 384. Outside edge mode an ann of 768 is kept, while 0
// takes the dim in both modes.
TEST(ConfigNormalize, EdgeModeReplacesOnlyDefaultValues) {
  struct Case {
    bool edge;
    uint64_t hot, mmap, dim, ann;
    uint64_t want_hot, want_mmap, want_dim, want_ann;
  } cases[] = {
      {true, 10000, 67108864, 768, 768, 64, 4194304, 384, 384},
      {true, 9999, 67108864, 1024, 768, 9999, 4194304, 1024, 1024},
      {true, 10000, 1000000, 768, 1024, 64, 1000000, 384, 1024},
      {true, 0, 67108864, 768, 0, 0, 4194304, 384, 384},
      {false, 10000, 67108864, 1536, 0, 10000, 67108864, 1536, 1536},
      {false, 10000, 67108864, 1536, 768, 10000, 67108864, 1536, 768},
      {false, 10000, 67108864, 0, 0, 10000, 67108864, 0, 0},
  };
  for (const auto& c : cases) {
    BrainConfig in = default_config_in(kRoaming);
    in.edge_mode = c.edge;
    in.max_hot_buffer_size = c.hot;
    in.episodic_mmap_size_bytes = c.mmap;
    in.embedding_dim = c.dim;
    in.ann_dimensions = c.ann;
    BrainConfig r = finished(in);
    EXPECT_EQ(r.max_hot_buffer_size, c.want_hot);
    EXPECT_EQ(r.episodic_mmap_size_bytes, c.want_mmap);
    EXPECT_EQ(r.embedding_dim, c.want_dim);
    EXPECT_EQ(r.ann_dimensions, c.want_ann) << c.edge << " " << c.dim << " " << c.ann;
  }
}

// Each row breaks a valid record, and rows with two faults pin down which rule is checked first.
// The size limits are inclusive: 1048575 fails and 1048576 (1024 * 1024) passes, as do 65535 and
// 65536 for the mapping.
TEST(ConfigValidate, FirstFailingRuleInOrder) {
  EXPECT_EQ(validation_of(default_config_in(kRoaming)), "ok");  // the raw defaults pass as they are
  BrainConfig ok = finished(default_config_in(kRoaming));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(BrainConfig&);
    const char* expected;
  } cases[] = {
      {"pool", [](BrainConfig& c) { c.pool_size = 0; }, "config error: pool_size must be > 0"},
      {"pool and wal",
       [](BrainConfig& c) {
         c.pool_size = 0;
         c.wal_max_bytes = 0;
       },
       "config error: pool_size must be > 0"},
      {"both dims",
       [](BrainConfig& c) {
         // With both dimensions at zero the message names ann_dimensions, so that rule runs before
         // the one for embedding_dim.
         c.embedding_dim = 0;
         c.ann_dimensions = 0;
       },
       "config error: ann_dimensions must be > 0"},
      {"dim", [](BrainConfig& c) { c.embedding_dim = 0; }, "config error: embedding_dim must be > 0"},
      {"hot", [](BrainConfig& c) { c.max_hot_buffer_size = 0; }, "config error: max_hot_buffer_size must be > 0"},
      {"access", [](BrainConfig& c) { c.security.access_token_ttl_secs = 0; },
       "config error: security.access_token_ttl_secs must be > 0"},
      {"refresh", [](BrainConfig& c) { c.security.refresh_token_ttl_secs = 0; },
       "config error: security.refresh_token_ttl_secs must be > 0"},
      {"idem", [](BrainConfig& c) { c.idempotency_db_path.clear(); },
       "config error: idempotency_db_path must not be empty"},
      {"wal", [](BrainConfig& c) { c.wal_max_bytes = 1048575; }, "config error: wal_max_bytes must be at least 1MB"},
      {"wal ok", [](BrainConfig& c) { c.wal_max_bytes = 1048576; }, "ok"},
      {"mmap", [](BrainConfig& c) { c.episodic_mmap_size_bytes = 65535; },
       "config error: episodic_mmap_size_bytes must be at least 64KB"},
      {"mmap ok", [](BrainConfig& c) { c.episodic_mmap_size_bytes = 65536; }, "ok"},
      {"not checked",
       [](BrainConfig& c) {
         // Validation accepts these values as they are, including zero limits and a negative
         // weight.
         c.security.token_ttl_secs = 0;
         c.queue_limit = 0;
         c.memory_limit = 0;
         c.scoring.semantic = -1;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's damage out of the next.
    BrainConfig b = ok;
    c.change(b);
    EXPECT_EQ(validation_of(b), c.expected) << c.name;
  }
  // Edge mode keeps a zero buffer at zero, and validation refuses it.
  BrainConfig edge = default_config_in(kRoaming);
  edge.edge_mode = true;
  // Zero differs from the default 10000, so the edge replacement with 64 does not apply.
  edge.max_hot_buffer_size = 0;
  EXPECT_EQ(validation_of(finished(edge)), "config error: max_hot_buffer_size must be > 0");
}
