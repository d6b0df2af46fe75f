/*
 * Answers requests that change stored memories, passing each through a chain of gates that return
 * a finished HTTP reply as soon as one refuses. The token is read first, then the body where the
 * route has one; after that, fast development mode branches off to the in-process store, and the
 * engine path goes on to the capability, the id and the owner. check_owner does two jobs: it
 * refuses foreign memories and hands back the owner that publish_change later puts beside the
 * event. Events go out only after the engine has accepted the change, so a refused or failed
 * request publishes nothing.
 */
#include "handlers/memory_change.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/replies_memory.hpp"
#include "api/requests_change.hpp"
#include "api/uuid_text.hpp"
#include "auth/auth_layer.hpp"
#include "core/text/json_text.hpp"
#include "events/event_hub.hpp"
#include "handlers/memory_engine.hpp"
#include "handlers/memory_request.hpp"
#include "handlers/replies.hpp"
#include "ingest/fast_dev_store.hpp"
#include "mas/change/forget.hpp"
#include "process/logging.hpp"
#include "process/switches.hpp"

namespace velmorinth_service::handlers {

namespace {

using brain_core::MemoryId;
using brain_core::SecurityToken;

constexpr std::string_view kStatusOk = "{\"status\":\"ok\"}";
constexpr std::string_view kDeleteRouteCode = "delete";
constexpr std::string_view kDeleteRouteLabel = "/v1/memory/:id";

// Wall-clock time for event stamps. It follows the system clock, so two stamps need not rise in
// order when that clock is set back.
int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

http::Response status_ok() { return http::Response::json(200, std::string(kStatusOk)); }

// Takes the message by value because callers build it on the spot or move it out of an engine
// error.
http::Response unknown_400(std::string message) {
  return error_reply(ErrorReply{400, {}, api_error_unknown_owned(std::move(message))});
}

// The code differs by route while the message stays the same: update, forget and associate pass
// "NO_WRITE", the two delete routes pass "UNKNOWN". Clients may tell them apart by it, so keep
// each caller's code.
http::Response no_write(std::string_view code) {
  return error_reply(api_error_response(403, code, "missing write capability"));
}

// A 500 and not a 401, because every route here is registered with the authentication layer: a
// request without a token at this point means the server is wired wrongly, not that the client
// sent something bad.
http::Response missing_token() {
  return http::Response::text(500, "Missing request extension: the authenticated token was not attached");
}

// An absent parameter reads as an empty string. The result is a copy, so it does not depend on the
// request's own text.
std::string path_param(const http::Request& request, std::string_view name) {
  return std::string(request.param(name).value_or(std::string_view{}));
}

// Update, forget and associate carry neither user nor session of their own;
// the owner beside the event is what scoped streams filter on.
void publish_change(const AppState& state, std::string_view type, const MemoryId& id,
                    std::optional<std::string> owner) {
  // Without an event hub the change still stands; only the notice is dropped.
  if (!state.events) return;
  api::MemoryEvent event{std::string(type), id, std::nullopt, std::nullopt, now_micros()};
  // The owner travels beside the serialized event and is not part of its text, where user and
  // session are left unset. A stream can filter on it without subscribers reading it.
  state.events->publish(
      PublishedEvent{api::serialize_memory_event(event), std::string(type), std::nullopt, std::nullopt,
                     std::move(owner)});
}

// The owner test of a change by id. An unknown id passes (the engine says
// "memory not found"); `owner` receives the owner for the event.
brain_core::Result<void, http::Response> check_owner(const AppState& state, const SecurityToken& token,
                                                    const MemoryId& id, std::optional<std::string>& owner) {
  // Two levels of "none" meet here. The outer one means that no record is known, and `owner` is
  // then left untouched; the inner one means a known memory without a user.
  const auto found = memory_owner(*state.mas, id);
  if (!found.has_value()) return {};
  // Assigned before the test, since check_owner_scope has to see the missing user of an ownerless
  // memory to decide on it.
  owner = *found;
  if (auto scope = check_owner_scope(owner, token); !scope.ok()) return brain_core::fail(error_reply(scope.error()));
  return {};
}

// What a change of the fast development store by id came to.
enum class DevChange { kDone, kNotFound, kRefused };

// Runs `change(data, id, mine)` on the development store under one hold of
// its lock; it returns whether it touched a record, and touches only records
// that `mine` admits: those the token may change (the owner rule of a change
// by id). Records of others that share the id are neither touched nor in
// the way; when only such records hold the id, the change is refused. A path
// that is not an id finds nothing.
template <class F>
DevChange change_dev_records(const SecurityToken& token, std::string_view path, F&& change) {
  auto id = api::parse_uuid_text(path);
  if (!id.ok()) return DevChange::kNotFound;
  // Holds the token by reference, so the filter must not be kept beyond this call.
  const FastDevData::RecordFilter mine = [&token](const FastDevRecord& r) {
    return check_owner_scope(r.user_id, token).ok();
  };
  return fast_dev_store().with([&](FastDevData& data) {
    // The change is tried first, and the id is looked up without the filter only when nothing was
    // touched. If users A and B both hold the id, a token of B changes B's record and gets kDone;
    // if only A holds it, find_first still sees A's record and the answer is kRefused. Both steps
    // share one hold of the lock, so no record can come or go between them.
    if (change(data, id.value(), mine)) return DevChange::kDone;
    return data.find_first(id.value()) != nullptr ? DevChange::kRefused : DevChange::kNotFound;
  });
}

// Forget and delete in fast development mode: every record of the id that
// the token may change goes.
DevChange remove_dev_records(const SecurityToken& token, std::string_view path) {
  return change_dev_records(token, path, [](FastDevData& data, const MemoryId& id, const auto& mine) {
    return data.remove_by_id(id, mine) > 0;
  });
}

// The engine's document of the changes: the body as sent, or, when bytes
// follow the first JSON value, that value written again.
brain_core::Result<brain_core::JsonValue> engine_changes(const http::Request& request, const boost::json::value& v) {
  auto parsed = brain_core::json_parse(request.body());
  if (parsed.ok()) return parsed;
  // This second parse can fail too; the caller then answers 400.
  return brain_core::json_parse(boost::json::serialize(v));
}

// The fast development update: importance (any number, not clamped),
// content, tags (their strings) and category, each only with the right type.
FastDevChanges dev_changes(const boost::json::value& body) {
  // A field that is absent or of the wrong type stays unset and is ignored, not refused. A body
  // that is no object therefore yields a change that sets nothing, and the update still runs with
  // it.
  FastDevChanges changes;
  if (!body.is_object()) return changes;
  const boost::json::object& o = body.get_object();
  if (const auto* v = o.if_contains("importance")) {
    // Boost.JSON keeps a number as one of three kinds, and each getter accepts only its own: 1 is
    // read as int64, 0.5 as double, 18446744073709551615 as uint64. The kinds exclude each other,
    // so at most one of these lines assigns.
    if (v->is_int64()) changes.importance = static_cast<float>(v->get_int64());
    if (v->is_uint64()) changes.importance = static_cast<float>(v->get_uint64());
    if (v->is_double()) changes.importance = static_cast<float>(v->get_double());
  }
  if (const auto* v = o.if_contains("content"); v != nullptr && v->is_string()) {
    changes.content = std::string(v->get_string());
  }
  if (const auto* v = o.if_contains("tags"); v != nullptr && v->is_array()) {
    std::vector<std::string> tags;
    for (const auto& item : v->get_array()) {
      if (item.is_string()) tags.emplace_back(item.get_string());
    }
    // Set even when no item was a string: ["a", 3] gives the list "a", while [3] gives an empty
    // list, which is not the same as leaving the tags alone.
    changes.tags = std::move(tags);
  }
  if (const auto* v = o.if_contains("category"); v != nullptr && v->is_string()) {
    changes.category = std::string(v->get_string());
  }
  return changes;
}

// ---------------------------------------------------------------------------
// Handlers (run on the short pool: the engine calls block)

http::Response handle_update(const AppState& state, http::Request& request) {
  const SecurityToken* token = request_token(request);
  if (token == nullptr) return missing_token();
  // Decoded before the mode is chosen, so a body that does not decode is refused in fast
  // development mode as well.
  auto body = api::decode_json_body<boost::json::value>(request.header("Content-Type"), request.body());
  if (!body.ok()) return rejection_reply(body.error());
  const std::string path = path_param(request, "uuid");

  if (fast_dev_enabled()) {
    const FastDevChanges changes = dev_changes(body.value());
    const DevChange done =
        change_dev_records(*token, path, [&](FastDevData& data, const MemoryId& id, const auto& mine) {
          return data.update_first(id, changes, mine);
        });
    // Unlike forget and delete, an update in this mode reports an unknown id, because there is no
    // record it could have changed.
    if (done == DevChange::kRefused) return error_reply(user_id_mismatch());
    if (done == DevChange::kNotFound) return error_reply(ErrorReply{404, {}, api_error_unknown("memory not found")});
    return status_ok();
  }
  if (!token_has_capability(*token, "write")) return no_write("NO_WRITE");
  auto id = api::parse_uuid_text(path);
  if (!id.ok()) return unknown_400("invalid uuid: " + id.error());
  std::optional<std::string> owner;
  // The error inside the result is already the full reply, so it is returned as it stands.
  if (auto scope = check_owner(state, *token, id.value(), owner); !scope.ok()) return std::move(scope).error();

  auto changes = engine_changes(request, body.value());
  if (!changes.ok()) return unknown_400("changes must be a JSON object");
  auto updated = update_memory(*state.mas, id.value(), changes.value());
  if (!updated.ok()) return unknown_400(std::move(updated).error());
  // The change is stored as a new version, so the memory now has a new id. Log and reply give it
  // together with the id from the path, which lets a client replace the one it holds.
  const MemoryId new_id = updated.value();

  log_event(kApiLogTarget, spdlog::level::info, "memory.update",
            {LogField::shown("memory_id", new_id.to_string()),
             LogField::shown("previous_memory_id", id.value().to_string())});
  publish_change(state, "updated", new_id, std::move(owner));
  return http::Response::json(200, api::reply_json(api::UpdateResult{"ok", new_id, id.value()}));
}

// Without an options object the engine's defaults apply; with one, each missing field falls back
// to the values below. So {"purge_hot": false} spares the hot tier and still purges the other
// four. The fallbacks restate the struct's defaults: when one changes, change the other, or an
// empty object and a missing one would act differently.
brain_core::MasForgetOptions forget_options(const std::optional<api::MasForgetOptionsRequest>& given) {
  brain_core::MasForgetOptions options;  // tombstone_only false, the rest true
  if (!given.has_value()) return options;
  options.tombstone_only = given->tombstone_only.value_or(false);
  options.purge_hot = given->purge_hot.value_or(true);
  options.purge_episodic = given->purge_episodic.value_or(true);
  options.purge_semantic = given->purge_semantic.value_or(true);
  options.purge_graph = given->purge_graph.value_or(true);
  options.purge_archive = given->purge_archive.value_or(true);
  options.write_wal = given->write_wal.value_or(true);
  return options;
}

http::Response handle_forget(const AppState& state, http::Request& request) {
  const SecurityToken* token = request_token(request);
  if (token == nullptr) return missing_token();
  auto body = api::decode_json_body<api::MasForgetRequest>(request.header("Content-Type"), request.body());
  if (!body.ok()) return rejection_reply(body.error());
  const std::string path = path_param(request, "uuid");

  if (fast_dev_enabled()) {
    // Only a refusal is reported. An id that is not found, or does not parse, counts as forgotten,
    // so repeating the request succeeds again.
    if (remove_dev_records(*token, path) == DevChange::kRefused) return error_reply(user_id_mismatch());
    return status_ok();
  }
  if (!token_has_capability(*token, "write")) return no_write("NO_WRITE");
  auto id = api::parse_uuid_text(path);
  if (!id.ok()) return unknown_400("invalid uuid: " + id.error());
  std::optional<std::string> owner;
  if (auto scope = check_owner(state, *token, id.value(), owner); !scope.ok()) return std::move(scope).error();

  auto forgotten = forget_memory(*state.mas, id.value(), body.value().reason, forget_options(body.value().options));
  if (!forgotten.ok()) return unknown_400(std::move(forgotten).error());
  publish_change(state, "deleted", id.value(), std::move(owner));
  return status_ok();
}

http::Response handle_associate(const AppState& state, http::Request& request) {
  const SecurityToken* token = request_token(request);
  if (token == nullptr) return missing_token();
  auto decoded = api::decode_json_body<api::MasAssociateRequest>(request.header("Content-Type"), request.body());
  if (!decoded.ok()) return rejection_reply(decoded.error());
  const api::MasAssociateRequest& body = decoded.value();

  // In fast development mode nothing is linked and the ids are not even parsed; a request that
  // decodes succeeds.
  if (fast_dev_enabled()) return status_ok();
  if (!token_has_capability(*token, "write")) return no_write("NO_WRITE");
  auto from = api::parse_uuid_text(body.from_id);
  if (!from.ok()) return unknown_400("invalid from_id uuid: " + from.error());
  auto to = api::parse_uuid_text(body.to_id);
  if (!to.ok()) return unknown_400("invalid to_id uuid: " + to.error());
  // Both ends must be the token's to link them.
  std::optional<std::string> owner;
  // The two owners are kept apart because the event below carries only the first memory's id and
  // owner.
  if (auto scope = check_owner(state, *token, from.value(), owner); !scope.ok()) return std::move(scope).error();
  std::optional<std::string> to_owner;
  if (auto scope = check_owner(state, *token, to.value(), to_owner); !scope.ok()) return std::move(scope).error();

  auto linked = associate_memories(*state.mas, from.value(), to.value(), body.edge_type, body.strength);
  if (!linked.ok()) return unknown_400(std::move(linked).error());
  publish_change(state, "associated", from.value(), std::move(owner));
  return status_ok();
}

http::Response handle_delete_memory(const AppState& state, http::Request& request) {
  const SecurityToken* token = request_token(request);
  if (token == nullptr) return missing_token();
  const std::string path = path_param(request, "id");

  if (fast_dev_enabled()) {
    if (remove_dev_records(*token, path) == DevChange::kRefused) return error_reply(user_id_mismatch());
    // The success reply depends on the mode: 204 without a body here, 200 with the status document
    // from the engine path.
    return http::Response::empty(204);
  }
  if (!token_has_capability(*token, "write")) return no_write("UNKNOWN");
  auto id = api::parse_uuid_text(path);
  if (!id.ok()) return unknown_400("invalid uuid: " + id.error());
  std::optional<std::string> owner;
  if (auto scope = check_owner(state, *token, id.value(), owner); !scope.ok()) return std::move(scope).error();

  // This route reads no body, so the reason is fixed and the default options apply.
  auto forgotten = brain_core::mas_forget_default(*state.mas, id.value(), "api_delete");
  if (!forgotten.ok()) {
    // The one handler here that counts a failed engine call; requests refused before the call are
    // not counted.
    record_engine_error(*state.mas, kDeleteRouteCode, kDeleteRouteLabel);
    return unknown_400(std::move(forgotten).error());
  }
  log_event(kApiLogTarget, spdlog::level::info, "memory.delete", {LogField::shown("memory_id", id.value().to_string())});
  return status_ok();
}

http::Response handle_delete_user(const AppState& state, http::Request& request) {
  const SecurityToken* token = request_token(request);
  if (token == nullptr) return missing_token();
  const std::string user_id = path_param(request, "user_id");

  // Runs before the mode is chosen, so the path user is checked against the token in fast
  // development mode too.
  if (auto scope = check_user_scope(user_id, *token); !scope.ok()) return error_reply(scope.error());
  uint64_t deleted = 0;
  if (fast_dev_enabled()) {
    // The temporary that lock() returns lives to the end of this statement, so the lock covers the
    // whole removal.
    deleted = fast_dev_store().lock()->remove_by_user(user_id);
  } else {
    if (!token_has_capability(*token, "write")) return no_write("UNKNOWN");
    // Gives a count and no error: a user with nothing to forget gets {"deleted":0} and status 200.
    deleted = forget_user_memories(*state.mas, user_id);
    log_event(kApiLogTarget, spdlog::level::info, "memory.delete_user", {{"user_id", user_id}, {"count", deleted}});
  }
  return http::Response::json(200, "{\"deleted\":" + std::to_string(deleted) + "}");
}

}  // namespace

void add_memory_change_routes(http::Router& router, const AppStateHandle& state) {
  auto route = [&](http::Method method, std::string_view path,
                   http::Response (*handler)(const AppState&, http::Request&), bool reads_body) {
    // Each route keeps its own copy of the state handle and a plain function pointer. The handler
    // returns its reply and the closure sends it, so a handler cannot forget to answer or answer
    // twice.
    router.add(
        method, path,
        [state, handler](http::Request& request, http::Responder respond) { respond(handler(*state, request)); },
        http::RouteOptions{http::Exec::short_pool, reads_body, api::kDefaultBodyLimit, {authentication_layer(state)}});
  };
  route(http::Method::Post, "/mas/update/:uuid", handle_update, true);
  route(http::Method::Post, "/mas/forget/:uuid", handle_forget, true);
  route(http::Method::Post, "/mas/associate", handle_associate, true);
  route(http::Method::Delete, "/memory/:id", handle_delete_memory, false);
  route(http::Method::Delete, "/memory/user/:user_id", handle_delete_user, false);
}

}  // namespace velmorinth_service::handlers
