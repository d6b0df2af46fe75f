#include "mas/startup/episodic_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "episodic/index_file.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kLiveIdx = "episodic.idx";
constexpr const char* kLiveHnsw = "episodic.hnsw";
constexpr const char* kSnapIdx = "episodic.snap.idx";
constexpr const char* kMark = "episodic.snap.mark";
// The older layout's copy of the vector index.
constexpr const char* kOlderSnapHnsw = "episodic.snap.hnsw";

// Makes `to` name the file `from` names, replacing `to` atomically.
Status link_over(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  tmp += ".link-tmp";
  (void)::unlink(tmp.c_str());
  if (::link(from.c_str(), tmp.c_str()) != 0) return fail(io_error_text("link", from, errno));
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(tmp.c_str());
    return fail(io_error_text("rename", tmp, err));
  }
  return {};
}

// A checkpoint's temporary for `p`; the store's own saves use "<name>.tmp".
fs::path tmp_of(const fs::path& p) {
  fs::path tmp = p;
  tmp += ".snap-tmp";
  return tmp;
}

}  // namespace

Result<EpisodicSnapshotCopied> episodic_snapshot_copy(EpisodicPart& episodic) {
  EpisodicSnapshotCopied out;
  size_t room = 0;
  {
    auto store = episodic.lock();
    out.data_path = store->data_path();
    room = store->vector_index().copy_room_hint();
  }
  const fs::path folder = out.data_path.parent_path();
  // Leftovers of a checkpoint that did not finish.
  for (const fs::path& p : {tmp_of(folder / kSnapIdx), tmp_of(folder / kLiveHnsw)}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(io_error_text("unlink", p, errno));
  }
  // The pages are made and touched before the hold, not during the copy.
  if (auto s = out.copy.graph.reserve(room); !s) return fail(s.error());

  auto store = episodic.lock();
  const auto t0 = SteadyClock::now();
  if (auto s = copy_episodic_snapshot(*store, out.copy); !s) return fail(s.error());
  for (auto [file, name] : {std::pair{&out.entries_tmp, kSnapIdx}, std::pair{&out.graph_tmp, kLiveHnsw}}) {
    auto made = File::open(tmp_of(folder / name), O_WRONLY | O_CREAT | O_TRUNC);
    if (!made) return fail(made.error());
    *file = std::move(*made);
  }
  out.held_ms = millis_since(t0);
  return out;
}

Status episodic_snapshot_write(EpisodicSnapshotCopied copied, const WalPosition& w) {
  const fs::path folder = copied.data_path.parent_path();
  const fs::path entries_tmp = copied.entries_tmp.path(), graph_tmp = copied.graph_tmp.path();
  auto failed = [&](std::string err) {
    (void)::unlink(entries_tmp.c_str());
    (void)::unlink(graph_tmp.c_str());
    return fail(std::move(err));
  };
  // The copied entries name payloads written before the copy: on disk
  // before any file names them.
  {
    auto data = File::open(copied.data_path, O_RDONLY);
    if (!data) return failed(data.error());
    if (auto s = data->datasync(); !s) return failed(s.error());
  }
  for (auto [file, bytes] : {std::pair{&copied.entries_tmp, ByteView(copied.copy.entries)},
                             std::pair{&copied.graph_tmp, copied.copy.graph.bytes()}}) {
    if (auto s = file->pwrite_all(0, bytes); !s) return failed(s.error());
    if (auto s = file->sync(); !s) return failed(s.error());
    if (auto s = file->close(); !s) return failed(s.error());
  }
  copied.copy = EpisodicSnapshotCopy();
  for (auto [tmp, name] : {std::pair{&entries_tmp, kSnapIdx}, std::pair{&graph_tmp, kLiveHnsw}}) {
    if (::rename(tmp->c_str(), (folder / name).c_str()) != 0) {
      const int err = errno;
      if (err == ENOENT) return failed("the snapshot was forgotten while it was written (a compaction or a reset)");
      return failed(io_error_text("rename", *tmp, err));
    }
  }
  if (auto s = fsync_dir(folder); !s) return s;
  SnapshotMark mark;
  mark.watermark = w;
  for (const char* name : {kSnapIdx, kLiveHnsw}) {
    auto file = describe_snapshot_file(folder, name);
    if (!file) return fail(file.error());
    mark.files.push_back(std::move(*file));
  }
  return write_snapshot_mark(folder / kMark, mark);
}

std::optional<WalPosition> episodic_snapshot_watermark(const fs::path& folder) {
  auto mark = read_snapshot_mark(folder / kMark);
  if (!mark) return std::nullopt;
  return mark->watermark;
}

Result<SnapshotMark> episodic_snapshot_install(const fs::path& folder) {
  auto mark = read_snapshot_mark(folder / kMark);
  if (!mark) return fail(mark.error());
  auto names = [&](const char* name) {
    return std::any_of(mark->files.begin(), mark->files.end(), [&](const SnapshotFile& f) { return f.name == name; });
  };
  const bool older = names(kOlderSnapHnsw);
  if (mark->files.size() != 2 || !names(kSnapIdx) || !(older || names(kLiveHnsw))) {
    return fail("the mark names other files");
  }
  if (auto whole = verify_snapshot_files(folder, *mark); !whole) return fail(whole.error());
  if (older) {
    // The older layout: its copy of the vector index becomes the store's
    // file, and the mark names it there.
    if (::rename((folder / kOlderSnapHnsw).c_str(), (folder / kLiveHnsw).c_str()) != 0) {
      return fail(io_error_text("rename", folder / kOlderSnapHnsw, errno));
    }
    for (SnapshotFile& f : mark->files) {
      if (f.name == kOlderSnapHnsw) f.name = kLiveHnsw;
    }
    if (auto s = fsync_dir(folder); !s) return fail(s.error());
    if (auto s = write_snapshot_mark(folder / kMark, *mark); !s) return fail(s.error());
  }
  // The live entry list is replaced whatever it holds; one that is damaged
  // is said, since nothing after this would show it.
  if (auto whole = check_episodic_index_length(folder / kLiveIdx); !whole) {
    module_logger("brain_core::mas")
        ->warn("MAS start-up: {} is damaged ({}); the checkpoint's entry list {} replaces it and the log after the "
               "checkpoint is replayed",
               (folder / kLiveIdx).string(), whole.error(), kSnapIdx);
  }
  if (auto s = link_over(folder / kSnapIdx, folder / kLiveIdx); !s) return fail(s.error());
  if (auto s = fsync_dir(folder); !s) return fail(s.error());
  return mark;
}

Status episodic_set_aside_side_files(const fs::path& folder, int64_t now_micros) {
  if (auto s = episodic_snapshot_forget(folder); !s) return s;
  for (const char* name : {kLiveIdx, kLiveHnsw}) {
    const fs::path live = folder / name;
    const fs::path aside = folder / (std::string(name) + ".damaged-" + std::to_string(now_micros));
    if (::rename(live.c_str(), aside.c_str()) != 0 && errno != ENOENT) return fail(io_error_text("rename", live, errno));
  }
  return fsync_dir(folder);
}

Status episodic_snapshot_forget(const fs::path& folder) {
  // The entry list goes too, and the temporaries of a checkpoint under way:
  // one that copied the store before this puts nothing in place, and one
  // that put its files in place before this and writes its mark after names
  // an entry list that is gone, which start-up refuses.
  for (const fs::path& p : {folder / kMark, folder / kSnapIdx, folder / kOlderSnapHnsw, tmp_of(folder / kSnapIdx),
                            tmp_of(folder / kLiveHnsw)}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(io_error_text("unlink", p, errno));
  }
  return fsync_dir(folder);
}

}  // namespace brain_core
