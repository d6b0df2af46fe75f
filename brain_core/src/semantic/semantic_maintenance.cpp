// Reset and compaction of the semantic store.
//
// Both replace the payload file and its index folder while the store stays
// open. An open file or index folder must not be deleted or moved, so the
// store first moves onto a placeholder pair, replaces the live names while
// nothing holds them, and then opens the live pair again. Work names, all in
// the store folder:
//
//   semantic_payloads.reset.dummy, semantic_payloads.reset.idx
//       reset's placeholder pair
//   semantic_payloads.compact.dat, semantic_payloads.compact.idx
//       the compacted pair, built whole before anything live is touched
//   semantic_payloads.dummy, semantic_payloads.dummy.idx
//       compaction's placeholder pair
//   semantic_payloads.dat.bak_<T>, semantic_payloads.idx.bak_<T>
//       the pair a compaction replaced; T is the swap's time in microseconds.
//       The newest three pairs are kept, older ones deleted.
//
// Leftover work paths of an interrupted run are removed when the next run
// starts. When a compaction cannot move the compacted pair in, it puts the
// previous pair back under the live names and reopens it. When the store
// cannot open a live pair again at all, it stays on its placeholder pair and
// refuses payload reads and writes (which would otherwise land in a file the
// next reset or compaction deletes) until a reset succeeds or it is reopened.
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "core/file_io.hpp"
#include "semantic/semantic_store.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kResetDummy = "semantic_payloads.reset.dummy";
constexpr const char* kResetDummyIndex = "semantic_payloads.reset.idx";
constexpr const char* kCompactFile = "semantic_payloads.compact.dat";
constexpr const char* kCompactIndex = "semantic_payloads.compact.idx";
constexpr const char* kCompactDummy = "semantic_payloads.dummy";
constexpr const char* kCompactDummyIndex = "semantic_payloads.dummy.idx";
constexpr std::string_view kFileBackupPrefix = "semantic_payloads.dat.bak_";
constexpr std::string_view kIndexBackupPrefix = "semantic_payloads.idx.bak_";

// The T of a backup name "<prefix><decimal T>", or nothing for other names.
std::optional<uint64_t> backup_time(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size()) return std::nullopt;
  uint64_t t = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9' || t > (UINT64_MAX - 9) / 10) return std::nullopt;
    t = t * 10 + static_cast<uint64_t>(c - '0');
  }
  return t;
}

}  // namespace

Status SemanticStore::semantic_reset() {
  // Its files go from here on, whether or not the reset ends well.
  if (full_write_) full_write_->state_replaced("the semantic store was reset");
  Status s = ensure_dir(folder_);
  if (!s.ok()) return s;
  const fs::path dummy = path_of(kResetDummy);
  const fs::path dummy_index = path_of(kResetDummyIndex);
  remove_path(dummy);
  remove_path(dummy_index);

  auto placeholder = PayloadLog::open(dummy, dummy_index, PayloadLog::Mode::kTruncate);
  if (!placeholder.ok()) return fail(std::move(placeholder).error());
  payloads_ = std::move(*placeholder);  // releases the live pair

  remove_path(path_of(kSemanticStateMark));
  remove_path(path_of(kSemanticStateFile));
  remove_path(path_of(kSemanticStateDelta));
  remove_path(path_of(kSemanticPayloadFile));
  remove_path(path_of(kSemanticPayloadIndex));

  auto live = PayloadLog::open(path_of(kSemanticPayloadFile), path_of(kSemanticPayloadIndex), PayloadLog::Mode::kKeep);
  if (!live.ok()) {
    unavailable_ = "semantic payload files unavailable after a failed reset: " + live.error();
    log_->error("{}", *unavailable_);
    return fail(std::move(live).error());
  }
  payloads_ = std::move(*live);  // releases the placeholder pair
  (void)fsync_dir(folder_);      // the deletions are done; a failed folder sync only weakens power-loss safety

  state_ = SemanticPersist{};
  state_.index = semantic_empty_index(dim_);
  mapped_files_.clear();  // no vector of the state lies in them now
  index_replaced();
  sync_scan_layout(/*fresh=*/true);
  first_position_.clear();
  duplicates_ = 0;
  ++changes_;
  // A training job out now trained on entries that are gone.
  ++generation_;
  job_out_ = false;
  training_requested_ = false;
  unavailable_.reset();
  // No file holds the state now, and every vector left.
  files_.reset();
  ++files_epoch_;
  restart_log(false);
  left_.clear();
  left_complete_ = false;

  remove_path(dummy);
  remove_path(dummy_index);
  return {};
}

Status SemanticStore::compact_payloads_into(const fs::path& file, const fs::path& index) const {
  auto out = PayloadLog::open(file, index, PayloadLog::Mode::kTruncate);
  if (!out.ok()) return fail(std::move(out).error());
  // One record per occurrence of an id that has content; an id stored twice
  // is copied twice and its index entry names the later copy.
  const std::vector<MemoryId> ids = state_.ids;
  for (const MemoryId& id : ids) {
    auto content = payloads_.read(id, key_);
    if (!content.ok()) return fail(std::move(content).error());
    if (!content->has_value()) continue;
    Status s = out->append(id, **content, key_);
    if (!s.ok()) return s;
  }
  Status s = out->sync();
  out->close();
  return s;
}

Status SemanticStore::semantic_compact() {
  Status s = check_available();
  if (!s.ok()) return s;
  const fs::path live_file = path_of(kSemanticPayloadFile);
  const fs::path live_index = path_of(kSemanticPayloadIndex);
  const fs::path compact_file = path_of(kCompactFile);
  const fs::path compact_index = path_of(kCompactIndex);
  const fs::path dummy = path_of(kCompactDummy);
  const fs::path dummy_index = path_of(kCompactDummyIndex);

  // A leftover compacted index would carry entries of an earlier run.
  remove_path(compact_index);
  s = compact_payloads_into(compact_file, compact_index);
  if (!s.ok()) return s;

  remove_path(dummy);
  remove_path(dummy_index);
  auto placeholder = PayloadLog::open(dummy, dummy_index, PayloadLog::Mode::kTruncate);
  if (!placeholder.ok()) return fail(std::move(placeholder).error());
  payloads_ = std::move(*placeholder);  // releases the live pair

  const std::string t = std::to_string(clock_->now_micros());
  const fs::path file_backup = path_of(std::string(kFileBackupPrefix) + t);
  const fs::path index_backup = path_of(std::string(kIndexBackupPrefix) + t);
  const bool file_backed_up = path_exists(live_file) && rename_path(live_file, file_backup).ok();
  const bool index_backed_up = path_exists(live_index) && rename_path(live_index, index_backup).ok();

  bool file_moved_in = false;
  s = rename_path(compact_file, live_file);
  if (s.ok()) {
    file_moved_in = true;
    s = rename_path(compact_index, live_index);
  }
  if (!s.ok()) {
    // Put the previous pair back under the live names, so that the file and
    // the index the store reopens belong together.
    if (file_moved_in) (void)rename_path(live_file, compact_file);
    if (file_backed_up) (void)rename_path(file_backup, live_file);
    if (index_backed_up) (void)rename_path(index_backup, live_index);
  }
  (void)fsync_dir(folder_);  // a failed folder sync only weakens power-loss safety

  auto live = PayloadLog::open(live_file, live_index, PayloadLog::Mode::kKeep);
  if (!live.ok()) {
    unavailable_ = "semantic payload files unavailable after a failed compaction: " + live.error();
    log_->error("{}", *unavailable_);
    return s.ok() ? fail(std::move(live).error()) : s;
  }
  payloads_ = std::move(*live);  // releases the placeholder pair
  remove_path(dummy);
  remove_path(dummy_index);
  if (!s.ok()) {
    log_->warn("semantic compaction could not move the compacted files in; kept the previous ones: {}", s.error());
    return s;
  }

  prune_backups();
  return semantic_save_state();
}

void SemanticStore::prune_backups() const {
  // The backups of each compaction, newest first.
  std::map<uint64_t, std::vector<fs::path>, std::greater<>> by_time;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto t = backup_time(name, kFileBackupPrefix);
    if (!t) t = backup_time(name, kIndexBackupPrefix);
    if (t) by_time[*t].push_back(it->path());
  }
  size_t seen = 0;
  for (const auto& [t, paths] : by_time) {
    if (++seen <= kSemanticBackupsKept) continue;
    for (const fs::path& p : paths) remove_path(p);
  }
}

}  // namespace brain_core
