#include "mas/startup/semantic_snapshot.hpp"

#include <fcntl.h>

#include <chrono>
#include <filesystem>

#include "core/file_io.hpp"
#include "core/phase_times.hpp"

namespace brain_core {

namespace fs = std::filesystem;

Result<SemanticSnapshotSaved> semantic_snapshot_save(SemanticPart& part, const std::string& folder,
                                                     const WalPosition& w) {
  // Without the lock: the payload log's bytes written so far, so that the
  // sync under the lock finds little left. A file replaced meanwhile (a
  // compaction) is synced under the lock all the same.
  if (auto file = File::open(fs::path(folder) / kSemanticPayloadFile, O_RDONLY); file.ok()) (void)file->datasync();
  const auto t0 = std::chrono::steady_clock::now();
  Result<SemanticPersist> copy = fail("semantic store is not open");
  {
    auto store = part.lock();
    if (*store) copy = (*store)->semantic_snapshot_copy(w);
  }
  const double held_ms = millis_since(t0);
  if (!copy) return fail(copy.error());
  // A save under the lock may land before or after this one: each carries a
  // watermark its entries cover.
  if (auto written = write_semantic_state(fs::path(folder) / kSemanticStateFile, *copy); !written) {
    return fail(written.error());
  }
  return SemanticSnapshotSaved{held_ms, named_vectors_of(copy->ids, copy->vectors)};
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
