// The service endpoints: GET "/health" (root), GET "/v1/ready", GET "/debug"
// and GET "/debug/audit" (root), GET "/metrics" (root and "/v1"), all
// outside the authentication layer; and GET "/events", an API route behind
// it (under "/v1" and, with legacy routes, at the root).
//
// The health and readiness probes run on the short pool and never change a
// file: the log probe verifies only bytes appended since the previous probe
// and reports a torn tail instead of cutting it. Event streams pull from the
// event hub without holding a thread while they wait, and leave the hub the
// moment their client goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/audit_view.hpp"
#include "http/router.hpp"
#include "process/app_state.hpp"

namespace velmorinth_service::handlers {

// The five readiness probes in order ("db", "wal", "semantic", "episodic",
// "graph"), each true when it passed.
struct ProbeResult {
  std::string_view name;
  bool passed = false;
};
// The /v1/ready reply for these results: 200 with the readiness object, or
// 503 with "status", "failing" (probe order) and "details".
http::Response ready_reply(const std::vector<ProbeResult>& probes, size_t queue_depth, size_t queue_limit,
                           bool encrypt_at_rest);

// The /debug/audit text for a log and the bytes of its chain file (none
// when unreadable); the second form for a log's whole bytes.
std::string audit_view_text(const AuditLogSnapshot& log, const std::optional<std::string>& chain);
std::string audit_view_text(std::string_view log, const std::optional<std::string>& chain);
// Which audit log the view reads: VELMORINTH_ARCHIVE_PATH when set (a folder
// means its audit.log), else "mas_archive/audit.log" under the working folder
// when it exists, else audit.log in the configured archive folder.
std::filesystem::path audit_log_path(const std::optional<std::string>& archive_path_env,
                                     const std::filesystem::path& configured_archive_folder);

// True when the first Accept value asks for JSON: a comma-separated part that,
// trimmed and lower-cased, is at least 16 bytes and begins "application/json".
bool accepts_json(std::optional<std::string_view> accept);
// The Prometheus text exposition (version 0.0.4) of the registry's series.
std::string prometheus_text(const MetricsRegistry& registry);

// The dashboard page.
std::string_view debug_page_html();

// What the service serves while it loads its state: GET "/health" with its
// keys (the counts 0, "status" "ok"), GET "/v1/ready" 503 with "failing"
// ["starting"], and 503 STARTING "service is starting" with Retry-After 5 for
// every other request, so no client waits on a connection nobody reads.
// `state` holds the configuration and the start time only.
http::Router starting_router(const AppStateHandle& state);

// GET "/health", "/v1/ready", "/debug", "/debug/audit", "/metrics" and
// "/v1/metrics" into the two service routers; GET "/events" into `api`.
void add_service_routes(http::Router& api, http::Router& v1_service, http::Router& root_service,
                        const AppStateHandle& state);

}  // namespace velmorinth_service::handlers
