#include "mas/snapshot/episodic_chain.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/file_io.hpp"
#include "core/phase_times.hpp"
#include "core/read_only_mapping.hpp"
#include "episodic/graph_changes.hpp"
#include "episodic/graph_file.hpp"
#include "episodic/index_file.hpp"
#include "mas/snapshot/episodic_snapshot.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;
using ChainClock = std::chrono::steady_clock;

const SnapshotFile* marked_file(const SnapshotMark& mark, const char* name) {
  for (const SnapshotFile& f : mark.files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

uint64_t marked_delta_length(const SnapshotMark& mark, const char* name) {
  const SnapshotDelta* d = find_snapshot_delta(mark, name);
  return d == nullptr ? 0 : d->valid_length;
}

DeltaBase base_of(const SnapshotFile& f) { return DeltaBase{f.size, f.crc}; }

// The end of piece `i` of a chain, as a length of its delta file.
uint64_t piece_end(const DeltaChain& chain, size_t i) {
  const ByteView payload = chain.pieces[i].payload;
  return static_cast<uint64_t>(payload.data() + payload.size() - chain.bytes.data());
}

// A full file named by the mark, mapped, with its checksum taken over the
// pool; refused when it is not as the mark describes it. With
// `release_as_read` (a full write passing through it once) it is not read
// ahead, and its pages are let go as the checksum passes them.
struct MappedFull {
  ReadOnlyMapping mapping;
  SnapshotFile matched;
  double ms = 0;
};
Status map_full_file(const fs::path& folder, const SnapshotMark& mark, const char* name, MappedFull& out,
                     bool release_as_read) {
  const auto t0 = ChainClock::now();
  std::error_code ec;
  const uintmax_t size = fs::file_size(folder / name, ec);
  if (ec) return fail(name + std::string(": ") + io_error_text("stat", folder / name, ec.value()));
  if (size == 0) return fail(name + std::string(" is empty"));
  if (auto s = out.mapping.open(folder / name, !release_as_read); !s) return fail(name + std::string(": ") + s.error());
  std::function<uint32_t(ByteView)> crc_of;
  if (release_as_read) crc_of = [&](ByteView) { return out.mapping.crc32_letting_go(); };
  auto matched = match_snapshot_bytes(mark, name, out.mapping.bytes(), crc_of);
  if (!matched) return fail(matched.error());
  out.matched = std::move(*matched);
  out.ms = millis_since(t0);
  return {};
}

// The mark a start leaves for the chains it took: the full files it
// matched and the delta files' lengths up to the last piece taken (none
// without one).
SnapshotMark mark_as_taken(const SnapshotMark& mark, const SnapshotFile& entries, const SnapshotFile& graph,
                           uint64_t pieces, uint64_t entries_length, uint64_t graph_length) {
  SnapshotMark out;
  out.watermark = mark.watermark;
  out.files = {entries, graph};
  if (pieces > 0) {
    out.deltas = {SnapshotDelta{kEpisodicEntriesDelta, entries_length}, SnapshotDelta{kEpisodicGraphDelta, graph_length}};
  }
  return out;
}

// Both chains as read, and how many pieces the tier takes of them: the
// pieces both took with the same watermark.
struct ChainsRead {
  DeltaChain entries, graph;
  size_t taken = 0;
  std::string cut = {};
};

void count_taken(ChainsRead& c) {
  const size_t e = c.entries.pieces.size(), g = c.graph.pieces.size();
  size_t taken = std::min(e, g);
  for (size_t i = 0; i < taken; ++i) {
    if (!(c.entries.pieces[i].watermark == c.graph.pieces[i].watermark)) {
      c.cut = std::string(kEpisodicEntriesDelta) + " and " + kEpisodicGraphDelta + " disagree at piece " +
              std::to_string(i + 1);
      taken = i;
      break;
    }
  }
  // The chain that ended first says why.
  if (c.cut.empty()) c.cut = e < g ? c.entries.stopped : g < e ? c.graph.stopped
                           : !c.entries.stopped.empty() ? c.entries.stopped : c.graph.stopped;
  c.taken = taken;
}

std::string piece_refused(const char* file, size_t i, const std::string& why) {
  return std::string(file) + ": piece " + std::to_string(i + 1) + " refused: " + why;
}

constexpr const char* kForgottenMeanwhile = "the snapshot was forgotten while it was written (a compaction or a reset)";

// Syncs a temporary made under the store's lock and renames it over `to` by
// its name: gone, it was removed by a forget of the snapshot (`forgotten`).
Status put_in_place(File& tmp, const fs::path& to, bool* forgotten = nullptr) {
  const fs::path from = tmp.path();
  if (auto s = tmp.sync(); !s) return s;
  if (auto s = tmp.close(); !s) return s;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(from.c_str());
    if (err == ENOENT) {
      if (forgotten != nullptr) *forgotten = true;
      return fail(kForgottenMeanwhile);
    }
    return fail(io_error_text("rename", from, err));
  }
  return {};
}

Status put_mark_in_place(File& tmp, const fs::path& folder, const SnapshotMark& mark) {
  auto bytes = encode_snapshot_mark(mark);
  if (!bytes) return fail(bytes.error());
  if (auto s = tmp.pwrite_all(0, *bytes); !s) return s;
  if (auto s = put_in_place(tmp, folder / kEpisodicSnapshotMark); !s) return s;
  return fsync_dir(folder);
}

// Whether a temporary made under the lock is still there.
bool still_claimed(const File& tmp) { return path_exists(tmp.path()); }

// The pieces of `delta` over the full file as the mark description
// `matched` gives it: none over a file of a later description (a full
// write's, put in place after the mark), which holds every record up to the
// mark's watermark alone.
Result<DeltaChain> chain_over(const fs::path& folder, const SnapshotMark& mark, const char* delta,
                              const SnapshotFile& matched, const std::optional<WalPosition>& log_end,
                              bool release_as_read) {
  if (!first_described(mark, matched)) return DeltaChain{};
  return read_delta_chain(folder / delta, marked_delta_length(mark, delta), base_of(matched), mark.watermark, log_end,
                          release_as_read);
}

// Both full files the mark names, each read once (the vector index's in
// place, its checksum over the pool) side by side, with the pieces of their
// chains applied in order; a piece either chain refuses, or that does not
// apply, ends both before it (`chains.cut` says why). With
// `release_as_read` (a full write, which then passes through the image once)
// no file is read ahead and every page read is let go once the checksums,
// the parse and the pieces' application have passed it: the image's
// pointers read their bytes again when the write reaches them.
struct MergedFiles {
  MappedFull graph_full;
  SavedGraphImage image;  // points into graph_full and chains.graph
  SnapshotFile entries_file;
  std::vector<EpisodicIndexEntry> entries;
  ChainsRead chains;
  double entries_ms = 0, pieces_ms = 0;
};

Status read_merged(const fs::path& folder, const SnapshotMark& mark, size_t dim,
                   const std::optional<WalPosition>& log_end, MergedFiles& out, bool release_as_read = false) {
  if (marked_file(mark, kEpisodicSnapshotEntries) == nullptr || marked_file(mark, kEpisodicSnapshotGraph) == nullptr) {
    return fail("the mark names other files");
  }
  Status graph_read;
  Result<SavedGraphImage> image = fail("not read");
  Result<Bytes> entries_bytes = fail("not read");
  Result<SnapshotFile> entries_file = fail("not read");
  Result<std::vector<EpisodicIndexEntry>> base_entries = fail("not read");
  Result<DeltaChain> entries_chain = fail("not read"), graph_chain = fail("not read");
  double graph_chain_ms = 0;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke(
        [&] {
          graph_read = map_full_file(folder, mark, kEpisodicSnapshotGraph, out.graph_full, release_as_read);
          if (!graph_read) return;
          image = parse_saved_graph(out.graph_full.mapping.bytes(), dim);
          if (release_as_read) out.graph_full.mapping.release_all();
          const auto t = ChainClock::now();
          graph_chain =
              chain_over(folder, mark, kEpisodicGraphDelta, out.graph_full.matched, log_end, release_as_read);
          graph_chain_ms = millis_since(t);
        },
        [&] {
          const auto t = ChainClock::now();
          entries_bytes = read_file(folder / kEpisodicSnapshotEntries);
          if (!entries_bytes) return;
          entries_file = match_snapshot_bytes(mark, kEpisodicSnapshotEntries, *entries_bytes);
          if (!entries_file) return;
          base_entries = decode_episodic_index(*entries_bytes);
          entries_chain = chain_over(folder, mark, kEpisodicEntriesDelta, *entries_file, log_end, release_as_read);
          out.entries_ms = millis_since(t);
        });
  });
  if (!graph_read) return fail(graph_read.error());
  if (!image) return fail(kEpisodicSnapshotGraph + std::string(": ") + image.error());
  if (!entries_bytes) return fail(entries_bytes.error());
  if (!entries_file) return fail(entries_file.error());
  if (!base_entries) return fail(kEpisodicSnapshotEntries + std::string(" does not decode: ") + base_entries.error());
  if (!entries_chain) return fail(entries_chain.error());
  if (!graph_chain) return fail(graph_chain.error());
  out.image = std::move(*image);
  out.entries_file = std::move(*entries_file);

  ChainsRead& chains = out.chains;
  chains = ChainsRead{std::move(*entries_chain), std::move(*graph_chain)};
  count_taken(chains);
  // The pieces applied in order; one that does not apply ends both chains
  // before it (the entries are applied again up to there).
  const auto t_apply = ChainClock::now();
  // A piece applied is not read again but where it holds an element's
  // latest part, which the write reads again when it reaches it.
  auto applied = [&](const DeltaChain& chain, size_t i) {
    if (!release_as_read) return;
    const ByteView payload = chain.pieces[i].payload;
    const size_t at = static_cast<size_t>(payload.data() - chain.file.bytes().data());
    chain.file.release(at, at + payload.size());
  };
  out.entries = *base_entries;
  for (size_t i = 0; i < chains.taken; ++i) {
    if (auto s = apply_episodic_entries_piece(out.entries, chains.entries.pieces[i].payload); !s) {
      chains.cut = piece_refused(kEpisodicEntriesDelta, i, s.error());
      chains.taken = i;
    }
    applied(chains.entries, i);
  }
  for (size_t i = 0; i < chains.taken; ++i) {
    if (auto s = apply_graph_piece(out.image, chains.graph.pieces[i].payload); !s) {
      chains.cut = piece_refused(kEpisodicGraphDelta, i, s.error());
      chains.taken = i;
      out.entries = std::move(*base_entries);
      for (size_t j = 0; j < i; ++j) (void)apply_episodic_entries_piece(out.entries, chains.entries.pieces[j].payload);
    }
    applied(chains.graph, i);
  }
  out.pieces_ms = graph_chain_ms + millis_since(t_apply);
  if (release_as_read) {
    chains.entries.file.release_all();
    chains.graph.file.release_all();
  }
  return {};
}

// Follows a full write of `image` through its output and lets go of the
// pages of `full` (the file the image was parsed from) and of `pieces` (the
// delta file whose pieces were applied to it) that no part still to be
// written lies in. The full file holds the level-0 blocks in element order,
// then the upper-level parts in element order, and so does the output: an
// element's part that lies in `full` lies after every part of an earlier
// element in the same section, so once the output has passed element i of a
// section, the bytes of `full` below the end of its parts there are not read
// again. The pieces' parts lie in no such order: each of their pages goes
// once the last part that lies in it is written.
class PassedPages {
 public:
  PassedPages(const SavedGraphImage& image, const ReadOnlyMapping& full, const ReadOnlyMapping& pieces)
      : image_(image), full_(full), pieces_(pieces), page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
    parts_in_page_.resize(pieces.bytes().size() / page_ + 1);
    const SavedGraphHeader& h = image.head;
    for (const SavedGraphElement& e : image.elements) {
      count(e.links0, h.links0_bytes(), +1);
      count(e.floats, h.float_bytes(), +1);
      count(e.label, 8, +1);
      count(e.upper, e.upper_bytes, +1);
    }
  }

  // The output is `written` bytes long.
  void passed(uint64_t written) {
    const SavedGraphHeader& h = image_.head;
    const uint64_t level0_end = kSavedGraphHeaderBytes + h.count * h.bytes_per_element;
    if (written > kSavedGraphHeaderBytes) {
      const uint64_t whole = std::min<uint64_t>(h.count, (written - kSavedGraphHeaderBytes) / h.bytes_per_element);
      for (; level0_ < whole; ++level0_) {
        const SavedGraphElement e = image_.elements[level0_];
        reach(e.links0, h.links0_bytes());
        reach(e.floats, h.float_bytes());
        reach(e.label, 8);
      }
    }
    for (; written > level0_end && upper_ < h.count; ++upper_) {
      const SavedGraphElement e = image_.elements[upper_];
      const uint64_t end = upper_at_ + 4 + e.upper_bytes;
      if (end > written - level0_end) break;
      upper_at_ = end;
      reach(e.upper, e.upper_bytes);
    }
    full_.release(0, reached_);
  }

 private:
  static bool within(const ReadOnlyMapping& m, const uint8_t* p) {
    const ByteView all = m.bytes();
    return p != nullptr && p >= all.data() && p < all.data() + all.size();
  }

  // Counts a part that lies in the pieces in or out of each page it spans;
  // a page whose last part is out goes.
  void count(const uint8_t* p, uint64_t n, int step) {
    if (n == 0 || !within(pieces_, p)) return;
    const size_t at = static_cast<size_t>(p - pieces_.bytes().data());
    for (size_t page = at / page_; page <= (at + n - 1) / page_; ++page) {
      parts_in_page_[page] += step;
      if (step < 0 && parts_in_page_[page] == 0) pieces_.release(page * page_, (page + 1) * page_);
    }
  }

  void reach(const uint8_t* p, uint64_t n) {
    if (within(full_, p)) {
      reached_ = std::max<size_t>(reached_, static_cast<size_t>(p - full_.bytes().data() + n));
    } else {
      count(p, n, -1);
    }
  }

  const SavedGraphImage& image_;
  const ReadOnlyMapping& full_;
  const ReadOnlyMapping& pieces_;
  const size_t page_;
  std::vector<int32_t> parts_in_page_;
  size_t level0_ = 0, upper_ = 0;
  uint64_t upper_at_ = 0;
  size_t reached_ = 0;
};

}  // namespace

Result<EpisodicSnapshotLoaded> episodic_snapshot_load(const fs::path& folder, size_t dim,
                                                      const std::optional<WalPosition>& log_end) {
  const auto t0 = ChainClock::now();
  auto mark = episodic_snapshot_read_mark(folder);
  if (!mark) return fail(mark.error());
  const double mark_ms = millis_since(t0);
  // The files' bytes stay mapped for as long as the index reads its floats
  // where they lie (until the engine's buffers replace them).
  auto files = std::make_shared<MergedFiles>();
  MergedFiles& merged = *files;
  if (auto s = read_merged(folder, *mark, dim, log_end, merged); !s) return fail(s.error());
  const ChainsRead& chains = merged.chains;

  EpisodicOpenTimes times;
  times.entry_list_bytes = merged.entries_file.size;
  times.entry_list_ms = merged.entries_ms;
  times.index.bytes = merged.graph_full.matched.size;
  times.index.read_ms = merged.graph_full.ms;
  auto index = EpisodicVectorIndex::from_saved(merged.image, dim, &times.index, files);
  if (!index) return fail(kEpisodicSnapshotGraph + std::string(": ") + index.error());
  merged.image = SavedGraphImage();

  EpisodicSnapshotLoaded out;
  out.chain.pieces = chains.taken;
  if (chains.taken > 0) {
    out.chain.entries_length = piece_end(chains.entries, chains.taken - 1);
    out.chain.graph_length = piece_end(chains.graph, chains.taken - 1);
  }
  for (size_t i = 0; i < chains.taken; ++i) out.chain.piece_watermarks.push_back(chains.graph.pieces[i].watermark);
  // The mark says what was taken, so the next checkpoint's pieces follow the
  // last piece taken and name the full files as they are.
  out.chain.mark = mark_as_taken(*mark, merged.entries_file, merged.graph_full.matched, out.chain.pieces,
                                 out.chain.entries_length, out.chain.graph_length);
  if (out.chain.mark != *mark) {
    if (auto s = write_snapshot_mark(folder / kEpisodicSnapshotMark, out.chain.mark); !s) return fail(s.error());
  }
  out.cut = chains.cut;
  times.delta_bytes = out.chain.entries_length + out.chain.graph_length;
  times.pieces = out.chain.pieces;
  times.pieces_ms = merged.pieces_ms;
  out.parts.emplace(EpisodicLoadedParts{std::move(merged.entries), std::move(*index), times});
  out.mark_ms = mark_ms;
  out.summary = fmt::format("mark {:.0f} ms; {} {} B, {} {} B; {} pieces of {} B taken", mark_ms,
                            kEpisodicSnapshotGraph, merged.graph_full.matched.size, kEpisodicSnapshotEntries,
                            merged.entries_file.size, out.chain.pieces, times.delta_bytes);
  return out;
}

bool episodic_chain_stands(const fs::path& folder, const EpisodicChain& chain) {
  auto mark = read_snapshot_mark(folder / kEpisodicSnapshotMark);
  return mark && *mark == chain.mark;
}

Result<EpisodicChainTemps> episodic_chain_temps(const fs::path& folder, bool rewrite) {
  auto make = [&](const char* name) { return File::open(folder / name, O_WRONLY | O_CREAT | O_TRUNC); };
  auto mark = make(kEpisodicPieceMarkTmp);
  if (!mark) return fail(mark.error());
  EpisodicChainTemps temps{std::move(*mark), {}, {}, {}};
  if (!rewrite) return temps;
  for (auto [file, name] : {std::pair{&temps.rewrite_mark, kEpisodicRewriteMarkTmp},
                            std::pair{&temps.rewrite_entries, kEpisodicRewriteEntriesTmp},
                            std::pair{&temps.rewrite_graph, kEpisodicRewriteGraphTmp}}) {
    auto made = make(name);
    if (!made) return fail(made.error());
    file->emplace(std::move(*made));
  }
  return temps;
}

EpisodicChain episodic_chain_after(const EpisodicChain& chain, const EpisodicChanges& changes, const WalPosition& w) {
  EpisodicChain out = chain;
  out.pieces = chain.pieces + 1;
  out.entries_length = chain.entries_length + kDeltaPieceOverhead + changes.entries.size();
  out.graph_length = chain.graph_length + kDeltaPieceOverhead + changes.graph.payload.size();
  out.piece_watermarks.push_back(w);
  out.mark.deltas = {SnapshotDelta{kEpisodicEntriesDelta, out.entries_length},
                     SnapshotDelta{kEpisodicGraphDelta, out.graph_length}};
  return out;
}

Result<EpisodicPiecesWritten> episodic_append_pieces(const fs::path& data_path, const EpisodicChain& chain,
                                                     const EpisodicChanges& changes, const WalPosition& w,
                                                     EpisodicChainTemps& temps, const std::function<void()>& appended) {
  const fs::path folder = data_path.parent_path();
  const SnapshotFile* entries_file = marked_file(chain.mark, kEpisodicSnapshotEntries);
  const SnapshotFile* graph_file = marked_file(chain.mark, kEpisodicSnapshotGraph);
  if (entries_file == nullptr || graph_file == nullptr) return fail("the mark names other files");
  if (!still_claimed(temps.piece_mark)) {
    return fail(kForgottenMeanwhile);
  }
  // The entries name payloads written before the gather: on disk before
  // any piece names them.
  {
    auto data = File::open(data_path, O_RDONLY);
    if (!data) return fail(data.error());
    if (auto s = data->datasync(); !s) return fail(s.error());
  }
  const uint64_t sequence = chain.pieces + 1;
  const ByteView entries_part[] = {ByteView(changes.entries)};
  auto entries_length = append_delta_piece(folder / kEpisodicEntriesDelta, chain.entries_length,
                                            base_of(*entries_file), sequence, w, entries_part);
  if (!entries_length) return fail(entries_length.error());
  const ByteView graph_part[] = {ByteView(changes.graph.payload)};
  auto graph_length = append_delta_piece(folder / kEpisodicGraphDelta, chain.graph_length, base_of(*graph_file),
                                         sequence, w, graph_part);
  if (!graph_length) return fail(graph_length.error());
  EpisodicPiecesWritten out;
  out.chain = episodic_chain_after(chain, changes, w);
  if (out.chain.entries_length != *entries_length || out.chain.graph_length != *graph_length) {
    return fail("the delta files' lengths are not what their pieces make");
  }
  if (appended) appended();
  if (auto s = put_mark_in_place(temps.piece_mark, folder, out.chain.mark); !s) return fail(s.error());
  out.bytes = (*entries_length - chain.entries_length) + (*graph_length - chain.graph_length);
  return out;
}

Result<EpisodicPiecesWritten> episodic_start_chain(const fs::path& data_path, const SnapshotMark& placed,
                                                   const EpisodicChanges& changes, const WalPosition& w,
                                                   EpisodicChainTemps& temps, const std::function<void()>& appended) {
  EpisodicChain chain;
  chain.mark = placed;
  if (!changes.empty()) return episodic_append_pieces(data_path, chain, changes, w, temps, appended);
  const fs::path folder = data_path.parent_path();
  if (!still_claimed(temps.piece_mark)) return fail(kForgottenMeanwhile);
  if (appended) appended();
  if (auto s = put_mark_in_place(temps.piece_mark, folder, chain.mark); !s) return fail(s.error());
  for (const char* name : {kEpisodicEntriesDelta, kEpisodicGraphDelta}) (void)::unlink((folder / name).c_str());
  return EpisodicPiecesWritten{std::move(chain), 0};
}

Result<EpisodicPiecesWritten> episodic_rewrite_full_files(const fs::path& folder, size_t dim,
                                                          const EpisodicChain& chain, EpisodicChainTemps& temps,
                                                          const std::function<void()>& on_progress) {
  if (!temps.rewrite_mark || !temps.rewrite_entries || !temps.rewrite_graph) {
    return fail("no temporaries were made for the rewrite");
  }
  // Each full file with its chain, as a start reads them; every piece the
  // chain holds must be taken. The files are passed through once, their
  // pages let go behind the write.
  MergedFiles merged;
  if (auto s = read_merged(folder, chain.mark, dim, std::nullopt, merged, /*release_as_read=*/true); !s) {
    return fail(s.error());
  }
  if (merged.chains.taken != chain.pieces) {
    return fail("the delta files do not read back whole: " + merged.chains.cut);
  }
  // Both new files are written whole before either is put in place.
  File& graph_out = *temps.rewrite_graph;
  uint64_t at = 0;
  PassedPages passed(merged.image, merged.graph_full.mapping, merged.chains.graph.file);
  auto graph_written = write_saved_graph(
      merged.image,
      [&](ByteView bytes) {
        Status s = graph_out.pwrite_all(at, bytes);
        at += bytes.size();
        passed.passed(at);
        return s;
      },
      on_progress);
  if (!graph_written) return fail(graph_written.error());
  const Bytes entries_encoded = encode_episodic_index(merged.entries);
  if (auto s = temps.rewrite_entries->pwrite_all(0, entries_encoded); !s) return fail(s.error());
  EpisodicPiecesWritten out;
  out.chain.mark.watermark = chain.standing();
  out.chain.mark.files = {SnapshotFile{kEpisodicSnapshotEntries, entries_encoded.size(), crc32(entries_encoded)},
                          SnapshotFile{kEpisodicSnapshotGraph, graph_written->size, graph_written->crc}};

  // While the files are renamed into place, a mark that holds on either
  // side of the renames: the files it replaces with their chains, and the
  // new ones, at the earlier watermark (a start that finds the new files
  // refuses the chains, which name the old ones, and replays from there).
  SnapshotMark across = chain.mark;
  across.files.insert(across.files.end(), out.chain.mark.files.begin(), out.chain.mark.files.end());
  if (auto s = put_mark_in_place(*temps.rewrite_mark, folder, across); !s) return fail(s.error());
  for (auto [tmp, name] : {std::pair{&graph_out, kEpisodicSnapshotGraph},
                           std::pair{&*temps.rewrite_entries, kEpisodicSnapshotEntries}}) {
    bool forgotten = false;
    if (auto s = put_in_place(*tmp, folder / name, &forgotten); !s) {
      // The mark just written names files a forget removed. Otherwise it
      // stands: it holds on either side of each rename.
      if (forgotten) (void)::unlink((folder / kEpisodicSnapshotMark).c_str());
      return fail(s.error());
    }
  }
  if (auto s = fsync_dir(folder); !s) return fail(s.error());
  if (auto s = write_snapshot_mark(folder / kEpisodicSnapshotMark, out.chain.mark); !s) return fail(s.error());
  for (const char* name : {kEpisodicEntriesDelta, kEpisodicGraphDelta}) (void)::unlink((folder / name).c_str());
  out.bytes = graph_written->size + entries_encoded.size();
  return out;
}

bool episodic_rewrite_due(const EpisodicChain& chain, const DeltaPolicy& policy) {
  uint64_t full = 0;
  for (const SnapshotFile& f : chain.mark.files) full += f.size;
  return policy.rewrite_due(full, chain.entries_length + chain.graph_length);
}

}  // namespace brain_core
