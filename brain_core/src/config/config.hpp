// The configuration record `BrainConfig` with its sections `BackupConfig`,
// `ScoringWeights` and `SecurityConfig`, and its complete built-in defaults.
//
// Fields are declared in the order that every ordered form of the record
// uses (the serialised defaults and the reader's key positions), so do not
// reorder them. Path keys hold bare relative names in the defaults; only the
// resolution step of a load makes them absolute.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brain_core {

struct BackupConfig {
  bool enabled = true;
  std::string backup_dir = "backups";
  uint64_t interval_hours = 24;
  uint64_t retention_count = 7;
  bool compress = true;

  bool operator==(const BackupConfig&) const = default;
};

struct ScoringWeights {
  float semantic = 1.0f;
  float recency = 0.5f;
  float emotion = 0.3f;
  float importance = 0.2f;

  bool operator==(const ScoringWeights&) const = default;
};

struct SecurityConfig {
  std::string secret_key_file = "secret.key";
  uint64_t token_ttl_secs = 3600;
  uint64_t access_token_ttl_secs = 900;
  uint64_t refresh_token_ttl_secs = 2592000;
  std::optional<uint32_t> token_max_rps;
  bool audit_logging = true;
  std::string audit_log_path = "audit.log";

  bool operator==(const SecurityConfig&) const = default;
};

struct BrainConfig {
  std::filesystem::path db_path;  // set by default_config()
  uint32_t pool_size = 4;
  std::string wal_path = "brain.wal";
  uint64_t wal_max_bytes = 268435456;
  std::string archive_path = "archive";
  std::string semantic_path = "semantic";
  std::filesystem::path episodic_path = "episodic";
  bool enable_encryption = false;
  bool encrypt_at_rest = false;
  std::optional<std::string> encryption_key_file;
  std::optional<std::string> archive_key;
  bool encrypt_all = false;
  bool edge_mode = false;
  uint64_t max_hot_buffer_size = 10000;
  std::string idempotency_db_path = "idempotency.db";
  std::string idempotency_bloom_path = "idempotency.bloom";
  bool recover_from_wal = true;
  std::optional<uint64_t> memory_limit;
  std::optional<uint64_t> queue_limit;
  std::optional<int64_t> memory_ttl_days;
  bool pii_strip_l0 = false;
  bool pii_strip_l1 = true;
  bool pii_strip_l2 = true;
  bool wal_encrypt_at_rest = false;
  std::optional<std::string> wal_key;
  std::optional<std::string> semantic_key;
  std::optional<std::string> archive_passphrase;
  bool episodic_autogrow = true;
  uint64_t episodic_mmap_size_bytes = 67108864;
  uint64_t embedding_dim = 768;
  bool simple_mode = false;
  bool load_state = false;
  std::string auth_db_path = "auth_tokens.db";
  std::optional<std::string> auth_db_key;
  std::optional<std::string> emotion_model_path;
  std::filesystem::path salt_path = "velmorinth.salt";
  ScoringWeights scoring;
  uint64_t ann_dimensions = 768;
  uint64_t consolidation_interval_secs = 300;
  std::string log_level = "info";
  std::string metrics_endpoint = "127.0.0.1:9090";
  BackupConfig backup;
  SecurityConfig security;

  bool operator==(const BrainConfig&) const = default;
};

// The per-user roaming application-data folder: $XDG_DATA_HOME when set and
// absolute, else $HOME/.local/share when HOME is set and not empty, else
// nothing (the user database is not consulted, so the answer depends on the
// environment alone).
std::optional<std::filesystem::path> roaming_data_dir();
// The same rule over given values of XDG_DATA_HOME and HOME.
std::optional<std::filesystem::path> roaming_data_dir_for(const std::optional<std::string>& xdg_data_home,
                                                          const std::optional<std::string>& home);

// The default state-database path: roaming folder (or "."), then
// "velmorinth", then "brain_state.db". Creates nothing.
std::filesystem::path default_db_path();
std::filesystem::path default_db_path_in(const std::optional<std::filesystem::path>& roaming);

// Every default, with db_path from one call of default_db_path().
BrainConfig default_config();
BrainConfig default_config_in(const std::optional<std::filesystem::path>& roaming);

// An independent copy: every text and path duplicated.
inline BrainConfig clone_config(const BrainConfig& c) { return c; }

}  // namespace brain_core
