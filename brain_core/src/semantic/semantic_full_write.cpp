// The full write streamed from the live store (see semantic_full_write.hpp).
//
// The invariant that makes the file the state as the write began: a part of
// that state (a position below the counts it had, or a list) that the store
// has not changed since holds its value then; one it changed has its value
// then kept here, taken before the first change. So a part read at any hold
// reads as it stood, and parts read at different holds make one state. The
// codes and lists of an index a training replaced are frozen with it: after
// a replacement only the entries' parts are kept.
#include "semantic/semantic_full_write.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/phase_times.hpp"
#include "semantic/semantic_store.hpp"

namespace brain_core {

namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

SemanticWriteRecord::SemanticWriteRecord(const SemanticPersist& state, SemanticStateShape shape)
    : shape_(std::move(shape)), code_width_(state.index.codes.width()) {}

void SemanticWriteRecord::entry_changing(const SemanticPersist& state, uint64_t p) {
  if (!ended_.empty() || p >= shape_.ids || prior_at_.contains(p)) return;
  // Below the write's counts, a position the store has not touched yet
  // still exists (a removal touches the position it drops).
  const size_t at = static_cast<size_t>(p);
  assert(at < state.ids.size());
  prior_at_.emplace(p, static_cast<uint32_t>(priors_.size()));
  const bool coded = !replaced_ && p < shape_.codes;
  priors_.push_back(Prior{state.vectors[at], state.ids[at], state.metadata[at], coded});
  prior_codes_.resize(priors_.size() * code_width_);
  if (coded) {
    const ByteView code = state.index.codes[at];
    std::copy_n(code.begin(), std::min(code.size(), code_width_), prior_codes_.end() - static_cast<std::ptrdiff_t>(code_width_));
  }
}

void SemanticWriteRecord::list_changing(const SemanticPersist& state, uint64_t cell) {
  if (!ended_.empty() || replaced_ || cell >= shape_.lists || lists_.contains(cell)) return;
  lists_.emplace(cell, state.index.ivf.lists[static_cast<size_t>(cell)]);
}

void SemanticWriteRecord::index_replaced(IVFPQIndex&& old) {
  if (!ended_.empty() || replaced_) return;
  replaced_ = std::move(old);
}

void SemanticWriteRecord::state_replaced(std::string why) {
  if (!ended_.empty()) return;
  ended_ = std::move(why);
  prior_at_ = {};
  priors_ = {};
  prior_codes_ = {};
  lists_ = {};
  replaced_.reset();
}

// The state as the write began: a kept value where the store changed the
// part since, the live one elsewhere.
class SemanticWriteRecord::View final : public SemanticStateView {
 public:
  View(const SemanticWriteRecord& r, const SemanticPersist& live)
      : r_(r), live_(live), index_(r.replaced_ ? *r.replaced_ : live.index) {}

  const IVFPQIndex& quantizers() const override { return index_; }
  std::span<const uint64_t> list(size_t cell) const override {
    if (auto kept = r_.lists_.find(cell); kept != r_.lists_.end()) return kept->second;
    return index_.ivf.lists[cell];
  }
  ByteView code(size_t p) const override {
    if (const Prior* prior = prior_of(p); prior != nullptr && prior->coded) {
      return ByteView(r_.prior_codes_.data() + slot(p) * r_.code_width_, r_.code_width_);
    }
    return index_.codes[p];
  }
  const SharedEmbedding& vector(size_t p) const override {
    const Prior* prior = prior_of(p);
    return prior != nullptr ? prior->vector : live_.vectors[p];
  }
  const MemoryId& id(size_t p) const override {
    const Prior* prior = prior_of(p);
    return prior != nullptr ? prior->id : live_.ids[p];
  }
  const MemoryMetadata& metadata(size_t p) const override {
    const Prior* prior = prior_of(p);
    return prior != nullptr ? prior->metadata : live_.metadata[p];
  }

 private:
  size_t slot(size_t p) const { return r_.prior_at_.find(p)->second; }
  const Prior* prior_of(size_t p) const {
    auto it = r_.prior_at_.find(p);
    return it == r_.prior_at_.end() ? nullptr : &r_.priors_[it->second];
  }
  const SemanticWriteRecord& r_;
  const SemanticPersist& live_;
  const IVFPQIndex& index_;
};

void SemanticWriteRecord::read(const SemanticPersist& state,
                               const std::function<void(const SemanticStateView&)>& read) const {
  read(View(*this, state));
}

Result<SemanticStore::FullWriteBegun> SemanticStore::semantic_begin_full_write(const WalPosition& watermark) {
  if (full_write_) return fail("a full write of the semantic state runs already");
  if (Status s = stamp_watermark(watermark); !s.ok()) return fail(std::move(s).error());
  FullWriteBegun begun;
  begun.shape = semantic_state_shape(state_);
  begun.files_epoch = files_epoch_;
  begun.left = LeftTaken{std::move(left_), left_complete_};
  left_ = {};
  left_complete_ = true;
  // The log's base is the state the file will hold (semantic_write_failed
  // says when it does not).
  restart_log(true);
  full_write_ = std::make_unique<SemanticWriteRecord>(state_, begun.shape);
  return begun;
}

Status SemanticStore::semantic_read_full_write(const std::function<void(const SemanticStateView&)>& read) const {
  if (!full_write_) return fail("no full write of the semantic state runs");
  if (!full_write_->ended().empty()) return fail(full_write_->ended());
  full_write_->read(state_, read);
  return {};
}

Status SemanticStore::semantic_end_full_write(uint64_t files_epoch) {
  std::unique_ptr<SemanticWriteRecord> record = std::move(full_write_);
  if (!record) return fail("no full write of the semantic state runs");
  if (!record->ended().empty()) return fail(record->ended());
  if (files_epoch != files_epoch_) return fail("the semantic state file was saved whole meanwhile");
  return {};
}

namespace {

// The store as the write began, each read under one shared hold.
class StoreSource final : public SemanticStateSource {
 public:
  StoreSource(const SemanticStoreHolds& holds, SemanticStateShape shape) : holds_(holds), shape_(std::move(shape)) {}
  const SemanticStateShape& shape() const override { return shape_; }
  Status hold(const std::function<void(const SemanticStateView&)>& read) override {
    return holds_.shared([&](const SemanticStore& store) { return store.semantic_read_full_write(read); });
  }

 private:
  const SemanticStoreHolds& holds_;
  SemanticStateShape shape_;
};

}  // namespace

Result<SemanticFullWritten> semantic_write_full(const SemanticStoreHolds& holds, const std::filesystem::path& path,
                                                const WalPosition& watermark, const SemanticStreamOptions& options) {
  SemanticFullWritten out;
  std::optional<SemanticStore::FullWriteBegun> begun;
  const Status began = holds.exclusive([&](SemanticStore& store) -> Status {
    const auto t = SteadyClock::now();
    auto b = store.semantic_begin_full_write(watermark);
    out.held_ms += millis_since(t);
    if (!b.ok()) return fail(std::move(b).error());
    begun.emplace(std::move(*b));
    return {};
  });
  if (!began.ok()) return fail(began.error());
  out.files_epoch = begun->files_epoch;
  out.left = std::move(begun->left.vectors);
  out.left_complete = begun->left.complete;

  StoreSource source(holds, begun->shape);
  // Whatever the stream does, the write ends below: a store that kept its
  // changes for a write that is gone would keep them for good.
  std::optional<Result<SemanticStateStaged>> staged;
  try {
    staged.emplace(write_semantic_state_streamed(path, source, options));
  } catch (const std::exception& e) {
    staged.emplace(fail(std::string("the semantic state's write failed: ") + e.what()));
  }
  // The file goes in place under the hold that ends the write, so that no
  // reset or save of the store's own comes between the check and the rename.
  // The folder's sync, which waits for the disk (and for every other file's
  // writes the file system commits with it), comes after the hold: searches
  // wait for it.
  const Status placed = holds.exclusive([&](SemanticStore& store) -> Status {
    const auto t = SteadyClock::now();
    Status s = store.semantic_end_full_write(out.files_epoch);
    if (s.ok() && !staged->ok()) s = fail(staged->error());
    if (s.ok()) s = (*staged)->put_in_place();
    if (!s.ok()) store.semantic_write_failed(out.files_epoch);
    out.held_ms += millis_since(t);
    return s;
  });
  if (!placed.ok()) return fail(placed.error());
  if (Status synced = (*staged)->sync_folder(); !synced.ok()) {
    (void)holds.exclusive([&](SemanticStore& store) -> Status {
      store.semantic_write_failed(out.files_epoch);
      return {};
    });
    return fail(synced.error());
  }
  out.file = (*staged)->sum();
  return out;
}

}  // namespace brain_core
