// The maintenance routes: POST "/maintenance/compact/episodic",
// "/maintenance/compact/semantic", "/maintenance/compact/graph" and
// "/maintenance/recover_from_wal".
//
// Checks in order: fast development mode answers success at once; then the
// VELMORINTH_ENABLE_MAINTENANCE switch (503 MAINTENANCE_DISABLED); then the
// exact "admin" capability (403 ADMIN_REQUIRED), since a rebuild resets every
// tier of the whole installation. The work runs on the long pool. Each tier is
// locked only while it is worked on, so stores and reads go on beside it.
#pragma once

#include "http/router.hpp"
#include "process/app_state.hpp"

namespace velmorinth_service::handlers {

// Adds the maintenance routes to `api` (served under "/v1" and at the root).
void add_maintenance_routes(http::Router& api, const AppStateHandle& state);

}  // namespace velmorinth_service::handlers
