// GET "/memory/export/:user_id" and POST "/memory/import": one user's
// memories as a portable profile document (api/portable_profile.hpp) and
// back.
//
// The import stores the document's memories for the target user under new
// ids; a memory's document id is its import key, an idempotency key of the
// target user kept for a day, so importing the same document again skips
// what it already brought (unless `skip_duplicates` is false). Its items go
// in batches of 50 to the long-job pool, a few batches queued at a time so
// one large import never fills the pool's queue; the counts do not depend on
// the order in which batches finish. A failed item is counted as skipped and
// the rest goes on; nothing is rolled back.
//
// The export is written as it is read (`export_stream`), so a user with many
// memories costs the reply little memory and never stalls the stores.
//
// Who: a scoped token exports and imports only its own user; the export
// needs "read", the import "write" (neither in fast development mode).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/portable_profile.hpp"
#include "http/router.hpp"
#include "mas/read/batched_read.hpp"
#include "mas/state/store_input.hpp"
#include "process/app_state.hpp"

namespace brain_core {
struct MasEngine;
}  // namespace brain_core

namespace velmorinth_service::http {
class StreamSource;
}  // namespace velmorinth_service::http

namespace velmorinth_service::handlers {

inline constexpr size_t kImportBatchSize = 50;
// Batches of one import queued on the long-job pool at once.
inline constexpr size_t kImportBatchesInFlight = 2;
inline constexpr int64_t kImportKeyLifetimeSecs = 86'400;

void add_portable_profile_routes(http::Router& api, const AppStateHandle& state);

// The engine input of one document memory for the target user: its text,
// the hash embedding of the text, tags, category, importance, valence,
// arousal, access count and creation time (none when `created_at` is not an
// RFC 3339 time: the engine stamps its own), memory type 1, text modality.
brain_core::MemoryInput portable_memory_to_store_request(const api::PortableProfileMemory& memory,
                                                         const std::string& user_id);

// The body of the export reply for the user, written as the engine's
// batched export reads it (mas/read/views.hpp): the bytes of the whole document,
// chunk by chunk, with no engine map held between batches. `submit` queues
// the making of each chunk on a pool (unset: it is made inside `poll`).
std::shared_ptr<http::StreamSource> export_stream(std::shared_ptr<brain_core::MasEngine> engine,
                                                  std::string_view user_id,
                                                  std::function<bool(std::function<void()>)> submit,
                                                  size_t batch_size = brain_core::kDefaultReadBatch);

// The fast development export: the user's dev records in list order, each
// dated with the export time (dev records keep no times).
api::PortableUserProfile export_dev_profile(const std::string& user_id);

}  // namespace velmorinth_service::handlers
