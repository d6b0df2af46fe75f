#include "mas/snapshot/episodic_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "episodic/index_file.hpp"
#include "mas/snapshot/delta_file.hpp"
#include "mas/snapshot/episodic_chain.hpp"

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

// The mark that stands while `placed`'s files are renamed into place: the
// files match it whichever side of the renames a crash leaves. With a
// standing mark of this layout it is that mark (its watermark, its delta
// files and the descriptions that still fit the files' lengths) with the new
// files named after it: the files it names hold every record up to its
// watermark with their pieces, the new ones without any, and the log after
// it replays over any mix. Without one, the new files at their own
// watermark.
SnapshotMark mark_across_placement(const fs::path& folder, const SnapshotMark& placed) {
  auto standing = read_snapshot_mark(folder / kMark);
  auto ours = [](const SnapshotFile& f) { return f.name == kSnapIdx || f.name == kLiveHnsw; };
  if (!standing || !std::all_of(standing->files.begin(), standing->files.end(), ours) ||
      placed.watermark < standing->watermark) {
    return placed;
  }
  SnapshotMark out;
  out.watermark = standing->watermark;
  bool all_fit = true;
  for (const SnapshotFile& f : standing->files) {
    std::error_code ec;
    const bool fits = std::filesystem::file_size(folder / f.name, ec) == f.size && !ec;
    all_fit = all_fit && fits;
    if (fits && std::find(out.files.begin(), out.files.end(), f) == out.files.end()) out.files.push_back(f);
  }
  // Pieces apply to the first description of a name, which must then be
  // the file they were written for.
  if (all_fit) out.deltas = standing->deltas;
  out.files.insert(out.files.end(), placed.files.begin(), placed.files.end());
  return out;
}

}  // namespace

Result<EpisodicSnapshotStream> episodic_snapshot_begin(EpisodicPart& episodic) {
  fs::path folder;
  {
    auto store = episodic.lock();
    folder = store->data_path().parent_path();
  }
  // Leftovers of a checkpoint that did not finish.
  for (const fs::path& p : {tmp_of(folder / kSnapIdx), tmp_of(folder / kLiveHnsw)}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(io_error_text("unlink", p, errno));
  }
  auto store = episodic.lock();
  const auto t0 = SteadyClock::now();
  EpisodicSnapshotStream out;
  out.data_path = store->data_path();
  for (auto [file, name] : {std::pair{&out.entries_tmp, kSnapIdx}, std::pair{&out.graph_tmp, kLiveHnsw}}) {
    auto made = File::open(tmp_of(folder / name), O_WRONLY | O_CREAT | O_TRUNC);
    if (!made) return fail(made.error());
    *file = std::move(*made);
  }
  auto temps = episodic_chain_temps(folder, /*rewrite=*/false);
  if (!temps) return fail(temps.error());
  out.chain_temps = std::move(*temps);
  out.start = episodic_begin_stream(*store);
  out.held_ms = millis_since(t0);
  return out;
}

Result<std::vector<SnapshotFile>> episodic_snapshot_stream(EpisodicPart& episodic, EpisodicSnapshotStream& stream,
                                                           size_t chunk_bytes, const EpisodicStreamGates& gates) {
  std::vector<SnapshotFile> files;
  auto entries = write_snapshot_file(stream.entries_tmp, kSnapIdx, stream.start.entries);
  if (!entries) return fail(entries.error());
  files.push_back(std::move(*entries));
  stream.start.entries = Bytes();

  uint64_t at = 0;
  auto graph = stream_saved_graph(
      stream.start.graph, chunk_bytes,
      [&](bool upper, size_t from, size_t to, Bytes& out) {
        // The graph's gate is taken under the store's lock, which is let go
        // for the copy.
        EpisodicStreamHold hold = episodic_stream_hold(*episodic.lock());
        if (gates.held) gates.held();
        return upper ? hold.upper(from, to, out) : hold.blocks(from, to, out);
      },
      [&](ByteView bytes) {
        Status s = stream.graph_tmp.pwrite_all(at, bytes);
        at += bytes.size();
        return s;
      },
      gates.between);
  if (!graph) return fail(graph.error());
  if (auto s = stream.graph_tmp.sync(); !s) return fail(s.error());
  files.push_back(SnapshotFile{kLiveHnsw, graph->size, graph->crc});
  return files;
}

Result<SnapshotMark> episodic_snapshot_place(EpisodicSnapshotStream& stream, const std::vector<SnapshotFile>& files,
                                             const WalPosition& w, const std::function<void()>& renaming) {
  const fs::path folder = stream.data_path.parent_path();
  const fs::path entries_tmp = stream.entries_tmp.path(), graph_tmp = stream.graph_tmp.path();
  auto failed = [&](std::string err) {
    (void)::unlink(entries_tmp.c_str());
    (void)::unlink(graph_tmp.c_str());
    return fail(std::move(err));
  };
  // The entries name payloads written before the stream began: on disk
  // before any file names them.
  {
    auto data = File::open(stream.data_path, O_RDONLY);
    if (!data) return failed(data.error());
    if (auto s = data->datasync(); !s) return failed(s.error());
  }
  for (File* f : {&stream.entries_tmp, &stream.graph_tmp}) {
    if (auto s = f->close(); !s) return failed(s.error());
  }
  SnapshotMark mark;
  mark.watermark = w;
  mark.files = files;
  const SnapshotMark across = mark_across_placement(folder, mark);
  constexpr const char* kForgotten = "the snapshot was forgotten while it was written (a compaction or a reset)";
  if (auto s = write_snapshot_mark(folder / kMark, across); !s) return failed(s.error());
  for (auto [tmp, name] : {std::pair{&entries_tmp, kSnapIdx}, std::pair{&graph_tmp, kLiveHnsw}}) {
    if (renaming) renaming();
    if (::rename(tmp->c_str(), (folder / name).c_str()) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        // The mark just written names files that were never put in place.
        (void)::unlink((folder / kMark).c_str());
        return failed(kForgotten);
      }
      return failed(io_error_text("rename", *tmp, err));
    }
  }
  if (auto s = fsync_dir(folder); !s) return fail(s.error());
  if (renaming) renaming();
  if (across != mark) {
    // The new files alone hold every record up to `w`: marked so until the
    // chain's first piece is. A forget since the renames removed the entry
    // list, and the mark naming it goes too.
    if (auto s = write_snapshot_mark(folder / kMark, mark); !s) return fail(s.error());
    if (!path_exists(folder / kSnapIdx)) {
      (void)::unlink((folder / kMark).c_str());
      return fail(kForgotten);
    }
  }
  return mark;
}

Result<SnapshotMark> episodic_snapshot_read_mark(const fs::path& folder) {
  auto mark = read_snapshot_mark(folder / kMark);
  if (!mark) return fail(mark.error());
  auto names = [&](const char* name) {
    return std::any_of(mark->files.begin(), mark->files.end(), [&](const SnapshotFile& f) { return f.name == name; });
  };
  const bool older = names(kOlderSnapHnsw);
  auto ours = [&](const SnapshotFile& f) {
    return f.name == kSnapIdx || f.name == (older ? kOlderSnapHnsw : kLiveHnsw);
  };
  if (!names(kSnapIdx) || !(older || names(kLiveHnsw)) ||
      !std::all_of(mark->files.begin(), mark->files.end(), ours)) {
    return fail("the mark names other files");
  }
  for (const SnapshotDelta& d : mark->deltas) {
    if (d.name != std::string(kSnapIdx) + ".delta" && d.name != std::string(kLiveHnsw) + ".delta") {
      return fail("the mark names other files");
    }
  }
  if (older) {
    // The older layout: its copy of the vector index becomes the store's
    // file, and the mark names it there (checked first: the copy replaces
    // the live file).
    if (auto whole = verify_snapshot_files(folder, *mark); !whole) return fail(whole.error());
    if (::rename((folder / kOlderSnapHnsw).c_str(), (folder / kLiveHnsw).c_str()) != 0) {
      return fail(io_error_text("rename", folder / kOlderSnapHnsw, errno));
    }
    for (SnapshotFile& f : mark->files) {
      if (f.name == kOlderSnapHnsw) f.name = kLiveHnsw;
    }
    if (auto s = fsync_dir(folder); !s) return fail(s.error());
    if (auto s = write_snapshot_mark(folder / kMark, *mark); !s) return fail(s.error());
  }
  return mark;
}

Status episodic_snapshot_link_live_entries(const fs::path& folder) {
  // Already the snapshot's file: nothing to do.
  struct stat live {}, snap {};
  if (::stat((folder / kLiveIdx).c_str(), &live) == 0 && ::stat((folder / kSnapIdx).c_str(), &snap) == 0 &&
      live.st_dev == snap.st_dev && live.st_ino == snap.st_ino) {
    return {};
  }
  // The live entry list is replaced whatever it holds; one that is damaged
  // is said, since nothing after this would show it.
  if (auto whole = check_episodic_index_length(folder / kLiveIdx); !whole) {
    module_logger("brain_core::mas")
        ->warn("MAS start-up: {} is damaged ({}); the checkpoint's entry list {} replaces it and the log after the "
               "checkpoint is replayed",
               (folder / kLiveIdx).string(), whole.error(), kSnapIdx);
  }
  if (auto s = link_over(folder / kSnapIdx, folder / kLiveIdx); !s) return s;
  return fsync_dir(folder);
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
                            tmp_of(folder / kLiveHnsw), delta_path_for(folder / kSnapIdx),
                            delta_path_for(folder / kLiveHnsw), folder / kEpisodicPieceMarkTmp,
                            folder / kEpisodicRewriteMarkTmp, folder / kEpisodicRewriteEntriesTmp,
                            folder / kEpisodicRewriteGraphTmp}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(io_error_text("unlink", p, errno));
  }
  return fsync_dir(folder);
}

}  // namespace brain_core
