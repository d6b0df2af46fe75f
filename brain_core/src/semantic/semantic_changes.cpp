// The semantic store's change log and the pieces made of it (see the top of
// semantic_store.hpp and state_delta.hpp).
//
// The log always holds every change since its base: the state the store held
// when it last started anew. `log_complete_` says whether the files hold that
// base. A take hands the log to the owner and starts it anew from the present
// state, which the files hold once the owner's piece is written; so does the
// start of a full write (semantic_full_write.hpp), whose file is that
// state. A training, a reset, a refill or a log grown past
// the store's size start it anew without the files behind it: the owner then
// writes a full file.
#include <boost/unordered/unordered_flat_set.hpp>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/embedding_block.hpp"
#include "core/read_only_mapping.hpp"
#include "semantic/semantic_store.hpp"

namespace brain_core {

namespace {

// The log starts anew once it holds more changes than the store has entries
// (at least this many): a piece that long costs more than a full file, and
// the vectors it holds stay alive until it is written.
constexpr size_t kChangeLogRoomMin = 65'536;

}  // namespace

void SemanticStore::semantic_track_changes() {
  tracking_ = true;
  restart_log(files_.has_value());
  left_.clear();
  left_complete_ = true;
}

void SemanticStore::restart_log(bool complete) {
  change_log_ = SemanticChangeLog{};
  change_log_.entries_before = state_.ids.size();
  log_bytes_ = 0;
  log_complete_ = complete;
  ++log_generation_;
  codes_to_skip_ = state_.trained && state_.index.codes.size() < state_.vectors.size()
                       ? state_.vectors.size() - state_.index.codes.size()
                       : 0;
}

void SemanticStore::log_change(SemanticChange&& change) {
  // Checked before the change is made, so that a new base is the state the
  // change applies to.
  if (change_log_.changes.size() >= std::max(state_.ids.size(), kChangeLogRoomMin)) restart_log(false);
  log_bytes_ += semantic_change_size(change, state_.trained ? state_.index.pq.config.m : 0);
  change_log_.changes.push_back(std::move(change));
}

void SemanticStore::log_left(const MemoryId& id, const SharedEmbedding& vector) {
  if (!left_complete_) return;
  if (left_.size() >= std::max(state_.ids.size(), kChangeLogRoomMin)) {
    left_.clear();
    left_complete_ = false;
    return;
  }
  left_.push_back(SemanticLeftVector{id, vector});
}

void SemanticStore::files_replaced(const SemanticFileSum& full) {
  files_ = StateFiles{full, 0, 0};
  ++files_epoch_;
  restart_log(true);
}

SemanticStore::ChangeLogState SemanticStore::semantic_change_log_state() const {
  return ChangeLogState{tracking_ && log_complete_ && files_.has_value(), log_bytes_};
}

Result<SemanticStore::ChangesTaken> SemanticStore::semantic_take_changes(const WalPosition& watermark) {
  if (Status s = stamp_watermark(watermark); !s.ok()) return fail(std::move(s).error());

  ChangesTaken out;
  SemanticPiece& piece = out.piece;
  piece.trained = state_.trained;
  piece.code_width = state_.trained ? state_.index.pq.config.m : 0;
  piece.trained_at = state_.trained_at;
  piece.payload_log_bytes = state_.payload_log_bytes;
  piece.entries_after = state_.ids.size();
  // The owner's hold never falls inside a bulk upsert, which files its codes
  // at its end: every logged append of a trained index has its code.
  boost::unordered_flat_set<MemoryId, MemoryIdHash> appended;
  for (const SemanticChange& c : change_log_.changes) {
    if (c.kind == SemanticChange::Kind::kAppend) appended.insert(c.id);
  }
  const size_t appends = static_cast<size_t>(std::count_if(change_log_.changes.begin(), change_log_.changes.end(), [](const auto& c) {
    return c.kind == SemanticChange::Kind::kAppend;
  }));
  const bool coded = !state_.trained || change_log_.cells.size() == appends;
  out.complete = tracking_ && log_complete_ && files_.has_value() && coded;
  out.files = files_;
  out.files_epoch = files_epoch_;
  // An id held twice is named by no vector (the maps name a vector by its id).
  if (duplicates_ == 0) {
    out.appended.reserve(appended.size());
    for (const MemoryId& id : appended) {
      if (auto first = first_position_.find(id); first != first_position_.end()) {
        out.appended.push_back(SemanticLeftVector{id, state_.vectors[first->second]});
      }
    }
  }
  piece.log = std::move(change_log_);
  out.left = LeftTaken{std::move(left_), left_complete_};
  left_ = {};
  left_complete_ = true;
  // The files hold the present state once the owner's piece is written.
  restart_log(out.complete);
  return out;
}

void SemanticStore::semantic_piece_written(uint64_t files_epoch, uint64_t delta_length) {
  if (files_epoch != files_epoch_ || !files_) return;
  files_->delta_length = delta_length;
  ++files_->pieces;
}

void SemanticStore::semantic_full_written(uint64_t files_epoch, const SemanticFileSum& full) {
  if (files_epoch != files_epoch_) {
    // A save of the store's own went beside it: which of the two files lies
    // on disk is not known.
    log_complete_ = false;
    return;
  }
  files_ = StateFiles{full, 0, 0};
}

void SemanticStore::semantic_write_failed(uint64_t files_epoch) {
  if (files_epoch == files_epoch_) log_complete_ = false;
}

Status SemanticStore::piece_fits(const DecodedSemanticPiece& piece) const {
  if (piece.entries_before != state_.ids.size()) {
    return fail("it follows a state of " + std::to_string(piece.entries_before) + " entries, not of " + std::to_string(state_.ids.size()));
  }
  if (piece.trained != state_.trained) return fail("its index is " + std::string(piece.trained ? "" : "not ") + "trained");
  if (piece.trained && piece.trained_at != state_.trained_at) return fail("its index was trained at another size");
  const uint64_t width = state_.trained ? state_.index.pq.config.m : 0;
  if (piece.code_width != width) return fail("its codes are " + std::to_string(piece.code_width) + " bytes long");
  uint64_t count = piece.entries_before;
  for (size_t i = 0; i < piece.changes.size(); ++i) {
    const DecodedSemanticChange& c = piece.changes[i];
    const std::string at = "change " + std::to_string(i) + ": ";
    switch (c.kind) {
      case SemanticChange::Kind::kAppend:
        if (c.vector_le.size() != dim_ * sizeof(float)) {
          return fail(at + "a vector of " + std::to_string(c.vector_le.size() / sizeof(float)) + " values");
        }
        if (width > 0) {
          if (c.cell >= state_.index.ivf.lists.size()) return fail(at + "cell " + std::to_string(c.cell));
          for (uint8_t b : c.code) {
            if (b >= state_.index.pq.config.ksub) return fail(at + "a code names codeword " + std::to_string(b));
          }
        }
        ++count;
        break;
      case SemanticChange::Kind::kRemove:
        if (c.position >= count) return fail(at + "removes position " + std::to_string(c.position) + " of " + std::to_string(count));
        --count;
        break;
      case SemanticChange::Kind::kSalience:
        if (c.position >= count) return fail(at + "sets position " + std::to_string(c.position) + " of " + std::to_string(count));
        break;
    }
  }
  if (count != piece.entries_after) return fail("it leaves " + std::to_string(count) + " entries, not " + std::to_string(piece.entries_after));
  return {};
}

void SemanticStore::apply_piece(const DecodedSemanticPiece& piece, std::span<const SharedEmbedding> vectors,
                                const WalPosition& watermark) {
  size_t appended = 0;
  for (const DecodedSemanticChange& c : piece.changes) {
    switch (c.kind) {
      case SemanticChange::Kind::kAppend:
        push_entry(c.id, vectors[appended++], c.metadata);
        if (state_.trained) file_code(c.code, c.cell);
        break;
      case SemanticChange::Kind::kRemove:
        // A removal finds its position through a current layout (searching
        // the lists would give the same result, slower).
        sync_scan_layout();
        swap_remove_entry(static_cast<size_t>(c.position));
        break;
      case SemanticChange::Kind::kSalience:
        entry_changing(c.position);
        state_.metadata[static_cast<size_t>(c.position)].salience = c.salience;
        break;
    }
  }
  sync_scan_layout();
  state_.trained_at = piece.trained_at;
  state_.payload_log_bytes = piece.payload_log_bytes;
  state_.watermark = watermark;
}

SemanticStore::PiecesApplied SemanticStore::semantic_apply_pieces(std::span<const PieceToApply> pieces,
                                                                  const std::shared_ptr<ReadOnlyMapping>& file) {
  // Each piece is decoded, and its appended vectors read where they lie in
  // `file` or copied into their lasting buffers, side by side; then they are
  // applied in order, each checked against the state the one before left. A
  // piece the run stops before was decoded for nothing.
  struct Decoded {
    Result<DecodedSemanticPiece> piece = fail("not decoded");
    std::vector<SharedEmbedding> vectors;
  };
  std::vector<Decoded> decoded(pieces.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, pieces.size(), [&](size_t i) {
      Decoded& d = decoded[i];
      d.piece = decode_semantic_piece(pieces[i].payload);
      if (!d.piece) return;
      std::optional<EmbeddingBlock> block;
      for (const DecodedSemanticChange& c : d.piece->changes) {
        if (c.kind != SemanticChange::Kind::kAppend) continue;
        if (file && std::endian::native == std::endian::little &&
            reinterpret_cast<uintptr_t>(c.vector_le.data()) % alignof(float) == 0) {
          d.vectors.push_back(SharedEmbedding::in_place(file, reinterpret_cast<const float*>(c.vector_le.data()),
                                                        c.vector_le.size() / sizeof(float)));
          continue;
        }
        if (!block) block.emplace(std::max<size_t>(1, static_cast<size_t>(d.piece->appended_floats)));
        d.vectors.push_back(block->make_le(c.vector_le));
      }
    });
  });
  PiecesApplied out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const PieceToApply& p = pieces[i];
    Result<DecodedSemanticPiece>& piece = decoded[i].piece;
    const Status fits = piece.ok() ? piece_fits(*piece) : Status(fail(piece.error()));
    if (!fits.ok()) {
      out.stopped = "piece " + std::to_string(out.applied + 1) + " does not apply: " + fits.error();
      break;
    }
    apply_piece(*piece, decoded[i].vectors, p.watermark);
    decoded[i] = Decoded{};
    ++out.applied;
    if (files_) {
      files_->delta_length = p.end;
      files_->pieces = out.applied;
    }
  }
  if (out.applied > 0) reindex_positions();
  if (out.applied > 0 && file) {
    // Only the pieces applied stay mapped: the next piece is written at the
    // last one's end, and whatever lies past it there is cut first.
    if (const uint64_t end = pieces[out.applied - 1].end; end > 0) file->shrink_to(static_cast<size_t>(end));
    mapped_files_.push_back(file);
  }
  restart_log(files_.has_value());
  return out;
}

}  // namespace brain_core
