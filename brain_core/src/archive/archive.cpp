// Opening, reset and encryption set-up of the archive.
//
// Reset never deletes a file or index folder that the archive holds open.
// Each of the five flat files and three indexes is first switched to a
// placeholder beside it, the live names are deleted and opened afresh, and
// the placeholders are deleted last:
//
//   archive_log.dat       archive.reset.dummy
//   archive_payloads.dat  archive_payloads.reset.dummy
//   pii.enc               pii.reset.dummy
//   archive_tags.dat      archive_tags.reset.dummy
//   audit.log             audit.reset.dummy
//   archive_uuid.idx/     archive_uuid.reset.dummy.idx/
//   archive_time.idx/     archive_time.reset.dummy.idx/
//   archive_tags.idx/     archive_tags.reset.dummy.idx/
#include "archive/archive.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <system_error>

#include "core/file_io.hpp"
#include "core/kv_index.hpp"
#include "core/log.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

struct FileSlot {
  FrameFile Archive::*file;
  const char* live;
  const char* placeholder;
};

struct IndexSlot {
  std::unique_ptr<KvIndex> Archive::*index;
  const char* live;
  const char* placeholder;
};

// Puts a newly opened file in place of the one in `slot`, closing the old one.
Status switch_file(FrameFile& slot, const fs::path& path, bool truncate) {
  auto opened = FrameFile::open(path, truncate);
  if (!opened.ok()) return fail(std::move(opened).error());
  FrameFile old = std::move(slot);
  slot = std::move(*opened);
  (void)old.close();
  return {};
}

Status switch_index(std::unique_ptr<KvIndex>& slot, const fs::path& folder) {
  auto opened = KvIndex::open(folder);
  if (!opened.ok()) return fail(std::move(opened).error());
  std::unique_ptr<KvIndex> old = std::move(slot);
  slot = std::move(*opened);
  if (old) (void)old->close();
  return {};
}

}  // namespace

// The order in which files and indexes are opened, switched and deleted.
struct ArchiveSlots {
  static constexpr std::array<FileSlot, 5> files{{
      {&Archive::log_file_, ARCHIVE_LOG_FILE, "archive.reset.dummy"},
      {&Archive::payload_file_, ARCHIVE_PAYLOAD_FILE, "archive_payloads.reset.dummy"},
      {&Archive::pii_file_, ARCHIVE_PII_FILE, "pii.reset.dummy"},
      {&Archive::tag_file_, ARCHIVE_TAGS_FILE, "archive_tags.reset.dummy"},
      {&Archive::audit_file_, AUDIT_LOG_FILE, "audit.reset.dummy"},
  }};
  static constexpr std::array<IndexSlot, 3> indexes{{
      {&Archive::uuid_index_, ARCHIVE_UUID_INDEX, "archive_uuid.reset.dummy.idx"},
      {&Archive::time_index_, ARCHIVE_TIME_INDEX, "archive_time.reset.dummy.idx"},
      {&Archive::tags_index_, ARCHIVE_TAGS_INDEX, "archive_tags.reset.dummy.idx"},
  }};
};

Archive::Archive(fs::path root, ArchiveOptions options)
    : root_(std::move(root)),
      options_(std::move(options)),
      log_(module_logger("brain_core::archive")),
      tag_members_(options_.tag_members_min_ids, options_.tag_members_max_ids) {
  if (!options_.clock) options_.clock = system_clock();
  tag_compaction_floor_ = options_.tag_compaction_min_dead_bytes;
}

// The head of the last frames reaches audit.chain before the files close.
Archive::~Archive() { audit_chain_flush(); }

Status Archive::open_files(bool truncate) {
  for (const FileSlot& slot : ArchiveSlots::files) {
    Status s = switch_file(this->*slot.file, path_of(slot.live), truncate);
    if (!s.ok()) return s;
  }
  return {};
}

Status Archive::open_indexes() {
  for (const IndexSlot& slot : ArchiveSlots::indexes) {
    Status s = switch_index(this->*slot.index, path_of(slot.live));
    if (!s.ok()) return s;
  }
  return {};
}

Result<std::unique_ptr<Archive>> archive_open(const fs::path& root, ArchiveOptions options) {
  Status made = ensure_dir(root);
  if (!made.ok()) return fail(std::move(made).error());
  // On a failure the archive is destroyed, closing whatever it opened.
  std::unique_ptr<Archive> archive(new Archive(root, std::move(options)));
  Status s = archive->open_files(/*truncate=*/false);
  if (s.ok()) s = archive->open_indexes();
  if (!s.ok()) return fail(std::move(s).error());
  Status settled = archive->recover_tag_compaction();
  if (!settled.ok()) {
    // Tag operations try again before they run; memories stay readable.
    archive->log_->warn("archive tag index not rebuilt yet: {}", settled.error());
  }
  archive->load_chain_head();
  return archive;
}

void Archive::archive_enable_encryption(std::string passphrase, const InstallationSalt& salt) {
  master_key_.emplace(derive_data_key(passphrase, salt));
  passphrase_ = std::move(passphrase);
  salt_ = salt;
  user_keys_.clear();
}

Status Archive::archive_reset() {
  Status s = ensure_dir(root_);
  if (!s.ok()) return s;

  // Every handle onto a placeholder, so no live name is open while deleted.
  for (const FileSlot& slot : ArchiveSlots::files) {
    remove_path(path_of(slot.placeholder));
    s = switch_file(this->*slot.file, path_of(slot.placeholder), /*truncate=*/true);
    if (!s.ok()) return s;
  }
  chain_head_ = Digest32{};
  audit_chain_save();
  for (const IndexSlot& slot : ArchiveSlots::indexes) {
    remove_path(path_of(slot.placeholder));
    s = switch_index(this->*slot.index, path_of(slot.placeholder));
    if (!s.ok()) return s;
  }

  for (const FileSlot& slot : ArchiveSlots::files) remove_path(path_of(slot.live));
  for (const IndexSlot& slot : ArchiveSlots::indexes) remove_path(path_of(slot.live));
  remove_path(path_of(AUDIT_CHAIN_FILE));
  reset_tag_state();

  // Truncating as well: a live file whose deletion failed must still come back empty.
  s = open_files(/*truncate=*/true);
  if (!s.ok()) return s;
  chain_head_ = Digest32{};
  audit_chain_save();
  s = open_indexes();
  if (!s.ok()) return s;

  for (const FileSlot& slot : ArchiveSlots::files) remove_path(path_of(slot.placeholder));
  for (const IndexSlot& slot : ArchiveSlots::indexes) remove_path(path_of(slot.placeholder));
  return {};
}

}  // namespace brain_core
