/*
 * Opens the live event streams. The query is decoded into a filter, the filter and the caller's
 * token become an EventSelection, and the hub's subscription under that selection feeds a response
 * whose chunks are written as named events. A bad query or a refused user filter returns before
 * the subscription is made.
 */
#include "handlers/memory_stream.hpp"

#include <memory>
#include <utility>

#include "api/query.hpp"
#include "auth/auth_layer.hpp"
#include "events/event_stream_source.hpp"
#include "handlers/memory_request.hpp"
#include "handlers/replies.hpp"

namespace velmorinth_service::handlers {

namespace {

// An empty wanted string is still a condition: it matches a field that is present and empty, not a
// missing one.
bool field_matches(const std::optional<std::string>& want, const std::optional<std::string>& have) {
  return !want.has_value() || (have.has_value() && *have == *want);
}

// Subscribing is a few pointer moves: the I/O thread answers at once.
http::Response handle_stream(const AppState& state, http::Request& request) {
  auto filter = api::read_query<api::StreamFilter>(request.has_query() ? std::optional<std::string_view>(request.query())
                                                                       : std::nullopt);
  if (!filter.ok()) return rejection_reply(filter.error());
  auto selection = stream_selection(filter.value(), request_token(request));
  if (!selection.ok()) return std::move(selection).error();
  return http::Response::event_stream(
      event_stream_source(state.events->subscribe(std::move(selection).value()), named_event_chunk));
}

}  // namespace

brain_core::Result<EventSelection, http::Response> stream_selection(const api::StreamFilter& filter,
                                                                    const brain_core::SecurityToken* token) {
  EventSelection selection;
  // Tokens without a user id and admin tokens skip this block, so they may filter on another user
  // and get no scope.
  if (token != nullptr && !token->user_id.empty() && !token_has_capability(*token, "admin")) {
    if (filter.user_id.has_value()) {
      if (auto scope = check_user_scope(*filter.user_id, *token); !scope.ok()) {
        return brain_core::fail(error_reply(scope.error()));
      }
    }
    selection.scope_user = token->user_id;
  }
  if (filter.user_id.has_value() || filter.session_id.has_value()) {
    // The lambda owns a copy of the filter because it runs on later events, after this call has
    // returned.
    selection.filter = [f = filter](const PublishedEvent& e) {
      return field_matches(f.session_id, e.session_id) && field_matches(f.user_id, e.user_id);
    };
  }
  return selection;
}

// A line break ends a field in this format, so type and JSON must each be one line. The 16 is the
// fixed text: 7 + 7 + 2 bytes.
std::string named_event_chunk(const PublishedEvent& event) {
  std::string chunk;
  chunk.reserve(event.event_type.size() + event.json.size() + 16);
  chunk.append("event: ").append(event.event_type).append("\ndata: ").append(event.json).append("\n\n");
  return chunk;
}

void add_memory_stream_routes(http::Router& router, const AppStateHandle& state) {
  for (std::string_view path : {"/memory/stream", "/memories/stream"}) {
    router.add(
        http::Method::Get, path,
        [state](http::Request& request, http::Responder respond) { respond(handle_stream(*state, request)); },
        http::RouteOptions{http::Exec::inline_io, false, api::kDefaultBodyLimit, {authentication_layer(state)}});
  }
}

}  // namespace velmorinth_service::handlers
