#include "mas/checkpoint/semantic_snapshot.hpp"

#include <chrono>
#include <filesystem>

#include "core/file_io.hpp"
#include "core/phase_times.hpp"
#include "mas/snapshot/snapshot_mark.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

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
  bool named_all = false;
  if (name_all) {
    // Room for every name, its pages touched before the exclusive hold that
    // copies them (a search waits for it): about 40 bytes a memory, which
    // would each page be faulted in under that hold.
    size_t n = 0;
    {
      auto store = part.lock_shared();
      if (*store) n = (*store)->state().ids.size();
    }
    all_ids.resize(n + n / 8 + 1024);
    all_vectors.resize(all_ids.size());
  }
  {
    auto store = part.lock();
    const auto t = SteadyClock::now();
    if (*store) taken = (*store)->semantic_take_changes(w);
    // With vectors left unnamed the maps must check every name.
    named_all = taken && taken->complete && (name_all || !taken->left.complete);
    if (named_all) {
      all_ids = (*store)->state().ids;
      all_vectors = (*store)->state().vectors;
    }
    out.held_ms += millis_since(t);
  }
  if (!named_all) {
    all_ids.clear();
    all_vectors.clear();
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

}  // namespace

Result<SemanticSnapshotSaved> semantic_snapshot_save(SemanticPart& part, const std::string& folder,
                                                     const WalPosition& w, const DeltaPolicy& policy, bool name_all,
                                                     const SemanticStreamOptions& stream) {
  const fs::path dir(folder);
  // Without the lock: the payload log's bytes written so far, so that the
  // sync under the lock finds little left. A file replaced meanwhile (a
  // compaction) is synced under the lock all the same.
  presync(dir / kSemanticPayloadFile);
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

}  // namespace brain_core
