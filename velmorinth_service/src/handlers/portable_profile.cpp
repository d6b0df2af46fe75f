#include "handlers/portable_profile.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/replies_memory.hpp"
#include "api/requests_profile.hpp"
#include "api/rfc3339.hpp"
#include "api/uuid_text.hpp"
#include "auth/auth_layer.hpp"
#include "core/text/utf8.hpp"
#include "handlers/memory_engine.hpp"
#include "handlers/memory_request.hpp"
#include "handlers/replies.hpp"
#include "http/stream.hpp"
#include "ingest/fast_dev_store.hpp"
#include "mas/engine.hpp"
#include "mas/read/views.hpp"
#include "process/logging.hpp"
#include "process/switches.hpp"

namespace velmorinth_service::handlers {

namespace {

using brain_core::MemoryId;
using brain_core::SecurityToken;

int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

http::Response missing_token() {
  return http::Response::text(500, "Missing request extension: the authenticated token was not attached");
}

http::Response unknown_error(int status, std::string message) {
  return error_reply(ErrorReply{status, {}, api_error_unknown_owned(std::move(message))});
}

bool blank(std::string_view text) { return brain_core::trim_unicode_whitespace(text).empty(); }

std::string import_key(const api::PortableProfileMemory& memory) {
  return memory.id.empty() ? MemoryId::random_v4().to_string() : memory.id;
}

http::Response summary_reply(const api::ImportSummary& summary) {
  return http::Response::json(200, api::reply_json(summary));
}

// ---------------------------------------------------------------------------
// Export

api::PortableProfileMemory to_api_memory(brain_core::PortableProfileMemory& m) {
  api::PortableProfileMemory item;
  item.id = std::move(m.id);
  item.content = std::move(m.content);
  item.importance = m.importance;
  item.valence = m.valence;
  item.arousal = m.arousal;
  item.tags = std::move(m.tags);
  item.category = std::move(m.category);
  item.created_at = std::move(m.created_at);
  item.access_count = m.access_count;
  return item;
}

// The document up to and including the "[" that opens its memories: the
// writer's text of the document without memories, whose last two bytes
// close the empty list and the document.
std::string export_head_json(const brain_core::PortableUserProfile& head) {
  api::PortableUserProfile out;
  out.schema_version = head.schema_version;
  out.exported_at = head.exported_at;
  out.user_id = head.user_id;
  out.stats.total_memories = head.stats.total_memories;
  out.stats.earliest_memory = head.stats.earliest_memory;
  out.stats.latest_memory = head.stats.latest_memory;
  std::string text = api::portable_profile_json(out);
  constexpr std::string_view kEmptyTail = "]}";
  if (text.ends_with(kEmptyTail)) text.resize(text.size() - kEmptyTail.size());
  return text;
}

// Bytes of memories gathered into one chunk of the reply.
inline constexpr size_t kExportChunkBytes = 64 * 1024;

// The export reply written as the engine's batched export reads it: the head,
// then chunks of about 64 KiB of memories, then the closing "]}". The bytes
// are those of the whole document written at once. Chunks are made one at a
// time on the long-job pool (engine reads never run on an I/O thread); the
// next is made while the server writes the last, so at most two chunks are
// held whatever the number of memories, and no engine map is held between
// batches, so stores go on during a long export.
class ExportStream final : public http::StreamSource, public std::enable_shared_from_this<ExportStream> {
 public:
  using Submit = std::function<bool(std::function<void()>)>;

  ExportStream(std::shared_ptr<brain_core::MasEngine> engine, std::unique_ptr<brain_core::UserExportReader> reader,
               Submit submit)
      : engine_(std::move(engine)), reader_(std::move(reader)), submit_(std::move(submit)) {
    ready_ = export_head_json(reader_->head());
  }

  http::StreamPoll poll(const http::StreamWaker& wake) override {
    std::unique_lock lock(mu_);
    if (ready_) {
      std::string chunk = std::move(*ready_);
      ready_.reset();
      const bool start = !last_made_ && !working_;
      if (start) working_ = true;
      lock.unlock();
      if (start) make_next();
      return http::StreamPoll::data(std::move(chunk));
    }
    if (last_made_) return failed_ ? http::StreamPoll::abort() : http::StreamPoll::end();
    wake_ = wake;
    if (working_) return http::StreamPoll::pending();
    working_ = true;
    lock.unlock();
    make_next();
    return http::StreamPoll::pending();
  }

  void closed() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_ = nullptr;
  }

 private:
  void make_next() {
    auto job = [self = shared_from_this()] { self->make_chunk(); };
    // A stopping pool: the stream is being closed anyway; finish the chunk here.
    if (!submit_ || !submit_(job)) job();
  }

  // Runs on the pool, one at a time (`working_`), so the reader is never shared.
  void make_chunk() {
    std::string chunk;
    bool last = false;
    bool failed = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    try {
      std::vector<brain_core::PortableProfileMemory> items;
      while (chunk.size() < kExportChunkBytes && reader_->next(items)) {
        for (brain_core::PortableProfileMemory& m : items) {
          if (written_++ > 0) chunk += ',';
          chunk += api::reply_json(to_api_memory(m));
        }
        items.clear();
      }
      if (reader_->done()) {
        chunk += "]}";
        last = true;
      }
    } catch (const std::exception& e) {
      // The document cannot be finished: the reply is aborted, so the client
      // sees an incomplete body rather than a shorter document.
      service_logger("velmorinth_service::export")->error("export of user {} failed: {}", reader_->head().user_id,
                                                         e.what());
      chunk.clear();
      last = true;
      failed = true;
    }
    http::StreamWaker wake;
    {
      std::lock_guard lock(mu_);
      working_ = false;
      last_made_ = last;
      failed_ = failed;
      if (closed_) return;
      if (!failed) ready_ = std::move(chunk);
      wake = std::move(wake_);
      wake_ = nullptr;
    }
    if (wake) wake();
  }

  std::shared_ptr<brain_core::MasEngine> engine_;  // outlives the reader
  std::unique_ptr<brain_core::UserExportReader> reader_;
  Submit submit_;
  size_t written_ = 0;  // memories written so far (pool side only)
  std::mutex mu_;
  std::optional<std::string> ready_;  // the next chunk, made and not yet taken
  http::StreamWaker wake_;
  bool working_ = false;    // a chunk is being made
  bool last_made_ = false;  // the closing chunk has been made
  bool failed_ = false;     // the document could not be finished
  bool closed_ = false;
};

http::Response handle_export(const AppState& state, http::Request& request) {
  const SecurityToken* token = request_token(request);
  if (token == nullptr) return missing_token();
  const std::string user_id(request.param("user_id").value_or(std::string_view{}));
  if (auto scope = check_user_scope(user_id, *token); !scope.ok()) return error_reply(scope.error());
  if (fast_dev_enabled()) return http::Response::json(200, api::portable_profile_json(export_dev_profile(user_id)));
  if (!token_has_capability(*token, "read")) return unknown_error(403, "missing read capability");
  return http::Response::streamed(200, std::string(http::kJsonContentType),
                                  export_stream(state.mas, user_id, state.submit_long_job));
}

// ---------------------------------------------------------------------------
// Import

// A document memory moved out of the document; it becomes an engine input
// (with its embedding) only in its batch, so a large import holds little
// more than its body.
struct ImportItem {
  api::PortableProfileMemory memory;
  std::optional<std::string> key;  // recorded after a successful store
};

using BatchResults = std::vector<brain_core::Result<MemoryId>>;

// One import's batches on the long-job pool. Each finished batch queues the
// next one not yet queued; the last one to finish counts every batch in
// order, records the keys and answers.
class ImportRun : public std::enable_shared_from_this<ImportRun> {
 public:
  ImportRun(AppStateHandle state, api::ImportSummary summary, bool record_keys,
            std::vector<std::vector<ImportItem>> batches, http::Responder respond)
      : state_(std::move(state)),
        summary_(std::move(summary)),
        record_keys_(record_keys),
        batches_(std::move(batches)),
        results_(batches_.size()),
        respond_(std::move(respond)) {}

  void start() {
    if (batches_.empty()) return finish();
    for (size_t i = 0; i < kImportBatchesInFlight; ++i) queue_next();
  }

 private:
  void queue_next() {
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      if (next_ >= batches_.size()) return;
      index = next_++;
    }
    if (!state_->run_next_step([self = shared_from_this(), index] { self->run_batch(index); })) {
      batch_done(index, std::nullopt);  // the pool is stopping
    }
  }

  void run_batch(size_t index) {
    std::vector<brain_core::MemoryInput> inputs;
    inputs.reserve(batches_[index].size());
    for (ImportItem& item : batches_[index]) {
      inputs.push_back(portable_memory_to_store_request(item.memory, summary_.user_id));
      item.memory = api::PortableProfileMemory{};
    }
    std::optional<BatchResults> results;
    try {
      results = store_batch(*state_->mas, std::move(inputs), true);
    } catch (...) {
      results.reset();  // the whole batch counts as skipped
    }
    service_logger("velmorinth_service::import")
        ->info("import batch {} of {}: {} items for user {}", index + 1, batches_.size(), batches_[index].size(),
               summary_.user_id);
    batch_done(index, std::move(results));
  }

  void batch_done(size_t index, std::optional<BatchResults> results) {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      results_[index] = std::move(results);
      last = ++done_ == batches_.size();
    }
    if (last) return finish();
    queue_next();
  }

  void finish() {
    std::vector<std::pair<std::string, MemoryId>> keys;
    for (size_t b = 0; b < batches_.size(); ++b) {
      const std::vector<ImportItem>& items = batches_[b];
      if (!results_[b].has_value() || results_[b]->size() != items.size()) {
        summary_.skipped += items.size();
        continue;
      }
      for (size_t i = 0; i < items.size(); ++i) {
        const auto& r = (*results_[b])[i];
        if (!r.ok()) {
          ++summary_.skipped;
          continue;
        }
        ++summary_.imported;
        if (items[i].key.has_value()) keys.emplace_back(*items[i].key, r.value());
      }
    }
    if (record_keys_) record_import_keys(*state_->mas, keys, kImportKeyLifetimeSecs, summary_.user_id);
    respond_(summary_reply(summary_));
  }

  AppStateHandle state_;
  api::ImportSummary summary_;
  bool record_keys_;
  std::vector<std::vector<ImportItem>> batches_;
  std::mutex mu_;
  size_t next_ = 0;
  size_t done_ = 0;
  std::vector<std::optional<BatchResults>> results_;
  http::Responder respond_;
};

api::ImportSummary import_dev_profile(const api::ImportProfileRequest& body, const std::string& user_id) {
  api::ImportSummary summary{0, 0, body.profile.memories.size(), user_id};
  auto data = fast_dev_store().lock();
  for (const api::PortableProfileMemory& m : body.profile.memories) {
    std::string key = import_key(m);
    if (blank(m.content) || (body.skip_duplicates && data->look_up_key(key).has_value())) {
      ++summary.skipped;
      continue;
    }
    FastDevRecord record;
    auto parsed = api::parse_uuid_text(key);
    record.id = parsed.ok() ? parsed.value() : MemoryId::random_v4();
    record.content = m.content;
    record.tags = m.tags;
    record.user_id = user_id;
    record.category = m.category;
    record.importance = m.importance;
    const MemoryId id = record.id;
    data->append(std::move(record));
    if (body.skip_duplicates) data->record_key(std::move(key), id);
    ++summary.imported;
  }
  return summary;
}

void handle_import(const AppStateHandle& state, http::Request& request, http::Responder respond) {
  const SecurityToken* token = request_token(request);
  if (token == nullptr) return respond(missing_token());
  auto decoded = api::decode_json_body<api::ImportProfileRequest>(request.header("Content-Type"), request.body());
  if (!decoded.ok()) return respond(rejection_reply(decoded.error()));
  api::ImportProfileRequest body = std::move(decoded).value();

  if (body.profile.schema_version != api::kPortableProfileSchemaVersion) {
    return respond(unknown_error(
        400, "unsupported profile schema_version " + std::to_string(body.profile.schema_version)));
  }
  // A scoped token's import without a target goes to the token's own user,
  // as an absent user of a store does (never to the document's user).
  std::optional<std::string> target = std::move(body.target_user_id);
  if (!target.has_value()) (void)enforce_user_scope(target, *token);
  const std::string user_id = target.has_value() ? *target : body.profile.user_id;
  if (user_id.empty()) return respond(unknown_error(400, "target_user_id is required when profile.user_id is absent"));
  if (auto scope = check_user_scope(user_id, *token); !scope.ok()) return respond(error_reply(scope.error()));
  if (fast_dev_enabled()) return respond(summary_reply(import_dev_profile(body, user_id)));
  if (!token_has_capability(*token, "write")) return respond(unknown_error(403, "missing write capability"));

  std::vector<api::PortableProfileMemory>& memories = body.profile.memories;
  std::unordered_set<std::string> known;
  if (body.skip_duplicates) {
    std::vector<std::string> ids;
    for (const api::PortableProfileMemory& m : memories) {
      if (!m.id.empty() && !blank(m.content)) ids.push_back(m.id);
    }
    known = known_import_keys(*state->mas, ids, user_id);
  }

  api::ImportSummary summary{0, 0, memories.size(), user_id};
  std::unordered_set<std::string> seen;
  std::vector<std::vector<ImportItem>> batches;
  for (api::PortableProfileMemory& m : memories) {
    std::string key = import_key(m);
    if (blank(m.content)) {
      ++summary.skipped;
      continue;
    }
    std::optional<std::string> record;
    if (body.skip_duplicates) {
      if (!seen.insert(key).second || known.contains(key)) {
        ++summary.skipped;
        continue;
      }
      record = std::move(key);
    }
    if (batches.empty() || batches.back().size() == kImportBatchSize) {
      batches.emplace_back();
      batches.back().reserve(kImportBatchSize);
    }
    batches.back().push_back(ImportItem{std::move(m), std::move(record)});
  }
  auto run = std::make_shared<ImportRun>(state, std::move(summary), body.skip_duplicates, std::move(batches),
                                         std::move(respond));
  run->start();
}

}  // namespace

brain_core::MemoryInput portable_memory_to_store_request(const api::PortableProfileMemory& memory,
                                                         const std::string& user_id) {
  brain_core::MemoryInput input;
  input.content = brain_core::Bytes(memory.content.begin(), memory.content.end());
  input.embedding = hash_embedding(memory.content);
  input.tags = memory.tags;
  input.user_id = user_id;
  input.category = memory.category;
  if (auto t = api::parse_rfc3339(memory.created_at); t.ok()) input.created_at = api::rfc3339_micros(t.value());
  input.importance = memory.importance;
  input.valence = memory.valence;
  input.arousal = memory.arousal;
  input.access_count = memory.access_count;
  input.memory_type = 1;
  input.pinned = false;
  input.link_recent = false;
  input.modality = 0;
  return input;
}

std::shared_ptr<http::StreamSource> export_stream(std::shared_ptr<brain_core::MasEngine> engine,
                                                  std::string_view user_id,
                                                  std::function<bool(std::function<void()>)> submit,
                                                  size_t batch_size) {
  auto reader = std::make_unique<brain_core::UserExportReader>(*engine, user_id, batch_size);
  service_logger("velmorinth_service::export")
      ->info("export of user {}: {} memories", user_id, reader->head().stats.total_memories);
  return std::make_shared<ExportStream>(std::move(engine), std::move(reader), std::move(submit));
}

api::PortableUserProfile export_dev_profile(const std::string& user_id) {
  api::PortableUserProfile profile;
  profile.exported_at = api::rfc3339_from_micros(now_micros());
  profile.user_id = user_id;
  {
    auto data = fast_dev_store().lock();
    data->scan([&](const FastDevRecord& r) {
      if (!r.user_id.has_value() || *r.user_id != user_id) return;
      api::PortableProfileMemory m;
      m.id = r.id.to_string();
      m.content = r.content;
      m.tags = r.tags;
      m.category = r.category;
      m.importance = r.importance;
      m.created_at = profile.exported_at;
      profile.memories.push_back(std::move(m));
    });
  }
  profile.stats.total_memories = profile.memories.size();
  if (!profile.memories.empty()) {
    profile.stats.earliest_memory = profile.exported_at;
    profile.stats.latest_memory = profile.exported_at;
  }
  return profile;
}

void add_portable_profile_routes(http::Router& router, const AppStateHandle& state) {
  router.add(
      http::Method::Get, "/memory/export/:user_id",
      [state](http::Request& request, http::Responder respond) { respond(handle_export(*state, request)); },
      http::RouteOptions{http::Exec::long_pool, false, api::kDefaultBodyLimit, {authentication_layer(state)}});
  router.add(
      http::Method::Post, "/memory/import",
      [state](http::Request& request, http::Responder respond) { handle_import(state, request, std::move(respond)); },
      http::RouteOptions{http::Exec::short_pool, true, api::kDefaultBodyLimit, {authentication_layer(state)}});
}

}  // namespace velmorinth_service::handlers
