// The token endpoints: POST "/auth/token" and POST "/auth/refresh" at the
// root, outside the authentication layer; GET "/auth/tokens" among the API
// routes, behind it.
//
// Issuing is open (whoever reaches the service gets a token pair for any user
// and capabilities); a refresh needs a valid refresh token and rotates it:
// the presented token is revoked in memory before anything is written, so of
// two concurrent refreshes with one token exactly one succeeds and the other
// answers 401 TOKEN_EXPIRED. Token database work (new rows, the revocation
// record, the listing) runs on the short pool, never on an I/O thread, and
// never under a lock the authentication layer waits on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "process/app_state.hpp"

namespace velmorinth_service::handlers {

// One requested capability in canonical form: Unicode white space trimmed,
// ASCII letters lower-cased, the aliases r, cap_read, capability::read (and
// the same for write) mapped to "read" and "write".
std::string normalize_capability(std::string_view capability);
// Every capability except "refresh", order kept.
std::vector<std::string> capabilities_without_refresh(const std::vector<std::string>& capabilities);
// "admin", else "read_write" (an exact "write"), else "read_only".
std::string_view token_role(const std::vector<std::string>& capabilities);
// The access token's capabilities for an issue request: normalised, and
// "max_rps:N" appended (unless present) for the request's max_rps, else the
// configured limit, when that is above 0; a requested 0 appends nothing.
std::vector<std::string> issued_capabilities(const std::vector<std::string>& requested,
                                             std::optional<uint32_t> requested_max_rps,
                                             std::optional<uint32_t> configured_max_rps);

// Adds GET "/auth/tokens" to `api` (with the authentication layer) and the
// two POST routes to `root_service`.
void add_token_routes(http::Router& api, http::Router& root_service, const AppStateHandle& state);

}  // namespace velmorinth_service::handlers
