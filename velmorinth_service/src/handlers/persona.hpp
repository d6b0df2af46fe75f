// The persona and application endpoints, all API routes behind the
// authentication layer:
//   GET  "/brain/status"            persona figures, memory tiers, uptime
//   GET  "/brain/emotion"           the persona's emotional state
//   POST "/brain/experience"        one chat message in, the persona's reply out
//   POST "/brain/age/:days"         ages the persona, answers its status
//   GET  "/brain/emotion/:user_id"  the emotional tone of one user's memories
//   POST "/app/register"            a new application id
//   GET  "/app/list"                the registered applications
//
// The persona's changes (experience, ageing) are queued on one persona
// writer thread of their own and answered from it once the persona has
// published its new view, so a client reads its own writes; the request's
// pool thread is free as soon as the change is queued. Readers (status,
// emotion) take the last published view and never wait for the persona
// lock. The routes run on the short pool (the engine probes and the
// application registry block). Ageing is bounded at `kMaxAgeDays` per
// request, refused before anything is queued. A scoped token reads only its
// own user's emotion view.
#pragma once

#include <cstdint>

#include "http/router.hpp"
#include "process/app_state.hpp"

namespace velmorinth_service::handlers {

// The most days one POST "/brain/age/:days" may add (a hundred years).
inline constexpr uint32_t kMaxAgeDays = 36'500;

// Adds the seven routes above to `api`, each with the authentication layer.
void add_persona_routes(http::Router& api, const AppStateHandle& state);

}  // namespace velmorinth_service::handlers
