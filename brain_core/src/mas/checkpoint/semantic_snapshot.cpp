#include "mas/checkpoint/semantic_snapshot.hpp"

#include <fcntl.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "mas/snapshot/snapshot_mark.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> snapshot_log() { return module_logger("brain_core::mas"); }

// The mark naming the full file and how far its delta file reaches; its
// bytes, added to `bytes`.
Status write_semantic_mark(const fs::path& folder, const WalPosition& w, const SemanticFileSum& full,
                           uint64_t delta_length, uint64_t& bytes) {
  SnapshotMark mark;
  mark.watermark = w;
  mark.files.push_back(SnapshotFile{kSemanticStateFile, full.size, full.crc});
  if (delta_length > 0) mark.deltas.push_back(SnapshotDelta{kSemanticStateDelta, delta_length});
  const fs::path path = folder / kSemanticStateMark;
  if (auto s = write_snapshot_mark(path, mark); !s) return fail(std::string(kSemanticStateMark) + ": " + s.error());
  std::error_code ec;
  bytes += fs::file_size(path, ec);
  return {};
}

// The named vectors among `held`, their CRCs taken side by side.
NamedVectors named_of(const std::vector<SemanticLeftVector>& held) {
  std::vector<MemoryId> ids;
  std::vector<SharedEmbedding> vectors;
  ids.reserve(held.size());
  vectors.reserve(held.size());
  for (const SemanticLeftVector& v : held) {
    ids.push_back(v.id);
    vectors.push_back(v.vector);
  }
  return named_vectors_of(ids, vectors);
}

// The piece path: the changes taken under the exclusive hold, appended and
// marked. False when the changes cannot make a piece (a full file is due).
Result<bool> save_piece(SemanticPart& part, const fs::path& folder, const WalPosition& w, bool name_all,
                        SemanticSnapshotSaved& out) {
  Result<SemanticStore::ChangesTaken> taken = fail("semantic store is not open");
  std::vector<MemoryId> all_ids;
  std::vector<SharedEmbedding> all_vectors;
  {
    auto store = part.lock();
    const auto t = SteadyClock::now();
    if (*store) taken = (*store)->semantic_take_changes(w);
    // With vectors left unnamed the maps must check every name.
    if (taken && taken->complete && (name_all || !taken->left.complete)) {
      all_ids = (*store)->state().ids;
      all_vectors = (*store)->state().vectors;
    }
    out.held_ms += millis_since(t);
  }
  if (!taken) return fail(taken.error());
  out.names.add_left(taken->left.vectors);
  out.names.left_complete = taken->left.complete;
  if (!taken->complete) return false;

  const SemanticStore::StateFiles& files = *taken->files;
  const Bytes payload = encode_semantic_piece(taken->piece);
  const ByteView parts[] = {payload};
  auto length = append_delta_piece(folder / kSemanticStateDelta, files.delta_length,
                                   DeltaBase{files.full.size, files.full.crc}, files.pieces + 1, w, parts);
  uint64_t bytes = kDeltaPieceOverhead + payload.size();
  Status marked = length ? write_semantic_mark(folder, w, files.full, *length, bytes) : Status(fail(length.error()));
  auto store = part.lock();
  if (!marked) {
    (*store)->semantic_write_failed(taken->files_epoch);
    return fail(kSemanticStateDelta + std::string(": ") + marked.error());
  }
  (*store)->semantic_piece_written(taken->files_epoch, *length);
  store.unlock();
  out.bytes = bytes;
  if (!all_ids.empty()) {
    out.names.named = named_vectors_of(all_ids, all_vectors);
    out.names.all_named = true;
  } else {
    out.names.named = named_of(taken->appended);
  }
  return true;
}

// The full path: the store streamed as it stands at the write's start
// (semantic/semantic_full_write.hpp), the file's vectors named as they pass;
// the delta file is dropped once the mark names none.
Status save_full(SemanticPart& part, const fs::path& folder, const WalPosition& w,
                 const SemanticStreamOptions& stream, SemanticSnapshotSaved& out) {
  const SemanticStoreHolds holds{
      [&](const std::function<Status(SemanticStore&)>& f) -> Status {
        auto store = part.lock();
        if (!*store) return fail("semantic store is not open");
        return f(**store);
      },
      [&](const std::function<Status(const SemanticStore&)>& f) -> Status {
        auto store = part.lock_shared();
        if (!*store) return fail("semantic store is not open");
        return f(**store);
      }};
  NamedVectorsBuilder named;
  SemanticStreamOptions options = stream;
  options.vectors_passed = [&](std::span<const MemoryId> ids, std::span<const SharedEmbedding> vectors) {
    named.add(ids, vectors);
  };
  auto written = semantic_write_full(holds, folder / kSemanticStateFile, w, options);
  if (!written) return fail(written.error());
  out.held_ms += written->held_ms;
  out.names.add_left(written->left);
  out.names.left_complete = out.names.left_complete && written->left_complete;

  uint64_t bytes = written->file.size;
  Status marked = write_semantic_mark(folder, w, written->file, 0, bytes);
  {
    auto store = part.lock();
    if (!*store) return fail("semantic store is not open");
    if (!marked) {
      (*store)->semantic_write_failed(written->files_epoch);
      return marked;
    }
    (*store)->semantic_full_written(written->files_epoch, written->file);
  }
  // The mark names no pieces: the old ones are dead bytes (the next piece
  // cuts them in any case).
  remove_path(folder / kSemanticStateDelta);
  out.bytes = bytes;
  out.full = true;
  out.names.named = std::move(named).finish();
  out.names.all_named = true;
  return {};
}

// The bytes of the delta file beside the full file (0 when there is none).
uint64_t delta_file_bytes(const fs::path& folder) {
  std::error_code ec;
  const uint64_t bytes = fs::file_size(folder / kSemanticStateDelta, ec);
  return ec ? 0 : bytes;
}

// Applies the pieces the mark names to the store loaded from the full file.
// Without a mark the full file stands alone: that is said when pieces lie
// beside it unused (a folder written before the pieces existed, or after a
// reset, has none).
void apply_deltas(SemanticStore& store, const std::optional<WalPosition>& log_end) {
  auto log = snapshot_log();
  const fs::path folder = store.folder();
  auto mark = read_snapshot_mark(folder / kSemanticStateMark);
  if (!mark) {
    const uint64_t unused = delta_file_bytes(folder);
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
  const bool names_this_file = mark->files.size() == 1 && mark->files.front().name == kSemanticStateFile &&
                               mark->files.front().size == files->full.size &&
                               mark->files.front().crc == files->full.crc;
  if (!names_this_file) {
    // A full save of the store's own since the last checkpoint holds all
    // the pieces did; a file older than its mark is another one.
    if (store.watermark() && !(*store.watermark() < mark->watermark)) {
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
    end += kDeltaPieceOverhead + p.payload.size();
    pieces.push_back(SemanticStore::PieceToApply{p.payload, p.watermark, end});
  }
  const SemanticStore::PiecesApplied applied = store.semantic_apply_pieces(pieces);
  std::string stopped = chain->stopped;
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

Result<SemanticSnapshotSaved> semantic_snapshot_save(SemanticPart& part, const std::string& folder,
                                                     const WalPosition& w, const DeltaPolicy& policy, bool name_all,
                                                     const SemanticStreamOptions& stream) {
  const fs::path dir(folder);
  // Without the lock: the payload log's bytes written so far, so that the
  // sync under the lock finds little left. A file replaced meanwhile (a
  // compaction) is synced under the lock all the same.
  if (auto file = File::open(dir / kSemanticPayloadFile, O_RDONLY); file.ok()) (void)file->datasync();
  SemanticStore::ChangeLogState logged;
  std::optional<SemanticStore::StateFiles> files;
  bool unchanged = false;
  SemanticSnapshotSaved out;
  {
    auto store = part.lock_shared();
    if (!*store) return fail("semantic store is not open");
    logged = (*store)->semantic_change_log_state();
    files = (*store)->state_files();
    unchanged = logged.complete && logged.piece_bytes == 0 && (*store)->watermark() == w;
    if (unchanged && name_all) {
      out.names.named = named_vectors_of((*store)->state().ids, (*store)->state().vectors);
      out.names.all_named = true;
    }
  }
  // Nothing changed since a checkpoint at this very watermark.
  if (unchanged) return out;
  const bool full_due = !logged.complete || !files ||
                        policy.rewrite_due(files->full.size, files->delta_length + kDeltaPieceOverhead + logged.piece_bytes);
  if (!full_due) {
    auto piece = save_piece(part, dir, w, name_all, out);
    if (!piece) return fail(piece.error());
    if (*piece) return out;
  }
  if (auto s = save_full(part, dir, w, stream, out); !s) return fail(s.error());
  return out;
}

Result<std::unique_ptr<SemanticStore>> semantic_snapshot_open(const BrainConfig& config,
                                                              const SemanticOptions& options,
                                                              std::string& load_error) {
  auto loaded = semantic_load(config.semantic_path, options);
  if (loaded) {
    apply_deltas(**loaded, delta_log_end(config.wal_path));
  } else {
    load_error = loaded.error();
    loaded = semantic_open(config.semantic_path, options);
  }
  if (loaded) (*loaded)->semantic_track_changes();
  return loaded;
}

TierSnapshotUse semantic_snapshot_found(const SemanticStore& store, const std::string& load_error) {
  TierSnapshotUse use;
  if (!load_error.empty()) {
    use.refused = std::string(kSemanticStateFile) + " did not load: " + load_error;
  } else if (!store.watermark()) {
    std::error_code ec;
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
