/*
 * Serves the POST routes that write memories, from one item to a bulk list, and the one that sets
 * a profile fact. A handler takes the token, decodes the body, checks what the token may do and
 * builds engine inputs. Single and text stores queue one input and answer later from a callback,
 * which reads the memory back and publishes an event; bulk stores call the engine chunk by chunk,
 * and profile facts go to it directly. In fast development mode, single, smart and profile writes
 * go to the dev store instead. A responder is used up by its reply, so each refusal returns at
 * once.
 */
#include "handlers/memory_store.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/json_writer.hpp"
#include "api/replies_memory.hpp"
#include "api/requests_store.hpp"
#include "auth/auth_layer.hpp"
#include "core/text/json_text.hpp"
#include "core/text/unicode_text.hpp"
#include "events/event_hub.hpp"
#include "handlers/memory_engine.hpp"
#include "handlers/memory_request.hpp"
#include "handlers/personal_data.hpp"
#include "handlers/replies.hpp"
#include "ingest/fast_dev_store.hpp"
#include "ingest/ingest_queue.hpp"
#include "mas/engine.hpp"
#include "process/logging.hpp"
#include "process/metrics_registry.hpp"
#include "process/switches.hpp"

namespace velmorinth_service::handlers {

namespace {

using brain_core::MemoryId;
using brain_core::SecurityToken;

constexpr std::string_view kBulkRouteLabel = "/v1/memory/bulk";
// Items one bulk request may hold.
constexpr size_t kBulkItemLimit = 10'000;
constexpr std::string_view kModalityHint = "supported modalities: text, image, audio, multimodal, sensor";

// Wall-clock time since the Unix epoch, used to stamp events. It can jump when the system clock is
// set, so it does not suit measuring durations.
int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Request plumbing

template <class Record>
brain_core::Result<Record, http::Response> decode_body(const http::Request& request) {
  // The error side already holds a finished HTTP reply, so a handler can pass it straight to its
  // responder.
  auto decoded = api::decode_json_body<Record>(request.header("Content-Type"), request.body());
  if (!decoded.ok()) return brain_core::fail(rejection_reply(decoded.error()));
  return std::move(decoded).value();
}

// Routes behind the authentication layer always carry a token; one outside
// it is a wiring fault, answered as such.
http::Response missing_token() {
  return http::Response::text(500, "Missing request extension: the authenticated token was not attached");
}

// The code differs by route: single and text stores send "NO_WRITE", bulk and profile send
// "UNKNOWN". Clients can see it, so keep each caller's choice.
ErrorReply no_write(std::string_view code) { return api_error_response(403, code, "missing write capability"); }

// Used by the text and bulk stores. The single store answers the same fault with 400
// INVALID_MODALITY and no hint.
ErrorReply unprocessable_modality(std::string message) {
  return ErrorReply{422, {}, api_error_new(message, "BAD_REQUEST", std::string(kModalityHint))};
}

std::optional<std::string> compact_context(const std::optional<boost::json::value>& context) {
  // An absent context stays absent, so it remains distinct from a context that is an empty object.
  if (!context.has_value()) return std::nullopt;
  std::string out;
  api::append_sorted_json(out, *context);
  return out;
}

// The text member `name` of an object value, if it is one.
const boost::json::string* object_text(const std::optional<boost::json::value>& v, std::string_view name) {
  // The result points into the value itself, so it is good only while that value lives unchanged.
  // A missing member and one that is not text both give null.
  if (!v.has_value() || !v->is_object()) return nullptr;
  const auto* member = v->get_object().if_contains(name);
  return member != nullptr && member->is_string() ? &member->get_string() : nullptr;
}

brain_core::Bytes to_bytes(std::string_view text) { return brain_core::Bytes(text.begin(), text.end()); }

void publish_stored(EventHub& hub, const MemoryId& id, const std::optional<std::string>& session_id,
                    const std::optional<std::string>& user_id) {
  // Encoded only for a listener: the hub keeps no event while none listens.
  if (hub.subscriber_count() == 0) return;
  api::MemoryEvent event{"stored", id, session_id, user_id, now_micros()};
  hub.publish(PublishedEvent{api::serialize_memory_event(event), "stored", user_id, session_id, user_id});
}

http::Response created_store_reply(const MemoryId& id, const StoredMemoryView& view) {
  api::StoreMemoryResponse body{id, 0, view.primary_emotion, view.valence, view.arousal, view.importance};
  return http::Response::json(201, api::reply_json(body));
}

// One shared answer for a reply finished on another thread: the store worker
// calls the job's callback through a copyable function.
using SharedResponder = std::shared_ptr<http::Responder>;

// All copies of the callback share this one responder, so sharing does not allow a second answer.
SharedResponder share(http::Responder respond) { return std::make_shared<http::Responder>(std::move(respond)); }

// ---------------------------------------------------------------------------
// Single store (POST /memory and the smart store)

using ReplyFinisher = std::function<void(http::Response&)>;

http::Response store_memory_fast(const AppState& state, const http::Request& request, api::StoreMemoryRequest body) {
  const std::optional<std::string> key = read_header_text(request, "Idempotency-Key", "X-Idempotency-Key");
  std::optional<std::string> session_id = body.session_id;
  if (!session_id.has_value()) session_id = read_header_text(request, "X-Session-ID");
  // Kept apart from the record because the reply needs the importance after the record has been
  // moved into the store.
  const float importance = body.importance.value_or(0.5f);

  FastDevRecord record;
  record.content = std::move(body.content);
  record.tags = std::move(body.tags);
  // The tag has to be built before the category is moved into the record below. A category "work"
  // adds the tag "category:work".
  if (body.category.has_value()) record.tags.push_back("category:" + *body.category);
  record.user_id = body.user_id;
  record.session_id = session_id;
  record.category = std::move(body.category);
  record.importance = importance;

  EventHub* hub = state.events.get();
  const FastDevStored stored =
      fast_dev_store_memory(fast_dev_store(), key, std::move(record), [&](const FastDevRecord& r) {
        if (hub != nullptr) publish_stored(*hub, r.id, r.session_id, r.user_id);
      });
  // No engine runs on this path, so the reply carries a neutral emotion and the request's
  // importance, or 0.5 when it gave none.
  return created_store_reply(stored.id, StoredMemoryView{"None", 0.0f, 0.0f, importance});
}

// Shared by the plain and the smart store; `finish`, when set, edits the reply before it goes out.
// The token and request are references read only before the job is queued, since the callback may
// run after this call has returned. Anything the callback needs must be captured by copy or move.
void store_memory_core(const AppStateHandle& state, const SecurityToken& token, const http::Request& request,
                       api::StoreMemoryRequest body, http::Responder respond, const ReplyFinisher& finish) {
  // Captures by reference, so it is good only within this call and only until `respond` is moved
  // into the shared responder further down.
  auto answer = [&](http::Response r) {
    if (finish) finish(r);
    respond(std::move(r));
  };
  // Runs first because it may fill in body.user_id, which the tags, the input and the event then
  // use. With a token scoped to "u1" and no user in the body, the memory is stored for "u1" and
  // tagged "person:u1".
  if (auto scope = enforce_user_scope(body.user_id, token); !scope.ok()) return answer(to_response(scope.error()));
  if (fast_dev_enabled()) {
    // The dev record takes no vector, yet an unusable one is still refused here as it is on the
    // engine path.
    if (auto refused = body.embedding ? embedding_refusal(*body.embedding) : std::nullopt) {
      return answer(to_response(*refused));
    }
    return answer(store_memory_fast(*state, request, std::move(body)));
  }
  if (!token_has_capability(token, "write")) return answer(to_response(no_write("NO_WRITE")));
  auto modality = parse_modality(body.modality);
  if (!modality.ok()) {
    return answer(to_response(api_error_response(400, "INVALID_MODALITY", modality.error())));
  }
  // An absent vector becomes an empty one, which passes the refusal test and is later replaced by
  // the hash of the content.
  std::vector<float> embedding = std::move(body.embedding).value_or(std::vector<float>{});
  if (auto refused = embedding_refusal(embedding)) return answer(to_response(*refused));

  // The body's key wins over the headers, and the session id below follows the same order.
  std::optional<std::string> idempotency_key = body.idempotency_key;
  if (!idempotency_key.has_value()) {
    idempotency_key = read_header_text(request, "Idempotency-Key", "X-Idempotency-Key");
  }
  std::optional<std::string> session_id = body.session_id;
  if (!session_id.has_value()) session_id = read_header_text(request, "X-Session-ID");

  std::vector<std::string> tags = std::move(body.tags);
  bool link_recent = true;
  if (body.context.has_value()) {
    // A text "who" adds a person tag; any other kind of value adds none.
    if (const auto* who = object_text(body.context, "who")) {
      tags.push_back("person:" + std::string(who->data(), who->size()));
    }
    // Only the exact text "hash" in the client's context turns link_recent off. A hash vector made
    // below for a missing embedding does not change the flag.
    if (const auto* provider = object_text(body.context, "embedding_provider"); provider != nullptr && *provider == "hash") {
      link_recent = false;
    }
  }
  if (body.user_id.has_value()) {
    std::string person = "person:" + *body.user_id;
    // Avoids a double tag when "who" or the client's own tags already name this user: "who" of
    // "u1" with user "u1" leaves one "person:u1".
    if (!api::tags_contain(tags, person)) tags.push_back(std::move(person));
  }
  PreparedEmbedding prepared = prepare_embedding(std::move(embedding), body.content);

  brain_core::MemoryInput input;
  input.ttl_days = body.ttl_days;
  input.content = to_bytes(body.content);
  input.embedding = std::move(prepared.vector);
  // Taken before the tags are moved away. It counts derived tags too, so a request with a user
  // logs true even if it sent no tags.
  const bool has_tags = !tags.empty();
  input.tags = std::move(tags);
  input.context = compact_context(body.context);
  input.user_id = body.user_id;
  input.category = std::move(body.category);
  input.session_id = session_id;
  input.idempotency_key = std::move(idempotency_key);
  input.importance = body.importance;
  input.memory_type = body.memory_type.value_or(1);
  input.pinned = body.pinned;
  input.link_recent = link_recent;
  input.modality = modality.value();
  // The text signature is worked out on this thread, off the store
  // worker's serial loop.
  brain_core::mas_sign_input(input);

  // From here on `respond` is moved from, so `answer` must not be called again; replies go through
  // `shared`.
  auto shared = share(std::move(respond));
  submit_store_job(
      *state->ingest, std::move(input), kMemoryRouteLabel,
      [state, shared, finish, fitted = prepared.fitted, session_id = std::move(session_id), user_id = body.user_id,
       importance = body.importance, has_tags](StoreOutcome outcome) mutable {
        auto reply = [shared, finish](http::Response r) {
          if (finish) finish(r);
          (*shared)(std::move(r));
        };
        // A failed store is answered here, before any event, counter or log entry for a stored
        // memory.
        if (!outcome.ok()) return reply(to_response(outcome.error()));
        // Reading back and encoding the reply are handed on, so the store callback itself returns
        // without waiting for the engine a second time.
        state->run_reply_work([state, reply = std::move(reply), id = outcome.value(), fitted,
                               session_id = std::move(session_id), user_id = std::move(user_id), importance,
                               has_tags] {
          // A failed read-back is no failure: the memory is stored.
          const StoredMemoryView view =
              read_back_memory(*state->mas, id).value_or(StoredMemoryView{"None", 0.0f, 0.0f, 0.0f});
          // The log shows the importance the request sent, 0 when it sent none, while the reply
          // shows the one read back from the engine.
          log_event(kApiLogTarget, spdlog::level::info, "memory.store",
                    {{"user_id", user_id.value_or("")},
                     LogField::shown("memory_id", id.to_string()),
                     {"importance", importance.value_or(0.0f)},
                     {"has_tags", has_tags}});
          // The event goes out before the reply, so a listener can learn of the memory before the
          // client has its id.
          if (state->events) publish_stored(*state->events, id, session_id, user_id);
          if (state->metrics) state->metrics->increment_counter("brain_memory_stored");
          http::Response r = created_store_reply(id, view);
          set_store_headers(r, fitted, session_id, view.valence);
          reply(std::move(r));
        });
      });
}

// The smart store's reply: the core's, with "action":"created" added to an
// object body and every object's members in byte order; numbers keep their
// text, and the core's status and headers stay.
void finish_smart_reply(http::Response& r) { r.set_body(api::smart_store_reply(r.body())); }

// Phrase tests over the ASCII-lower-cased content.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Handlers

const SecurityToken* token_of(const http::Request& request) { return request_token(request); }

// Passes no finisher, so the replies go out as the core builds them.
void handle_store(const AppStateHandle& state, http::Request& request, http::Responder respond) {
  const SecurityToken* token = token_of(request);
  if (token == nullptr) return respond(missing_token());
  auto body = decode_body<api::StoreMemoryRequest>(request);
  if (!body.ok()) return respond(std::move(body).error());
  store_memory_core(state, *token, request, std::move(body).value(), std::move(respond), nullptr);
}

void handle_smart_store(const AppStateHandle& state, http::Request& request, http::Responder respond) {
  const SecurityToken* token = token_of(request);
  if (token == nullptr) return respond(missing_token());
  auto decoded = decode_body<api::StoreMemoryRequest>(request);
  if (!decoded.ok()) return respond(std::move(decoded).error());
  api::StoreMemoryRequest body = std::move(decoded).value();
  // The guesses fill only what the client left out. They have to be made before the core runs,
  // because the core would give a missing memory type the value 1.
  if (!body.memory_type.has_value()) body.memory_type = smart_memory_kind(body.content);
  if (!body.category.has_value()) body.category = smart_category(body.content);
  // A context that is not an object cannot take the mark; it is stored as sent.
  if (!body.context.has_value()) body.context = boost::json::object();
  // A "smart_store" member the client sent is kept, whatever its value. A request without a
  // context ends up with {"smart_store":true}.
  if (body.context->is_object() && !body.context->get_object().contains("smart_store")) {
    body.context->get_object()["smart_store"] = true;
  }
  store_memory_core(state, *token, request, std::move(body), std::move(respond), finish_smart_reply);
}

void handle_text_store(const AppStateHandle& state, http::Request& request, http::Responder respond) {
  const SecurityToken* token = token_of(request);
  if (token == nullptr) return respond(missing_token());
  auto decoded = decode_body<api::MasStoreTextRequest>(request);
  if (!decoded.ok()) return respond(std::move(decoded).error());
  api::MasStoreTextRequest body = std::move(decoded).value();

  // As in the single store, this may fill in body.user_id, so it comes before the user is copied
  // into the input and the callback.
  if (auto scope = enforce_user_scope(body.user_id, *token); !scope.ok()) {
    return respond(to_response(scope.error()));
  }
  if (!token_has_capability(*token, "write")) return respond(to_response(no_write("NO_WRITE")));

  std::optional<std::string> idempotency_key = body.idempotency_key;
  if (!idempotency_key.has_value()) {
    idempotency_key = read_header_text(request, "Idempotency-Key", "X-Idempotency-Key");
  }
  if (!body.session_id.has_value()) body.session_id = read_header_text(request, "X-Session-ID");

  // The policy is read once, so the counting and the action below follow the same settings even if
  // they change meanwhile.
  const PiiPolicy policy = current_pii_policy();
  std::vector<std::string> tags = std::move(body.tags);
  std::string text = std::move(body.content);
  const std::vector<PiiType> detected = detect_pii(text);
  if (!detected.empty()) {
    // Counted before the action is chosen, so blocked and allowed texts count as well as tagged
    // and redacted ones.
    if (state->pii_counts) count_pii(*state->pii_counts, policy, detected);
    switch (policy.action) {
      case PiiAction::kTag:
        tags.emplace_back("pii");
        for (PiiType t : detected) tags.push_back("pii:" + std::string(pii_type_name(t)));
        break;
      case PiiAction::kRedact:
        // The matches leave the text, but the tags still name each detected type beside
        // "pii:redacted".
        text = redact_pii_matches(text);
        tags.emplace_back("pii:redacted");
        for (PiiType t : detected) tags.push_back("pii:" + std::string(pii_type_name(t)));
        break;
      // The request ends here with nothing queued. The type names go out twice, as a list and in
      // the hint, where two types "a" and "b" read "Detected: a,b".
      case PiiAction::kBlock: {
        std::vector<std::string> names;
        std::string hint = "Detected: ";
        for (size_t i = 0; i < detected.size(); ++i) {
          if (i > 0) hint += ",";
          hint += pii_type_name(detected[i]);
          names.emplace_back(pii_type_name(detected[i]));
        }
        ApiError error = api_error_new("PII detected; request blocked", "PII_BLOCKED", std::move(hint));
        error.pii_types = std::move(names);
        return respond(to_response(ErrorReply{422, {}, std::move(error)}));
      }
      case PiiAction::kAllow:
        break;
    }
  }
  if (auto refused = embedding_refusal(body.embedding)) return respond(to_response(*refused));
  // This has to follow the PII step: a hash vector made here comes from the redacted text, the
  // same text that is stored as the content.
  PreparedEmbedding prepared = prepare_embedding(std::move(body.embedding), text);
  auto modality = parse_modality(body.modality);
  if (!modality.ok()) return respond(to_response(unprocessable_modality(modality.error())));

  brain_core::MemoryInput input;
  input.ttl_days = body.ttl_days;
  input.content = to_bytes(text);
  input.embedding = std::move(prepared.vector);
  input.tags = std::move(tags);
  input.context = compact_context(body.context);
  input.user_id = body.user_id;
  input.category = std::move(body.category);
  input.session_id = body.session_id;
  input.idempotency_key = std::move(idempotency_key);
  input.importance = body.importance;
  input.memory_type = body.memory_type.value_or(1);
  input.pinned = body.pinned.value_or(false);
  // Set for every text store; the context's "embedding_provider" is not looked at on this route.
  input.link_recent = true;
  input.modality = modality.value();
  // The text signature is worked out on this thread, off the store
  // worker's serial loop.
  brain_core::mas_sign_input(input);

  // The responder is moved here, after the last refusal, so every earlier return could still use
  // it directly.
  auto shared = share(std::move(respond));
  submit_store_job(*state->ingest, std::move(input), kMasStoreRouteLabel,
                   [state, shared, fitted = prepared.fitted, session_id = body.session_id,
                    user_id = body.user_id](StoreOutcome outcome) mutable {
                     // On failure the error is the whole answer, with no event published and
                     // nothing read back.
                     if (!outcome.ok()) return (*shared)(to_response(outcome.error()));
                     state->run_reply_work([state, shared, fitted, id = outcome.value(),
                                            session_id = std::move(session_id), user_id = std::move(user_id)] {
                       if (state->events) publish_stored(*state->events, id, session_id, user_id);
                       http::Response r = http::Response::json(201, api::reply_json(api::MemoryIdResponse{id}));
                       const auto view = read_back_memory(*state->mas, id);
                       // When the read-back gives nothing, the valence header is left out and the
                       // 201 with the id still goes out.
                       set_store_headers(r, fitted, session_id,
                                         view.has_value() ? std::optional<float>(view->valence) : std::nullopt);
                       (*shared)(std::move(r));
                     });
                   });
}

// Lists ids in the order given, repeats included, and counts the distinct ones apart. Ids a, b, a
// give "stored":3 and "unique_ids":2; an empty list gives zero for both.
std::string bulk_reply(const std::vector<MemoryId>& ids) {
  std::string out = "{\"ids\":[";
  std::set<MemoryId> unique;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    brain_core::append_json_string(out, ids[i].to_string());
    unique.insert(ids[i]);
  }
  out += "],\"stored\":" + std::to_string(ids.size()) + ",\"unique_ids\":" + std::to_string(unique.size()) + "}";
  return out;
}

// A validated bulk request, stored chunk by chunk on the bulk-store pool.
// Each chunk is one engine batch (one log append, one durable-write batch)
// and queues the next chunk behind the jobs already waiting, so concurrent
// bulk requests take the pool's threads in turn. Embeddings and engine inputs exist
// for one chunk at a time; every item was validated before the first chunk.
class BulkStore : public std::enable_shared_from_this<BulkStore> {
 public:
  BulkStore(AppStateHandle state, api::BulkStoreRequest body, std::vector<uint8_t> modalities,
            http::Responder respond)
      : state_(std::move(state)),
        body_(std::move(body)),
        modalities_(std::move(modalities)),
        respond_(std::move(respond)) {
    ids_.reserve(body_.memories.size());
  }

  // Stores the next chunk, then queues the rest or answers.
  void step() {
    // On false the responder has already been used, so nothing more may be sent or queued.
    if (!store_next_chunk()) return;
    if (next_ == body_.memories.size()) return finish();
    // Without a server the next chunk runs at once: at most kBulkItemLimit / chunk deep.
    if (!state_->run_next_bulk_step([self = shared_from_this()] { self->step(); })) {
      respond_(to_response(api_error_response(500, "STORE_FAILED", "bulk store stopped: the service is shutting down")));
    }
  }

 private:
  // Uses up item i by moving its parts out, so it may be called only once for each index.
  brain_core::MemoryInput input_of(size_t i) {
    api::MasStoreTextRequest& item = body_.memories[i];
    brain_core::MemoryInput input;
    // The item's own user wins, otherwise the request's applies. The request's user is copied, not
    // moved, because later items may need it too.
    input.user_id = item.user_id.has_value() ? std::move(item.user_id) : body_.user_id;
    input.embedding = item.embedding.empty() ? hash_embedding(item.content) : std::move(item.embedding);
    input.ttl_days = item.ttl_days;
    input.content = to_bytes(item.content);
    input.tags = std::move(item.tags);
    input.context = compact_context(item.context);
    input.category = std::move(item.category);
    input.session_id = std::move(item.session_id);
    input.idempotency_key = std::move(item.idempotency_key);
    input.importance = item.importance;
    input.memory_type = item.memory_type.value_or(1);
    input.pinned = item.pinned.value_or(false);
    input.link_recent = true;
    input.modality = modalities_[i];
    item = api::MasStoreTextRequest{};  // its text now lives in the input
    return input;
  }

  // False when the chunk's task failed (answered here).
  bool store_next_chunk() {
    // The last chunk may be short: with 250 items and a chunk size of 100, the ends would be 100,
    // 200 and 250.
    const size_t end = std::min(body_.memories.size(), next_ + brain_core::kStoreManyChunk);
    std::vector<brain_core::MemoryInput> batch;
    batch.reserve(end - next_);
    for (size_t i = next_; i < end; ++i) batch.push_back(input_of(i));
    next_ = end;
    std::vector<brain_core::Result<MemoryId>> results;
    // An exception is turned into a reply here; if it left this function, the request would end
    // without an answer from this object.
    try {
      // Duplicates are allowed unless the request says otherwise.
      results = store_batch(*state_->mas, std::move(batch), body_.allow_duplicates.value_or(true));
    } catch (const std::exception& e) {
      respond_(to_response(api_error_response(500, "STORE_FAILED", e.what())));
      return false;
    } catch (...) {
      respond_(to_response(api_error_response(500, "STORE_FAILED", "bulk store task failed")));
      return false;
    }
    // A failed item never stops the batch; the first one is the answer.
    for (auto& r : results) {
      if (r.ok()) {
        ids_.push_back(r.value());
      } else if (!first_failure_) {
        // Only the first error text is kept, and later items and chunks are still stored.
        first_failure_ = std::move(r).error();
      }
    }
    return true;
  }

  void finish() {
    // Checked only after the last chunk, so the engine error is recorded once per request, however
    // many items failed.
    if (first_failure_) {
      record_engine_error(*state_->mas, "STORE_FAILED", kBulkRouteLabel);
      return respond_(to_response(api_error_response(500, "STORE_FAILED", *first_failure_)));
    }
    respond_(http::Response::json(200, bulk_reply(ids_)));
  }

  AppStateHandle state_;
  // Items are emptied one by one as they become engine inputs, but the list keeps its length,
  // which the end test in step relies on.
  api::BulkStoreRequest body_;
  std::vector<uint8_t> modalities_;
  http::Responder respond_;
  // Index of the first item not yet taken. Steps run one after another, each queued by the one
  // before, so no lock guards this or the other members.
  size_t next_ = 0;
  // Ids of the items that succeeded, in item order; a failed item leaves no gap.
  std::vector<MemoryId> ids_;
  std::optional<std::string> first_failure_;
};

// Runs on the bulk-store pool: the whole body is checked first, then stored
// in chunks (BulkStore).
void handle_bulk_store(const AppStateHandle& state, http::Request& request, http::Responder respond) {
  const SecurityToken* token = token_of(request);
  if (token == nullptr) return respond(missing_token());
  // Counted before decoding: an oversized list costs no memory.
  if (api::bulk_item_count(request.body(), kBulkItemLimit).value_or(0) > kBulkItemLimit) {
    // Exactly 10,000 items pass and 10,001 are refused. A body that yields no count is taken as 0
    // here and goes on to the decoder.
    return respond(to_response(ErrorReply{
        422, {}, api_error_new("too many items (limit " + std::to_string(kBulkItemLimit) + ")", "BAD_REQUEST")}));
  }
  auto decoded = decode_body<api::BulkStoreRequest>(request);
  if (!decoded.ok()) return respond(std::move(decoded).error());
  api::BulkStoreRequest body = std::move(decoded).value();

  // May fill in the request's user, which then covers the items that name none.
  if (auto scope = enforce_user_scope(body.user_id, *token); !scope.ok()) {
    return respond(to_response(scope.error()));
  }
  // Users named by single items are checked on their own, since such a user overrides the
  // request's.
  for (const api::MasStoreTextRequest& item : body.memories) {
    if (!item.user_id.has_value()) continue;
    if (auto scope = check_user_scope(*item.user_id, *token); !scope.ok()) {
      return respond(to_response(scope.error()));
    }
  }
  if (!token_has_capability(*token, "write")) return respond(to_response(no_write("UNKNOWN")));

  // One code is pushed per item in list order, so modalities[i] belongs to memories[i], as
  // BulkStore expects.
  std::vector<uint8_t> modalities;
  modalities.reserve(body.memories.size());
  for (const api::MasStoreTextRequest& item : body.memories) {
    if (auto refused = embedding_refusal(item.embedding)) return respond(to_response(*refused));
    auto modality = parse_modality(item.modality);
    if (!modality.ok()) return respond(to_response(unprocessable_modality(modality.error())));
    modalities.push_back(modality.value());
  }
  // An empty list gets the usual reply shape with zero counts and does not reach the engine.
  if (body.memories.empty()) return respond(http::Response::json(200, bulk_reply({})));
  // The object has to be made by make_shared, because step calls shared_from_this. The first chunk
  // runs on this thread, and afterwards the queued step keeps the object alive.
  std::make_shared<BulkStore>(state, std::move(body), std::move(modalities), std::move(respond))->step();
}

std::string profile_reply(const MemoryId& id, bool created) {
  std::string out = "{\"id\":";
  brain_core::append_json_string(out, id.to_string());
  out += created ? ",\"status\":\"created\"}" : ",\"status\":\"updated\"}";
  return out;
}

void handle_profile(const AppStateHandle& state, http::Request& request, http::Responder respond) {
  const SecurityToken* token = token_of(request);
  if (token == nullptr) return respond(missing_token());
  auto decoded = decode_body<api::ProfileRequest>(request);
  if (!decoded.ok()) return respond(std::move(decoded).error());
  api::ProfileRequest body = std::move(decoded).value();

  // The user is part of the request here, so it is only compared with the token and not filled in.
  if (auto scope = check_user_scope(body.user_id, *token); !scope.ok()) {
    return respond(to_response(scope.error()));
  }
  if (fast_dev_enabled()) {
    bool existed = false;
    {
      // The inner block ends the lock's life before the reply is built, so other requests do not
      // wait for the encoding.
      auto data = fast_dev_store().lock();
      existed = data->set_profile_fact(body.user_id, body.key, body.value);
    }
    // The dev store gives no id for a fact, so the reply carries a fresh random one, different on
    // each call even for the same key.
    return respond(http::Response::json(200, profile_reply(MemoryId::random_v4(), !existed)));
  }
  if (!token_has_capability(*token, "write")) return respond(to_response(no_write("UNKNOWN")));
  // The vector comes from the value alone, so two keys with the same value get the same one.
  auto stored = upsert_profile_fact(*state->mas, body.user_id, body.key, body.value, body.importance, body.ttl_days,
                                    hash_embedding(body.value));
  if (!stored.ok()) return respond(to_response(ErrorReply{400, {}, api_error_unknown(stored.error())}));
  respond(http::Response::json(200, profile_reply(stored.value().id, stored.value().created)));
}

}  // namespace

// The first matching group wins, so "she works where he lives now" gives "personal/location" and
// not "work". The phrases include their spaces: "works late" matches nothing, while "she works
// late" gives "work".
std::optional<std::string> smart_category(std::string_view content) {
  const std::string text = brain_core::ascii_to_lower(content);
  if (contains_any(text, {" prefers ", " likes "})) return "personal/preference";
  if (contains_any(text, {" lives ", " moved "})) return "personal/location";
  if (contains_any(text, {" works ", " job "})) return "work";
  return std::nullopt;
}

// Tested in falling order, first match wins: "he said it is late" holds both " said " and " is "
// and gives 2. "always " and "prefer " have no leading space, so they also match at the start of
// the text, but "prefers " is not matched.
uint8_t smart_memory_kind(std::string_view content) {
  const std::string text = brain_core::ascii_to_lower(content);
  if (contains_any(text, {" when ", "always ", "prefer "})) return 3;
  if (contains_any(text, {" is ", " has ", " lives "})) return 2;
  if (contains_any(text, {" said ", " happened ", " went "})) return 1;
  return 0;
}

// Registers the routes. Each stored handler keeps its own copy of the state handle, so it does not
// depend on the caller's. The authentication layer is attached to each of them, since the handlers
// answer 500 when no token is present.
void add_memory_store_routes(http::Router& router, const AppStateHandle& state) {
  auto route = [&](std::string_view path, void (*handler)(const AppStateHandle&, http::Request&, http::Responder),
                   http::Exec exec, size_t limit) {
    router.add(
        http::Method::Post, path,
        [state, handler](http::Request& request, http::Responder respond) {
          handler(state, request, std::move(respond));
        },
        http::RouteOptions{exec, true, limit, {authentication_layer(state)}});
  };
  route("/memory", handle_store, http::Exec::short_pool, api::kDefaultBodyLimit);
  route("/memory/smart", handle_smart_store, http::Exec::short_pool, api::kDefaultBodyLimit);
  route("/mas/store", handle_text_store, http::Exec::short_pool, api::kDefaultBodyLimit);
  // Bulk stores block for many chunks, so they run on their own pool and leave the short pool's
  // threads to the other routes; they also have their own body limit.
  route("/memory/bulk", handle_bulk_store, http::Exec::bulk_pool, api::kBulkBodyLimit);
  route("/memory/profile", handle_profile, http::Exec::short_pool, api::kDefaultBodyLimit);
}

}  // namespace velmorinth_service::handlers
