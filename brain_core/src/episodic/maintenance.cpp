// Reset and compaction of the episodic store.
//
// Both replace the data file while the store has it mapped. Truncating or
// renaming a mapped file would leave the mapping pointing at pages that may
// vanish (SIGBUS), so the store first moves its mapping onto a small
// placeholder file beside the data file, works on the real file while nothing
// maps it, and maps it again at the end. Work files, all beside the data file
// N (episodic.dat):
//
//   N.reset.placeholder     reset's placeholder (slot size + 32 bytes)
//   N.compact.tmp           compaction's packed output, built whole before
//                           the live file is touched
//   N.compact.bak           the live file while the packed one is renamed in
//   N.compact.placeholder   compaction's placeholder
//
// A failure after the switch tries to map the live data file again (putting
// the backup back under its name first when the rename in failed), so the
// store keeps working on its old file instead of on the placeholder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/file_io.hpp"
#include "episodic/store.hpp"

namespace brain_core {

namespace {

std::filesystem::path sibling(const std::filesystem::path& data_path, const char* suffix) {
  std::filesystem::path p = data_path;
  p += suffix;
  return p;
}

void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(io_error_text("rename", from, errno));
  return {};
}

// Opens `path` as a fresh placeholder of one slot.
Result<MappedFile> open_placeholder(const std::filesystem::path& path, uint32_t slot_size) {
  return MappedFile::open(path, O_RDWR | O_CREAT | O_TRUNC, uint64_t{slot_size} + EPISODIC_HEADER_SIZE);
}

// Maps the data file again after a failed swap, if it still holds all its slots.
void remap_live_file(MappedFile& map, const std::filesystem::path& data_path, uint32_t slot_size,
                     uint32_t slot_count) {
  auto live = MappedFile::open(data_path, O_RDWR, 0);
  if (live.ok() && live->length() >= episodic_file_length(slot_size, slot_count)) map = std::move(*live);
}

}  // namespace

Status episodic_reset(EpisodicStore& s) {
  const std::filesystem::path parent = s.data_path_.parent_path();
  Status dir = ensure_dir(parent.empty() ? std::filesystem::path(".") : parent);
  if (!dir.ok()) return dir;
  if (s.data_path_.filename().empty()) return fail("episodic data_path has no filename");
  const std::filesystem::path placeholder_path = sibling(s.data_path_, ".reset.placeholder");
  remove_quietly(placeholder_path);

  const uint32_t slot_size = s.slot_size_;
  const uint32_t slot_count = s.slots_.slot_count();
  auto placeholder = open_placeholder(placeholder_path, slot_size);
  if (!placeholder.ok()) return fail(std::move(placeholder).error());
  s.map_ = std::move(*placeholder);

  auto data = MappedFile::open(s.data_path_, O_RDWR | O_CREAT | O_TRUNC, episodic_file_length(slot_size, slot_count));
  if (!data.ok()) {
    remap_live_file(s.map_, s.data_path_, slot_size, slot_count);
    return fail(std::move(data).error());
  }
  // The file is empty, so this writes a new header with used 0 and flushes it.
  auto header = episodic_header(*data, slot_size, slot_count);
  if (!header.ok()) return fail(std::move(header).error());
  s.map_ = std::move(*data);

  s.set_entries({}, slot_count, 0);
  auto index = EpisodicVectorIndex::create(s.embedding_dim_);
  if (!index.ok()) return fail(std::move(index).error());
  {
    auto alone = s.index_alone();
    s.index_ = std::move(*index);
  }

  remove_quietly(s.idx_path_);
  remove_quietly(s.hnsw_path_);
  Status saved = save_episodic_index(s);
  if (saved.ok()) saved = save_episodic_vector_index(s);
  remove_quietly(placeholder_path);
  return saved;
}

Status episodic_compact(EpisodicStore& s) {
  if (s.data_path_.filename().empty()) return fail("episodic data_path has no filename");
  const std::filesystem::path tmp_path = sibling(s.data_path_, ".compact.tmp");
  const std::filesystem::path bak_path = sibling(s.data_path_, ".compact.bak");
  const std::filesystem::path placeholder_path = sibling(s.data_path_, ".compact.placeholder");
  remove_quietly(tmp_path);
  remove_quietly(bak_path);
  remove_quietly(placeholder_path);

  const uint32_t slot_size = s.slot_size_;
  const uint32_t slot_count = s.slots_.slot_count();
  std::vector<Bytes> payloads;
  payloads.reserve(s.entries_.size());
  for (const auto& e : s.entries_) {
    if (!episodic_slot_fits(s.map_, e.slot, slot_size, e.len)) return fail("slot out of bounds");
    payloads.push_back(episodic_read_slot(s.map_, e.slot, slot_size, e.len));
  }

  // Build the packed file completely before the live one is touched.
  {
    auto out = MappedFile::open(tmp_path, O_RDWR | O_CREAT | O_TRUNC, episodic_file_length(slot_size, slot_count));
    if (!out.ok()) return fail(std::move(out).error());
    auto header = episodic_header(*out, slot_size, slot_count);
    if (!header.ok()) return fail(std::move(header).error());
    const auto n = static_cast<uint32_t>(payloads.size());
    episodic_set_used(*out, n);
    for (uint32_t i = 0; i < n; ++i) {
      if (!episodic_slot_fits(*out, i, slot_size, slot_size - 4)) return fail("slot out of bounds");
      episodic_write_slot(*out, i, slot_size, payloads[i]);
    }
    Status flushed = out->flush();
    if (!flushed.ok()) return flushed;
  }

  auto placeholder = open_placeholder(placeholder_path, slot_size);
  if (!placeholder.ok()) return fail(std::move(placeholder).error());
  s.map_ = std::move(*placeholder);

  std::error_code ec;
  if (std::filesystem::exists(s.data_path_, ec)) {
    Status moved = rename_file(s.data_path_, bak_path);
    if (!moved.ok()) {
      remap_live_file(s.map_, s.data_path_, slot_size, slot_count);
      return moved;
    }
  }
  Status swapped = rename_file(tmp_path, s.data_path_);
  if (!swapped.ok()) {
    if (rename_file(bak_path, s.data_path_).ok()) remap_live_file(s.map_, s.data_path_, slot_size, slot_count);
    return swapped;
  }
  Status synced = fsync_dir(s.data_path_.parent_path());
  remove_quietly(bak_path);
  remove_quietly(placeholder_path);

  // The packed file is live from here on: the entries follow it before
  // anything else can fail, so a later save never pairs old slot numbers
  // with the packed file.
  std::vector<EpisodicIndexEntry> packed = s.entries_;
  for (size_t i = 0; i < packed.size(); ++i) packed[i].slot = static_cast<uint32_t>(i);
  const auto packed_count = static_cast<uint32_t>(packed.size());
  s.set_entries(std::move(packed), slot_count, packed_count);
  // The saved list still names the old slots: it follows the packed file
  // before any later step can fail. When it cannot be saved it goes, since
  // an empty store (refilled from the log) is better than one that hands
  // out other memories' bytes.
  if (Status listed = save_episodic_index(s); !listed.ok()) {
    remove_quietly(s.idx_path_);
    return listed;
  }

  auto live = MappedFile::open(s.data_path_, O_RDWR, 0);
  if (!live.ok()) return fail(std::move(live).error());
  s.map_ = std::move(*live);
  if (!synced.ok()) return synced;

  // Removed and evicted vectors keep their room in the graph; once they
  // outnumber the live ones, rebuild the graph from the live vectors.
  {
    auto alone = s.index_alone();
    const EpisodicVectorIndex& index = s.index_;
    if (index.stored() - index.size() > index.size()) {
      auto rebuilt = index.without_removed();
      if (!rebuilt.ok()) return fail(std::move(rebuilt).error());
      s.index_ = std::move(*rebuilt);
    }
  }

  Status saved = save_episodic_index(s);
  if (!saved.ok()) return saved;
  return save_episodic_vector_index(s);
}

}  // namespace brain_core
