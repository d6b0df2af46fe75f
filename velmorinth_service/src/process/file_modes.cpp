/*
 * Finds the data paths that group or others may read and words one warning about them. The first
 * function gathers candidates from the data folder and the configuration, then filters, sorts and
 * dedupes them; the second turns that list into text. Modes are read and left unchanged.
 */
#include "process/file_modes.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace velmorinth_service {

namespace fs = std::filesystem;

namespace {

bool readable_by_others(const fs::path& p) {
  struct stat st {};
  // lstat looks at a link itself, so a symbolic link is skipped whatever its target allows. A path
  // that does not exist also counts as not readable.
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace

std::vector<fs::path> data_paths_readable_by_others(const brain_core::BrainConfig& config) {
  std::vector<fs::path> candidates;
  const fs::path data_dir = config.db_path.parent_path();
  if (!data_dir.empty()) {
    candidates.push_back(data_dir);
    std::error_code ec;
    // The error_code forms keep an unreadable folder from throwing; entries found before an error
    // stay in the list.
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      candidates.push_back(it->path());
    }
  }
  for (const fs::path& p : {config.db_path, fs::path(config.wal_path), fs::path(config.archive_path),
                            fs::path(config.semantic_path), config.episodic_path, fs::path(config.idempotency_db_path),
                            fs::path(config.idempotency_bloom_path), fs::path(config.auth_db_path), config.salt_path,
                            fs::path(config.backup.backup_dir), fs::path(config.security.secret_key_file),
                            fs::path(config.security.audit_log_path)}) {
    candidates.push_back(p);
  }
  if (config.encryption_key_file) candidates.emplace_back(*config.encryption_key_file);

  std::vector<fs::path> out;
  for (fs::path& p : candidates) {
    // Normalising turns "data/./a.db" into "data/a.db", so two spellings of one path become equal
    // and unique, which needs sorted input, drops one.
    if (!p.empty() && readable_by_others(p)) out.push_back(p.lexically_normal());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string readable_data_files_warning(const std::vector<fs::path>& paths, size_t shown) {
  if (paths.empty()) return {};
  std::string text =
      "data files readable by other users (made before the service kept them private; folders and files it makes "
      "now are 0700 and 0600; chmod these to match): ";
  for (size_t i = 0; i < paths.size() && i < shown; ++i) {
    if (i > 0) text += ", ";
    text += paths[i].string();
  }
  // With 25 paths and 20 shown, the text ends in " and 5 more".
  if (paths.size() > shown) text += " and " + std::to_string(paths.size() - shown) + " more";
  return text;
}

}  // namespace velmorinth_service
