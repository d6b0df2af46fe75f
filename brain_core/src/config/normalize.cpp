/*
 * Completes a loaded record: joins relative paths to a folder, spreads the encryption switch over
 * its related flags and swaps full-size defaults for edge ones. The folder for the other paths is
 * the parent of the resolved db_path, so that key has to be settled first. Functions taking the
 * roaming folder or NormalizeInputs work from their arguments, while their shorter counterparts
 * query the process. Range checks are left to validate_config, which expects a normalised record.
 */
#include "config/normalize.hpp"

#include <cstdlib>
#include <vector>

#include "core/env_switch.hpp"

namespace brain_core {

namespace fs = std::filesystem;

// Works on the text alone, without touching the file system. /a/b/ gives /a, a/./b gives a, ./a
// gives a single dot, and a gives the empty path; / and the empty path have no parent. A ".."
// segment is treated like an ordinary name.
std::optional<fs::path> config_path_parent(const fs::path& path) {
  const std::string& s = path.native();
  // Components as (begin, end) byte ranges: the root, then the non-empty
  // segments, where "." counts only as the very first segment of a relative path.
  std::vector<std::pair<size_t, size_t>> comps;
  size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    comps.emplace_back(0, 1);
    i = 1;
  }
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view seg(s.data() + i, j - i);
    bool leading_dot = comps.empty() && i == 0;
    if (!seg.empty() && (seg != "." || leading_dot)) comps.emplace_back(i, j);
    i = j + 1;
  }
  if (comps.empty()) return std::nullopt;
  // The slash test is needed because a one-letter relative name such as a also occupies the range
  // 0 to 1.
  if (comps.size() == 1 && comps[0] == std::pair<size_t, size_t>{0, 1} && s[0] == '/') return std::nullopt;
  if (comps.size() == 1) return fs::path();  // a single relative name
  // Cutting at the end of the last but one component drops the separators after it: /a//b gives
  // /a.
  return fs::path(s.substr(0, comps[comps.size() - 2].second));
}

fs::path default_data_dir_in(const std::optional<fs::path>& roaming) {
  auto parent = config_path_parent(default_db_path_in(roaming));
  return parent ? *parent : fs::path(".");
}

fs::path default_data_dir() { return default_data_dir_in(roaming_data_dir()); }

std::string resolve_config_path(std::string_view value, const fs::path& folder) {
  if (!value.empty() && value.front() == '/') return std::string(value);
  // With folder /data, wal becomes /data/wal and an empty value becomes /data/. Parts such as ".."
  // are kept as written.
  return (folder / fs::path(std::string(value))).native();
}

NormalizeInputs process_normalize_inputs() {
  NormalizeInputs in;
  in.roaming = roaming_data_dir();
  // Copied at once, since a later change of the environment may invalidate the pointer getenv
  // returns.
  if (const char* v = std::getenv("VELMORINTH_ENCRYPT_AT_REST")) in.encrypt_at_rest_var = std::string(v);
  return in;
}

namespace {

void resolve_path_key(fs::path& key, const fs::path& folder) { key = fs::path(resolve_config_path(key.native(), folder)); }
void resolve_text_key(std::string& key, const fs::path& folder) { key = resolve_config_path(key, folder); }
void resolve_optional_key(std::optional<std::string>& key, const fs::path& folder) {
  if (key.has_value()) resolve_text_key(*key, folder);  // present, even empty, is resolved
}

}  // namespace

BrainConfig normalize_config_paths_with(BrainConfig c, const NormalizeInputs& in) {
  const fs::path default_dir = default_data_dir_in(in.roaming);
  resolve_path_key(c.db_path, default_dir);
  // A db_path of x/brain.db under default folder /d resolves to /d/x/brain.db, so the relative
  // paths below land in /d/x, not /d. The fallback covers a db_path without a parent, such as /.
  const fs::path data_dir = config_path_parent(c.db_path).value_or(default_data_dir_in(in.roaming));

  resolve_text_key(c.wal_path, data_dir);
  resolve_text_key(c.archive_path, data_dir);
  resolve_text_key(c.semantic_path, data_dir);
  resolve_path_key(c.episodic_path, data_dir);
  resolve_text_key(c.idempotency_db_path, data_dir);
  resolve_text_key(c.idempotency_bloom_path, data_dir);
  resolve_text_key(c.auth_db_path, data_dir);
  resolve_path_key(c.salt_path, data_dir);
  resolve_text_key(c.backup.backup_dir, data_dir);
  resolve_text_key(c.security.secret_key_file, data_dir);
  resolve_text_key(c.security.audit_log_path, data_dir);
  resolve_optional_key(c.encryption_key_file, data_dir);
  resolve_optional_key(c.emotion_model_path, data_dir);

  // The switch only ever turns encryption on.
  if (switch_value_on(in.encrypt_at_rest_var) || c.encrypt_at_rest) {
    c.enable_encryption = true;
    c.encrypt_at_rest = true;
    c.encrypt_all = true;
    c.wal_encrypt_at_rest = true;
  }

  // Edge mode replaces only values still equal to the full-size defaults.
  if (c.edge_mode) {
    if (c.max_hot_buffer_size == 10000) c.max_hot_buffer_size = 64;
    if (c.episodic_mmap_size_bytes == 67108864) c.episodic_mmap_size_bytes = 4194304;
    // Must precede the next line, which copies the result: 768 for both ends as 384 for both,
    // while embedding_dim 512 with ann_dimensions 768 ends as 512 for both.
    if (c.embedding_dim == 768) c.embedding_dim = 384;
    if (c.ann_dimensions == 768 || c.ann_dimensions == 0) c.ann_dimensions = c.embedding_dim;
  }
  if (c.ann_dimensions == 0) c.ann_dimensions = c.embedding_dim;
  return c;
}

BrainConfig normalize_config_paths(BrainConfig config) {
  return normalize_config_paths_with(std::move(config), process_normalize_inputs());
}

Result<void, BrainError> validate_config(const BrainConfig& c) {
  struct Rule {
    bool fails;
    const char* message;
  };
  // The order decides which message appears when several rules fail, as the loop returns the
  // first. If both dimensions are 0, ann_dimensions is named. The lower bounds are inclusive:
  // wal_max_bytes of 1048576 passes and 1048575 fails.
  const Rule rules[] = {
      {c.pool_size == 0, "pool_size must be > 0"},
      {c.ann_dimensions == 0, "ann_dimensions must be > 0"},
      {c.embedding_dim == 0, "embedding_dim must be > 0"},
      {c.max_hot_buffer_size == 0, "max_hot_buffer_size must be > 0"},
      {c.security.access_token_ttl_secs == 0, "security.access_token_ttl_secs must be > 0"},
      {c.security.refresh_token_ttl_secs == 0, "security.refresh_token_ttl_secs must be > 0"},
      {c.idempotency_db_path.empty(), "idempotency_db_path must not be empty"},
      {c.wal_max_bytes < 1048576, "wal_max_bytes must be at least 1MB"},
      {c.episodic_mmap_size_bytes < 65536, "episodic_mmap_size_bytes must be at least 64KB"},
  };
  for (const Rule& r : rules) {
    if (r.fails) return fail(BrainError::config_error(r.message));
  }
  return {};
}

}  // namespace brain_core
