// The configuration record's built-in defaults.
#include <gtest/gtest.h>

#include "config/config.hpp"

using namespace brain_core;

// Pins the defaults a configuration starts from, passing the roaming folder in as an argument so
// that the user's real folder plays no part. The paths here are still as built, before the
// loader's normalizing step places relative ones under a folder.
TEST(ConfigDefaults, DbPathFollowsTheRoamingFolderOrDot) {
  EXPECT_EQ(default_db_path_in(std::filesystem::path("/home/u/.local/share")),
            std::filesystem::path("/home/u/.local/share/velmorinth/brain_state.db"));
  EXPECT_EQ(default_db_path_in(std::nullopt), std::filesystem::path("./velmorinth/brain_state.db"));
}

TEST(ConfigDefaults, PinnedValues) {
  BrainConfig c = default_config_in(std::filesystem::path("/r"));
  EXPECT_EQ(c.wal_max_bytes, 268435456u);
  EXPECT_EQ(c.episodic_mmap_size_bytes, 67108864u);
  EXPECT_EQ(c.max_hot_buffer_size, 10000u);
  EXPECT_EQ(c.embedding_dim, 768u);
  EXPECT_EQ(c.ann_dimensions, 768u);
  EXPECT_EQ(c.pool_size, 4u);
  EXPECT_EQ(c.consolidation_interval_secs, 300u);
  EXPECT_EQ(c.security.token_ttl_secs, 3600u);
  EXPECT_EQ(c.security.access_token_ttl_secs, 900u);
  EXPECT_EQ(c.security.refresh_token_ttl_secs, 2592000u);
  EXPECT_EQ(c.scoring.emotion, 0.3f);
  EXPECT_EQ(c.scoring.importance, 0.2f);
  // 0.3f widened to double is about 0.300000012, so this fails if the field becomes a double
  // holding 0.3.
  EXPECT_NE(static_cast<double>(c.scoring.emotion), 0.3);
  EXPECT_FALSE(c.encryption_key_file || c.archive_key || c.memory_limit || c.queue_limit || c.memory_ttl_days ||
               c.wal_key || c.semantic_key || c.archive_passphrase || c.auth_db_key || c.emotion_model_path ||
               c.security.token_max_rps);
  // Counting four switches on and then naming those four proves that the other eight are off. A
  // new switch that belongs here must be added to the array, or its default goes unchecked.
  bool top_bools[] = {c.enable_encryption, c.encrypt_at_rest, c.encrypt_all,         c.edge_mode,
                      c.recover_from_wal,  c.pii_strip_l0,    c.pii_strip_l1,        c.pii_strip_l2,
                      c.wal_encrypt_at_rest, c.episodic_autogrow, c.simple_mode,    c.load_state};
  int on = 0;
  for (bool b : top_bools) on += b;
  EXPECT_EQ(on, 4);
  EXPECT_TRUE(c.recover_from_wal && c.pii_strip_l1 && c.pii_strip_l2 && c.episodic_autogrow);
}

TEST(ConfigDefaults, CloneIsIndependent) {
  BrainConfig a = default_config_in(std::nullopt);
  BrainConfig b = clone_config(a);
  EXPECT_EQ(a, b);
  // Changes one string at the top level and one inside the nested section, so a copy that shared
  // either would show up in `a`.
  b.wal_path += "x";
  b.security.secret_key_file = "other";
  EXPECT_EQ(a.wal_path, "brain.wal");
  EXPECT_EQ(a.security.secret_key_file, "secret.key");
}
