#include "handlers/persona.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/api_error.hpp"
#include "api/body.hpp"
#include "api/json_writer.hpp"
#include "api/query.hpp"
#include "api/replies_persona.hpp"
#include "api/replies_record.hpp"
#include "api/requests_persona.hpp"
#include "app_manager.hpp"
#include "auth/auth_layer.hpp"
#include "handlers/memory_request.hpp"
#include "handlers/replies.hpp"
#include "http/pools.hpp"
#include "ingest/fast_dev_store.hpp"
#include "mas/engine.hpp"
#include "mas/probes.hpp"
#include "mas/read/views.hpp"
#include "mind_service.hpp"
#include "persona/brain_controller.hpp"
#include "process/switches.hpp"
#include "security/token.hpp"

namespace velmorinth_service::handlers {

namespace {

constexpr std::string_view kNeutralBaselineMessage = "no memories found for user; returning neutral baseline";

int64_t unix_now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

http::Response value_reply(int status, api::ReplyWriter& w) { return http::Response::json(status, w.take()); }

api::BrainStatus status_record(BrainStatus s) {
  api::BrainStatus r;
  r.name = std::move(s.name);
  r.age_days = s.age_days;
  r.memories_processed = s.memories_processed;
  r.stage = std::move(s.stage);
  r.mood = std::move(s.mood);
  r.memory_usage_mb = s.memory_usage_mb;
  r.is_conscious = s.is_conscious;
  return r;
}

// The route sits behind the authentication layer, which always attaches a
// token (the development token when authentication is off); without one,
// nobody vouched for the caller.
bool may_view_user(const http::Request& req, std::string_view user_id) {
  const brain_core::SecurityToken* token = request_token(req);
  return token != nullptr && check_user_scope(user_id, *token).ok();
}

// ---------------------------------------------------------------------------
// Persona

http::Response brain_status_handler(const AppState& state, http::Request&) {
  BrainStatus snap = mind_status_snapshot(*state.mind);

  // The persona figures come from its last published view, the tier figures
  // from now: two moments.
  uint64_t hot = 0, l1 = 0, l2 = 0, wal = 0;
  if (fast_dev_enabled()) {
    hot = l1 = fast_dev_store().with([](const FastDevData& d) { return d.count(); });
  } else if (state.mas) {
    brain_core::MasEngine& engine = *state.mas;
    hot = brain_core::mas_hot_buffer_len(engine.hot_buffer);
    l1 = brain_core::mas_episodic_count(engine.episodic);
    l2 = brain_core::mas_semantic_count(engine.semantic);
    wal = brain_core::mas_wal_size(engine.wal);
  }
  const auto uptime = state.uptime_seconds();

  api::ReplyWriter w(api::JsonForm::kValue);
  w.begin_object();
  w.key("status");
  w.string("ok");
  w.key("name");
  w.string(snap.name);
  w.key("age_days");
  w.uint64(snap.age_days);
  w.key("memories_processed");
  w.uint64(snap.memories_processed);
  w.key("stage");
  w.string(snap.stage);
  w.key("mood");
  w.string(snap.mood);
  w.key("is_conscious");
  w.boolean(true);
  w.key("memory_mb");
  w.uint64(process_memory_mb());
  w.key("uptime_secs");
  w.uint64(uptime < 0 ? 0 : static_cast<uint64_t>(uptime));
  w.key("hot_buffer");
  w.uint64(hot);
  w.key("l1_count");
  w.uint64(l1);
  w.key("l2_count");
  w.uint64(l2);
  w.key("wal_bytes");
  w.uint64(wal);
  w.end_object();
  return value_reply(200, w);
}

// The view of no affect at all: the development store's views (which score
// nothing) and a user without memories. Only the latter carries a message.
void write_baseline_view(api::ReplyWriter& w, uint64_t memory_count, std::optional<std::string_view> message) {
  w.key("arousal");
  w.f64(0.0);
  w.key("dominance");
  w.f64(0.5);
  w.key("memory_count");
  w.uint64(memory_count);
  if (message) {
    w.key("message");
    w.string(*message);
  }
  w.key("primary_emotion");
  w.string("None");
  w.key("valence");
  w.f64(0.0);
}

http::Response brain_emotion_handler(const AppState& state, http::Request&) {
  api::ReplyWriter w(api::JsonForm::kValue);
  w.begin_object();
  if (fast_dev_enabled()) {
    fast_dev_store().with([&](const FastDevData& d) {
      // The low 32 bits, as the persona's counts are reported.
      write_baseline_view(w, static_cast<uint32_t>(d.count()), std::nullopt);
    });
  } else {
    const std::shared_ptr<const brain_core::PersonaView> view = state.brain->view();
    w.key("arousal");
    w.f32(view->arousal);
    w.key("dominance");
    w.f64(0.5);  // the persona keeps no dominance
    w.key("mood");
    w.string(view->mood);
    w.key("primary_emotion");
    w.string(view->dominant_emotion);
    w.key("valence");
    w.f32(view->valence);
  }
  w.end_object();
  return value_reply(200, w);
}

// The one thread that changes the persona, in the order changes came.
using PersonaWriter = http::FifoPool;

// Queues `change` on the persona writer; it answers through `respond`. A
// writer that is stopping drops the change, and the dropped responder
// answers 500.
template <class Change>
void queue_persona_change(PersonaWriter& writer, http::Responder respond, Change change) {
  // A pool job must be copyable; the responder is not.
  auto reply_to = std::make_shared<http::Responder>(std::move(respond));
  writer.submit([reply_to, change = std::move(change)]() mutable { (*reply_to)(change()); });
}

void brain_experience_handler(const AppStateHandle& state, PersonaWriter& writer, http::Request& req,
                              http::Responder respond) {
  auto decoded = api::decode_json_body<api::ExperienceRequest>(req.header("Content-Type"), req.body());
  if (!decoded.ok()) return respond(rejection_reply(decoded.error()));
  auto body = std::make_shared<api::ExperienceRequest>(std::move(decoded).value());

  // An unknown application id counts nothing and stops nothing.
  state->mind->app_manager->record_app_activity(body->app_id);
  queue_persona_change(writer, std::move(respond), [state, body] {
    api::ExperienceResponse out;
    out.success = true;
    out.message = "Experience processed";
    out.brain_response =
        brain_core::brain_experience(*state->mind->brain, body->content, body->person_id, body->person_name);
    return http::Response::json(200, api::reply_json(out));
  });
}

void brain_age_handler(const AppStateHandle& state, PersonaWriter& writer, http::Request& req,
                       http::Responder respond) {
  auto days = api::parse_path_param<uint32_t>("days", req.param("days").value_or(""));
  if (!days.ok()) return respond(rejection_reply(days.error()));
  // Every day is one step of the persona's timeline under its exclusive
  // lock; a count this large is refused before anything is queued.
  if (*days > kMaxAgeDays) return respond(error_reply(400, "UNKNOWN", "days must be at most 36500"));

  queue_persona_change(writer, std::move(respond), [state, days = *days] {
    brain_core::brain_age(*state->mind->brain, days);
    const api::BrainStatus status = status_record(mind_status_snapshot(*state->mind));
    return http::Response::json(200, api::reply_json(status));
  });
}

// ---------------------------------------------------------------------------
// Per-user emotion view

http::Response user_emotion_handler(const AppState& state, http::Request& req) {
  const std::string user_id(req.param("user_id").value_or(""));
  if (!may_view_user(req, user_id)) return to_response(api_error_response(403, "USER_ID_MISMATCH", "user_id mismatch"));

  api::ReplyWriter w(api::JsonForm::kValue);
  w.begin_object();
  if (fast_dev_enabled()) {
    fast_dev_store().with([&](const FastDevData& d) {
      uint64_t n = 0;
      d.scan([&](const FastDevRecord& r) {
        if (r.user_id && *r.user_id == user_id) ++n;
      });
      write_baseline_view(w, n, std::nullopt);
    });
    w.end_object();
    return value_reply(200, w);
  }

  std::optional<brain_core::UserEmotionSummary> summary;
  if (state.mas) summary = brain_core::mas_user_emotion_summary(*state.mas, user_id);
  if (!summary) {
    write_baseline_view(w, 0, kNeutralBaselineMessage);
  } else {
    w.key("arousal");
    w.f32(summary->mean_arousal);
    w.key("dominance");
    w.f32(summary->mean_dominance);
    w.key("memory_count");
    w.uint64(summary->count);
    w.key("primary_emotion");
    w.string(summary->dominant_emotion);
    w.key("valence");
    w.f32(summary->mean_valence);
  }
  w.end_object();
  return value_reply(200, w);
}

// ---------------------------------------------------------------------------
// Applications

http::Response register_app_handler(const AppState& state, http::Request& req) {
  auto decoded = api::decode_json_body<api::RegisterRequest>(req.header("Content-Type"), req.body());
  if (!decoded.ok()) return rejection_reply(decoded.error());
  api::RegisterRequest body = std::move(decoded).value();

  auto registered = state.mind->app_manager->register_app(std::move(body.app_name), std::move(body.context_mode));
  if (!registered.ok()) return error_reply(422, "BAD_REQUEST", registered.error());
  auto parsed = brain_core::MemoryId::parse(registered.value());
  if (!parsed.ok()) return error_reply(500, "UNKNOWN", "application id is not a UUID");
  api::RegisterResponse out;
  out.app_id = *parsed;
  out.status = "registered";
  return http::Response::json(201, api::reply_json(out));
}

http::Response list_apps_handler(const AppState& state, http::Request&) {
  // A copy: the registry's lock is released before the reply is written.
  const std::vector<AppConnection> apps = state.mind->app_manager->list_apps();
  // Keys written in byte order, as every assembled object of the API is;
  // the list holds no floats, so the plain writer gives the same text.
  brain_core::JsonWriter w;
  w.begin_object();
  w.key("applications");
  w.begin_array();
  for (const AppConnection& a : apps) json_write(w, a);
  w.end_array();
  w.field("count", static_cast<uint64_t>(apps.size()));
  w.field("timestamp", unix_now_secs());
  w.end_object();
  return http::Response::json(200, w.take());
}

template <class F>
http::Handler with_state(const AppStateHandle& state, F f) {
  return http::sync_handler([state, f](http::Request& req) { return f(*state, req); });
}

using ChangeHandler = void (*)(const AppStateHandle&, PersonaWriter&, http::Request&, http::Responder);

http::Handler with_writer(const AppStateHandle& state, const std::shared_ptr<PersonaWriter>& writer,
                          ChangeHandler f) {
  return [state, writer, f](http::Request& req, http::Responder respond) { f(state, *writer, req, std::move(respond)); };
}

}  // namespace

void add_persona_routes(http::Router& api, const AppStateHandle& state) {
  http::RouteOptions read;
  read.exec = http::Exec::short_pool;
  read.layers.push_back(authentication_layer(state));
  http::RouteOptions body = read;
  body.reads_body = true;
  // Held by the routes only: no queued change holds it, so it never stops
  // from its own thread.
  auto writer = std::make_shared<PersonaWriter>("persona", 1);

  api.add(http::Method::Get, "/brain/status", with_state(state, brain_status_handler), read);
  api.add(http::Method::Get, "/brain/emotion", with_state(state, brain_emotion_handler), read);
  api.add(http::Method::Get, "/brain/emotion/:user_id", with_state(state, user_emotion_handler), read);
  api.add(http::Method::Post, "/app/register", with_state(state, register_app_handler), body);
  api.add(http::Method::Get, "/app/list", with_state(state, list_apps_handler), read);
  api.add(http::Method::Post, "/brain/age/:days", with_writer(state, writer, brain_age_handler), read);
  api.add(http::Method::Post, "/brain/experience", with_writer(state, writer, brain_experience_handler), body);
}

}  // namespace velmorinth_service::handlers
