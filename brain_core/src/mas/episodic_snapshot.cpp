/*
 * Takes and restores the episodic snapshot in steps that share fixed file names in one folder. The
 * copy step leaves the vector graph under a `.tmp` name and links the entry list; the mark step
 * picks up that same `.tmp` file, renames it and writes the mark last. Installing goes the other
 * way: it reads the mark, checks the files against it, and only then replaces the live ones.
 * Forgetting removes all of these names.
 */
#include "mas/episodic_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.hpp"
#include "episodic/store.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLiveIdx = "episodic.idx";
constexpr const char* kLiveHnsw = "episodic.hnsw";
constexpr const char* kSnapIdx = "episodic.snap.idx";
constexpr const char* kSnapHnsw = "episodic.snap.hnsw";
constexpr const char* kMark = "episodic.snap.mark";

// Makes `to` name the file `from` names, replacing `to` atomically.
Status link_over(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  tmp += ".link-tmp";
  (void)::unlink(tmp.c_str());
  // `link` fails when its target exists, so a temporary name left by an earlier call has to be
  // gone first.
  if (::link(from.c_str(), tmp.c_str()) != 0) return fail(io_error_text("link", from, errno));
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    // Saved before the `unlink`, which may overwrite `errno`.
    const int err = errno;
    (void)::unlink(tmp.c_str());
    return fail(io_error_text("rename", tmp, err));
  }
  return {};
}

}  // namespace

Status episodic_snapshot_copy(EpisodicStore& store) {
  const fs::path folder = store.data_path().parent_path();
  // The entry list (small, after the payloads' flush) and the vector graph
  // at the same moment, so they agree; the graph's file is synced later.
  fs::path tmp = folder / kSnapHnsw;
  tmp += ".tmp";
  if (auto s = save_episodic_snapshot_copy(store, tmp); !s) return s;
  // Linked only after the save succeeded: on a failed save the earlier linked list stays as it
  // was.
  return link_over(folder / kLiveIdx, folder / kSnapIdx);
}

Status episodic_snapshot_mark(const fs::path& folder, const WalPosition& w) {
  fs::path tmp = folder / kSnapHnsw;
  tmp += ".tmp";
  {
    auto file = File::open(tmp, O_RDONLY);
    if (!file) return fail(file.error());
    // Synced before the rename, so the final name never stands for a graph that is not yet on
    // disk.
    if (auto s = file->sync(); !s) return s;
  }
  if (::rename(tmp.c_str(), (folder / kSnapHnsw).c_str()) != 0) return fail(io_error_text("rename", tmp, errno));
  // Makes the rename here and the link from the copy step durable before a mark describes them.
  if (auto s = fsync_dir(folder); !s) return s;
  SnapshotMark mark;
  mark.watermark = w;
  for (const char* name : {kSnapIdx, kSnapHnsw}) {
    auto file = describe_snapshot_file(folder, name);
    if (!file) return fail(file.error());
    mark.files.push_back(std::move(*file));
  }
  return write_snapshot_mark(folder / kMark, mark);
}

Result<SnapshotMark> episodic_snapshot_install(const fs::path& folder) {
  auto mark = read_snapshot_mark(folder / kMark);
  if (!mark) return fail(mark.error());
  if (auto whole = verify_snapshot_files(folder, *mark); !whole) return fail(whole.error());
  if (auto s = link_over(folder / kSnapIdx, folder / kLiveIdx); !s) return fail(s.error());
  // Linked, not moved: the snapshot keeps its own names, so a start interrupted between the two
  // links can install it again.
  if (auto s = link_over(folder / kSnapHnsw, folder / kLiveHnsw); !s) return fail(s.error());
  if (auto s = fsync_dir(folder); !s) return fail(s.error());
  return mark;
}

Status episodic_set_aside_side_files(const fs::path& folder, int64_t now_micros) {
  if (auto s = episodic_snapshot_forget(folder); !s) return s;
  for (const char* name : {kLiveIdx, kLiveHnsw}) {
    const fs::path live = folder / name;
    const fs::path aside = folder / (std::string(name) + ".damaged-" + std::to_string(now_micros));
    // A missing live file counts as moved, so a folder holding only one of the two still succeeds.
    if (::rename(live.c_str(), aside.c_str()) != 0 && errno != ENOENT) return fail(io_error_text("rename", live, errno));
  }
  return fsync_dir(folder);
}

Status episodic_snapshot_forget(const fs::path& folder) {
  // The files go too: a checkpoint that copied them before and writes its
  // mark after this then names files that are gone, which start-up refuses.
  fs::path tmp_hnsw = folder / kSnapHnsw;
  tmp_hnsw += ".tmp";
  // The mark goes first: if a later unlink fails, what remains has no mark and is not installed.
  for (const fs::path& p : {folder / kMark, folder / kSnapIdx, folder / kSnapHnsw, tmp_hnsw}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(io_error_text("unlink", p, errno));
  }
  return fsync_dir(folder);
}

}  // namespace brain_core
