/*
 * Opens or checks what earlier checkpoints left on disk for the episodic store, the graph, the
 * semantic state and the word index, and reports for each either the log position it stands at or
 * why it is refused. The word index and the semantic state follow one path: read the mark, match
 * the full file by size and checksum, then take the delta pieces in order up to the first that
 * fails. A cut chain is not an error, since the position reported is that of the last piece taken
 * and the log can be replayed from there. For the semantic state, semantic_snapshot_open comes
 * first, and semantic_snapshot_found then judges the store and load error it produced.
 */
#include "mas/startup/snapshots_found.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "core/read_only_mapping.hpp"
#include "mas/checkpoint/word_snapshot.hpp"
#include "mas/snapshot/delta_file.hpp"
#include "mas/snapshot/episodic_snapshot.hpp"
#include "mas/snapshot/graph_snapshot.hpp"
#include "mas/snapshot/snapshot_mark.hpp"
#include "mas/snapshot/word_snapshot_file.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// ---- What a start reads ----

// The full file as the mark describes it, mapped, checked and parsed (its
// memories are read with the pieces after it). A mark written across a
// rewrite's rename names the file replaced (with its pieces) and then the new
// one, which has none.
struct OpenedFull {
  ReadOnlyMapping mapping;
  words_file::Parsed parsed;
  SnapshotFile file;  // the description it matched
  // Set only when the second of two files in the mark matched; the pieces the mark names then
  // belong to the first file and must not be applied.
  bool replacement = false;
};

// Words the refusal once no file in the mark matched. With sizes 100 and 120 in the mark, a file
// of 110 bytes is reported against the last entry, 120; a file of 100 bytes has a known size, so
// only its checksum can differ. The mark must name at least one file, which open_full checks
// before calling.
std::string unlike_the_mark(const SnapshotMark& mark, uint64_t size) {
  const SnapshotFile& want = mark.files.back();
  if (std::none_of(mark.files.begin(), mark.files.end(), [&](const SnapshotFile& f) { return f.size == size; })) {
    return want.name + " is " + std::to_string(size) + " bytes, the mark says " + std::to_string(want.size);
  }
  return want.name + " checksum mismatch";
}

Result<std::unique_ptr<OpenedFull>> open_full(const fs::path& path, const SnapshotMark& mark) {
  const std::string name = path.filename().string();
  // One entry is the usual mark, two the mark of a rewrite; both entries must carry this path's
  // own file name.
  if (mark.files.empty() || mark.files.size() > 2 ||
      std::any_of(mark.files.begin(), mark.files.end(), [&](const SnapshotFile& f) { return f.name != name; })) {
    return fail("the mark names other files");
  }
  auto out = std::make_unique<OpenedFull>();
  if (auto s = out->mapping.open(path); !s) return fail(s.error());
  const ByteView bytes = out->mapping.bytes();
  const uint32_t crc = crc32_parallel(bytes);
  // Size and checksum must match in the same entry. The first match wins, so if both entries
  // describe identical bytes the file counts as the original and keeps its pieces.
  auto same = std::find_if(mark.files.begin(), mark.files.end(),
                           [&](const SnapshotFile& f) { return f.size == bytes.size() && f.crc == crc; });
  if (same == mark.files.end()) return fail(unlike_the_mark(mark, bytes.size()));
  auto parsed = words_file::parse(bytes);
  if (!parsed) return fail(parsed.error());
  out->parsed = std::move(*parsed);
  out->file = *same;
  out->replacement = mark.files.size() == 2 && same == mark.files.begin() + 1;
  return out;
}

// The bytes of the delta file beside the full file (0 when there is none).
uint64_t delta_file_bytes(const fs::path& folder) {
  std::error_code ec;
  const uint64_t bytes = fs::file_size(folder / kSemanticStateDelta, ec);
  // On failure file_size returns the largest value of its type, not 0, so the error code has to
  // decide.
  return ec ? 0 : bytes;
}

// Applies the pieces the mark names to the store loaded from the full file.
// Without a mark the full file stands alone: that is said when pieces lie
// beside it unused (a folder written before the pieces existed, or after a
// reset, has none).
void apply_deltas(SemanticStore& store, const std::optional<WalPosition>& log_end) {
  auto log = module_logger("brain_core::mas");
  const fs::path folder = store.folder();
  auto mark = read_snapshot_mark(folder / kSemanticStateMark);
  if (!mark) {
    const uint64_t unused = delta_file_bytes(folder);
    // Silent only when the mark is missing and no delta bytes lie beside the file. The comparison
    // is with the exact error text, so rewording that text in read_snapshot_mark would turn an
    // ordinary first start into a warning.
    if (mark.error() != "snapshot mark missing" || unused > 0) {
      const std::string pieces =
          unused > 0 ? fmt::format(" ({} bytes of {} unused)", unused, kSemanticStateDelta) : std::string();
      log->warn("semantic state: {} not used ({}); {} is read without its pieces{}", kSemanticStateMark, mark.error(),
                kSemanticStateFile, pieces);
    }
    return;
  }
  const auto& files = store.state_files();
  if (!files) return;
  // A mark with two files never passes here, even if one of them is the loaded file; the store
  // then stays at its full file.
  const bool names_this_file = mark->files.size() == 1 && mark->files.front().name == kSemanticStateFile &&
                               mark->files.front().size == files->full.size &&
                               mark->files.front().crc == files->full.crc;
  if (!names_this_file) {
    // A full save of the store's own since the last checkpoint holds all
    // the pieces did; a file older than its mark is another one.
    if (store.watermark() && !(*store.watermark() < mark->watermark)) {
      // Equal watermarks land here too: a full file standing at the mark's position already covers
      // what the pieces would add.
      log->info("semantic state: {} was saved whole after its last piece; the pieces are not needed",
                kSemanticStateFile);
    } else {
      log->warn("semantic state: {} is not the file {} names; its pieces are not used", kSemanticStateFile,
                kSemanticStateMark);
    }
    return;
  }
  const SnapshotDelta* delta = find_snapshot_delta(*mark, kSemanticStateDelta);
  if (delta == nullptr || delta->valid_length == 0) return;
  const auto t0 = SteadyClock::now();
  auto chain = read_delta_chain(folder / kSemanticStateDelta, delta->valid_length,
                                DeltaBase{files->full.size, files->full.crc}, store.watermark().value_or(WalPosition{}),
                                log_end);
  if (!chain) {
    log->warn("semantic state: {} not read ({}); the store stands at its full file", kSemanticStateDelta,
              chain.error());
    return;
  }
  std::vector<SemanticStore::PieceToApply> pieces;
  uint64_t end = 0;
  for (const DeltaPiece& p : chain->pieces) {
    // The running end of each piece within the delta file, its overhead included. With payloads of
    // 100 and 50 bytes and an overhead of h, the ends are h + 100 and 2h + 150.
    end += kDeltaPieceOverhead + p.payload.size();
    pieces.push_back(SemanticStore::PieceToApply{p.payload, p.watermark, end});
  }
  // The pieces' vectors stay where they lie in the mapped file (the store
  // keeps it until the engine lets go of it); the payloads stay valid, the
  // mapping's addresses do not move with it.
  const auto file = std::make_shared<ReadOnlyMapping>(std::move(chain->file));
  const SemanticStore::PiecesApplied applied = store.semantic_apply_pieces(pieces, file);
  std::string stopped = chain->stopped;
  // The store was handed only the pieces the chain kept, so a stop while applying comes no later
  // than the chain's own and replaces it as the reason.
  if (!applied.stopped.empty()) stopped = std::string(kSemanticStateDelta) + ": " + applied.stopped;
  const std::string at = store.watermark() ? to_string(*store.watermark()) : std::string("no watermark");
  if (!stopped.empty()) {
    log->warn("semantic state: {}; the store stands at {} after {} of its pieces and the log is replayed from there",
              stopped, at, applied.applied);
  }
  log->info("semantic state: {} pieces ({} bytes) applied in {:.0f} ms; {} entries at {}", applied.applied,
            store.state_files() ? store.state_files()->delta_length : 0, millis_since(t0), store.size(), at);
}

}  // namespace

// Each step that fails returns at once with only the refusal set, so a caller finds a watermark
// only together with an open store and its chain.
EpisodicSnapshotOpened mas_open_episodic_snapshot(const BrainConfig& config, const EpisodicOptions& options) {
  EpisodicSnapshotOpened out;
  if (!config.episodic_autogrow) {
    out.use.refused = std::string(kEvictingStoreRefused);
    return out;
  }
  const std::filesystem::path folder(config.episodic_path);
  auto loaded = episodic_snapshot_load(folder, config.embedding_dim, delta_log_end(config.wal_path));
  if (!loaded) {
    out.use.refused = loaded.error();
    return out;
  }
  if (auto s = episodic_snapshot_link_live_entries(folder); !s) {
    out.use.refused = s.error();
    return out;
  }
  auto store = open_episodic_store(folder / "episodic.dat", folder / "episodic.idx", folder / kEpisodicSnapshotGraph,
                                   options, config.episodic_mmap_size_bytes,
                                   std::move(*loaded->parts));
  if (!store) {
    out.use.refused = store.error();
    return out;
  }
  out.store.emplace(std::move(*store));
  // The watermark, piece count and file sizes are taken from the chain before it is moved into the
  // result below.
  out.use.watermark = loaded->chain.standing();
  if (loaded->chain.pieces > 0) {
    out.use.watermark_from = "piece " + std::to_string(loaded->chain.pieces) + " of " + kEpisodicGraphDelta;
  }
  // Counts the full files the mark names; the bytes of the delta chains are not included.
  for (const SnapshotFile& f : loaded->chain.mark.files) out.use.checked_bytes += f.size;
  out.chain = std::move(loaded->chain);
  out.cut = std::move(loaded->cut);
  out.summary = std::move(loaded->summary);
  out.mark_ms = loaded->mark_ms;
  return out;
}

TierSnapshotUse mas_check_graph_mark(const GraphStore& store) {
  TierSnapshotUse out;
  if (auto w = graph_snapshot_check(store)) {
    out.watermark = *w;
  } else {
    out.refused = w.error();
  }
  return out;
}

WordSnapshotOpened word_snapshot_open(const BrainConfig& config) {
  const auto t0 = SteadyClock::now();
  WordSnapshotOpened out;
  // Every return goes through this, so the time is set on refusals as well. It moves the result
  // out, so nothing may touch it afterwards.
  auto done = [&](std::string refused) {
    out.refused = std::move(refused);
    out.ms = millis_since(t0);
    return std::move(out);
  };
  auto mark = read_snapshot_mark(word_snapshot_mark_path(config));
  if (!mark) {
    // The refusal text is still set in this case; the flag lets the caller tell a first start from
    // a snapshot that was turned down.
    out.never_saved = mark.error() == "snapshot mark missing";
    return done(mark.error());
  }
  auto full = open_full(word_snapshot_path(config), *mark);
  if (!full) return done(full.error());
  const std::string differs = word_shape_difference((*full)->parsed.header.shape, word_shape(config));
  if (!differs.empty()) return done("it was built under another configuration: " + differs);
  WordSnapshotChain& chain = out.chain;
  chain.full = (*full)->file;
  chain.watermark = (*full)->parsed.header.watermark;
  out.bytes = chain.full.size;
  const fs::path delta = word_snapshot_delta_path(config);
  // A replacement file starts without pieces, so whatever delta the mark still names is passed
  // over.
  const SnapshotDelta* named = (*full)->replacement ? nullptr : find_snapshot_delta(*mark, delta.filename().string());
  std::optional<DeltaChain> pieces;
  std::vector<words_file::NumberedPiece> numbered;
  if (named != nullptr && named->valid_length > 0) {
    auto read = read_delta_chain(delta, named->valid_length, DeltaBase{chain.full.size, chain.full.crc},
                                 chain.watermark, delta_log_end(config.wal_path));
    // Unlike the semantic state, which stays at its full file when its chain cannot be read, the
    // word index is refused as a whole here.
    if (!read) return done(read.error());
    pieces.emplace(std::move(*read));
    out.cut = pieces->stopped;
    // Read side by side; the index takes the pieces before the first that
    // does not read.
    std::vector<Result<words_file::NumberedPiece>> parsed(pieces->pieces.size(),
                                                          fail(std::string("word index piece not read")));
    // Isolated so that this thread, while waiting for the loop, does not pick up unrelated tasks
    // from outside it. Each iteration writes only its own slot, so no lock is needed.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, parsed.size(),
                        [&](size_t i) { parsed[i] = words_file::parse_piece_numbered(pieces->pieces[i].payload); });
    });
    // Takes the unbroken run of good pieces from the front. If the third of five does not parse,
    // two are kept, the chain stands at the second's watermark, and the last two are dropped even
    // if they parsed, because a later piece cannot be applied over a gap.
    for (size_t i = 0; i < parsed.size(); ++i) {
      const DeltaPiece& p = pieces->pieces[i];
      if (!parsed[i]) {
        out.cut = delta.filename().string() + ": piece " + std::to_string(p.sequence) + " refused: " + parsed[i].error();
        break;
      }
      numbered.push_back(std::move(*parsed[i]));
      // Watermark, length and count advance together, so the chain describes exactly the pieces
      // handed to the restore.
      chain.watermark = p.watermark;
      chain.delta_length += kDeltaPieceOverhead + p.payload.size();
      ++chain.pieces;
    }
    out.bytes += chain.delta_length;
  }
  const double read_ms = millis_since(t0);
  // Restored into a local first, so a failure leaves the result without an index, though its chain
  // and byte count are already filled in.
  WordIndex index;
  if (auto s = words_file::restore((*full)->parsed, numbered, index); !s) return done(s.error());
  out.read_ms = read_ms;
  out.index.emplace(std::move(index));
  return done({});
}

Result<std::unique_ptr<SemanticStore>> semantic_snapshot_open(const BrainConfig& config,
                                                              const SemanticOptions& options,
                                                              std::string& load_error) {
  auto loaded = semantic_load(config.semantic_path, options);
  if (loaded) {
    apply_deltas(**loaded, delta_log_end(config.wal_path));
  } else {
    // Written only on this path; the caller passes in an empty string, since
    // semantic_snapshot_found reads any text as a failed load.
    load_error = loaded.error();
    loaded = semantic_open(config.semantic_path, options);
  }
  // Switched on last, after the pieces are applied, and for the fallback store as well.
  if (loaded) (*loaded)->semantic_track_changes();
  return loaded;
}

TierSnapshotUse semantic_snapshot_found(const SemanticStore& store, const std::string& load_error) {
  TierSnapshotUse use;
  // Asked first: after a failed load the store is the fallback one, and the later checks would
  // hide the real reason.
  if (!load_error.empty()) {
    use.refused = std::string(kSemanticStateFile) + " did not load: " + load_error;
  } else if (!store.watermark()) {
    std::error_code ec;
    // With an error code exists does not throw; a path that cannot be examined is reported as
    // missing.
    use.refused = fs::exists(store.folder() / kSemanticStateFile, ec)
                      ? std::string(kSemanticStateFile) + " carries no watermark (saved before a checkpoint, or by an older version)"
                      : std::string(kSemanticStateFile) + " missing";
  } else if (auto agree = store.semantic_check_payloads(); !agree) {
    use.refused = "its payload log does not agree: " + agree.error();
  } else {
    use.watermark = store.watermark();
  }
  return use;
}

}  // namespace brain_core
