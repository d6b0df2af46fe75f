// The routes that store memories: POST "/memory" (single store), "/memory/smart"
// (single store with guessed category and kind), "/mas/store" (text store
// under the personal-data policy), "/memory/bulk" (many at once) and
// "/memory/profile" (one named fact per user and key).
//
// Check order of every route: the token's user scope first (a scoped token
// never writes under another user's id, and its stores without a user id
// belong to its user), then the fast development branch where the route has
// one, then the "write" capability, then the request's own values (modality,
// finite embedding), and only then the engine. A store refused at any step
// leaves nothing behind: no record, no event, no count.
//
// Single stores go through the ingest queue and its store worker; the reply
// is finished on the worker's thread once the engine has answered (the
// read-back of the stored memory is a few map copies). The bulk store runs
// its batch on the long-job pool, outside the queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "process/app_state.hpp"

namespace velmorinth_service::handlers {

// Adds the five POST routes to `api`, the router of API routes that the
// service serves under "/v1" and (unless legacy routes are off) at the root,
// behind the authentication layer.
void add_memory_store_routes(http::Router& api, const AppStateHandle& state);

// The guesses of the smart store over the ASCII-lower-cased content (blanks
// in the phrases are part of them): a category "personal/preference",
// "personal/location" or "work", and a memory kind 3, 2, 1 or 0.
std::optional<std::string> smart_category(std::string_view content);
uint8_t smart_memory_kind(std::string_view content);

}  // namespace velmorinth_service::handlers
