/*
 * Serves the POST routes that compact one of the engine's stores or rebuild it from the
 * write-ahead log. A constant table pairs each path with an engine operation and its error texts,
 * and one shared function applies the switches and the admin check, runs the operation and turns
 * its status into a reply. Requests pass the authentication layer first, since the handler reads
 * the token from the request, and they run on the long pool.
 */
#include "handlers/maintenance.hpp"

#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/body.hpp"
#include "auth/auth_layer.hpp"
#include "handlers/memory_engine.hpp"
#include "handlers/memory_request.hpp"
#include "handlers/replies.hpp"
#include "mas/engine.hpp"
#include "mas/probes.hpp"
#include "process/switches.hpp"
#include "security/token.hpp"

namespace velmorinth_service::handlers {

namespace {

using Operation = brain_core::Status (*)(brain_core::MasEngine&);

// One maintenance route: its path, engine operation, error counter code and
// label, and the prefix of its failure message.
struct MaintenanceRoute {
  std::string_view path;
  // A plain function pointer, so the table can be constexpr; an entry must be a free function or a
  // lambda without captures.
  Operation operation;
  // Used with the label below only when the operation fails, to record the error on the engine.
  std::string_view counter_code;
  std::string_view counter_label;
  // Ends in a colon and a space because the engine's error text is appended directly: "graph
  // compact failed: " and "disk full" give "graph compact failed: disk full".
  std::string_view failure_prefix;
};

// The compaction wrappers give the differing engine calls the one signature the table needs, each
// passing on just its own store and the metrics.
brain_core::Status compact_episodic(brain_core::MasEngine& e) {
  return brain_core::mas_compact_episodic(e.episodic, e.metrics);
}
brain_core::Status compact_semantic(brain_core::MasEngine& e) {
  return brain_core::mas_compact_semantic(e.semantic, e.metrics);
}
brain_core::Status compact_graph(brain_core::MasEngine& e) { return brain_core::mas_compact_graph(e.graph, e.metrics); }
// Unlike the compactions, a rebuild takes the whole engine rather than a single store.
brain_core::Status rebuild_from_wal(brain_core::MasEngine& e) { return brain_core::mas_rebuild_from_wal(e); }

// The registered handlers keep references to these entries, so the table must have static storage.
// A new entry here is enough to add a route, as registration walks the whole table.
constexpr MaintenanceRoute kRoutes[] = {
    {"/maintenance/compact/episodic", compact_episodic, "compact_episodic", "/maintenance/compact/episodic",
     "episodic compact failed: "},
    {"/maintenance/compact/semantic", compact_semantic, "compact_semantic", "/maintenance/compact/semantic",
     "semantic compact failed: "},
    {"/maintenance/compact/graph", compact_graph, "compact_graph", "/maintenance/compact/graph",
     "graph compact failed: "},
    {"/maintenance/recover_from_wal", rebuild_from_wal, "recover_wal", "/maintenance/recover_from_wal",
     "wal recovery failed: "},
};

http::Response ok_reply() { return http::Response::json(200, R"({"status":"ok"})"); }

http::Response maintenance_disabled() {
  ErrorReply reply;
  reply.status = 503;
  reply.body = api_error_new("maintenance operations are disabled by default until the maintenance path is hardened",
                             "MAINTENANCE_DISABLED",
                             "Set VELMORINTH_ENABLE_MAINTENANCE=1 only if you explicitly want the experimental "
                             "maintenance endpoints.");
  return error_reply(reply);
}

// The order of the checks decides the answer. In fast dev mode the reply is ok and the operation
// is not run, whatever the other switch or the token says. With maintenance switched off even an
// admin gets 503, and a token without "admin" sees 403 only once it is switched on.
http::Response run_maintenance(const AppState& state, const brain_core::SecurityToken& token,
                               const MaintenanceRoute& route) {
  if (fast_dev_enabled()) return ok_reply();
  if (!maintenance_enabled()) return maintenance_disabled();
  if (!token_has_capability(token, "admin")) return error_reply(403, "ADMIN_REQUIRED", "admin capability required");
  // Runs on the calling thread and returns only when the operation has finished, which is why the
  // routes are put on the long pool.
  brain_core::Status done = route.operation(*state.mas);
  if (done.ok()) return ok_reply();
  // Reached only when the operation itself failed; the refusals above return earlier and so are
  // not counted as engine errors.
  record_engine_error(*state.mas, route.counter_code, route.counter_label);
  return error_reply(500, "UNKNOWN", std::string(route.failure_prefix) + done.error());
}

}  // namespace

void add_maintenance_routes(http::Router& api, const AppStateHandle& state) {
  for (const MaintenanceRoute& route : kRoutes) {
    // The state handle is captured by value so that each handler holds its own. The route is
    // captured by reference, which outlives the loop because it refers to the table entry and not
    // to a loop copy.
    api.add(
        http::Method::Post, route.path,
        [state, &route](http::Request& request, http::Responder respond) {
          const brain_core::SecurityToken* token = request_token(request);
          // The token is attached by the authentication layer listed in the route options. Without
          // that layer the pointer would be null, and this check answers 500 instead of
          // dereferencing it; the return keeps the request from being answered twice.
          if (token == nullptr) {
            return respond(
                http::Response::text(500, "Missing request extension: the authenticated token was not attached"));
          }
          respond(run_maintenance(*state, *token, route));
        },
        http::RouteOptions{http::Exec::long_pool, false, api::kDefaultBodyLimit, {authentication_layer(state)}});
  }
}

}  // namespace velmorinth_service::handlers
