// The routes that change memories already stored: POST "/mas/update/:uuid"
// (a new version), "/mas/forget/:uuid" (a tombstone with chosen purges),
// "/mas/associate" (a graph link), DELETE "/memory/:id" (forget with every
// purge) and DELETE "/memory/user/:user_id" (forget a whole user).
//
// Check order: the fast development branch first (it works on the
// in-process list and changes no engine memory), then the "write"
// capability, then the ids, then the owner: a scoped token changes only
// memories whose newest version is its own user's (a memory without a user
// only unrestricted tokens change), and deletes only its own user. An id the
// engine does not know passes the owner test so that the engine's own
// "memory not found" answers.
//
// Update, forget and associate publish "updated", "deleted" and
// "associated" with the memory's owner beside the event, so scoped streams
// see their own changes; the delete routes publish nothing.
#pragma once

#include "http/router.hpp"
#include "process/app_state.hpp"

namespace velmorinth_service::handlers {

// Adds the five routes to `api` (served under "/v1" and at the root, behind
// the authentication layer).
void add_memory_change_routes(http::Router& api, const AppStateHandle& state);

}  // namespace velmorinth_service::handlers
