// GET "/memory/stream" and "/memories/stream": the memory events as
// server-sent events, each an "event:" line naming its type, a "data:" line
// with the event's JSON and an empty line. Only events published after the
// stream opened are sent, and nothing at all while none passes: no comments,
// no heartbeat.
//
// Filters (`session_id`, `user_id`) match the event's own fields byte for
// byte, so update, forget and associate events, which carry neither, pass
// only unfiltered streams. A scoped token's stream drops events of other
// users' memories as well, and a filter naming another user is refused
// (403 USER_ID_MISMATCH).
#pragma once

#include <optional>
#include <string>

#include "api/requests_query.hpp"
#include "core/result.hpp"
#include "events/event_hub.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "process/app_state.hpp"
#include "security/token.hpp"

namespace velmorinth_service::handlers {

// What a stream with `filter`, opened with `token` (none: no scope), lets
// through; or the refusal of a filter naming another user than a scoped
// token's.
brain_core::Result<EventSelection, http::Response> stream_selection(const api::StreamFilter& filter,
                                                                    const brain_core::SecurityToken* token);

// One event as a named server-sent event.
std::string named_event_chunk(const PublishedEvent& event);

void add_memory_stream_routes(http::Router& api, const AppStateHandle& state);

}  // namespace velmorinth_service::handlers
