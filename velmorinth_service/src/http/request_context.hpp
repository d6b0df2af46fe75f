// The request-context layer: a request id for every request, two reply
// headers, and JSON error bodies that name the request.
//
// Per request: a fresh random version-4 UUID (hyphenated lower case) goes into
// the request's extensions as a RequestId; a client's X-Request-ID is ignored.
// On the reply: `X-Request-ID` and `X-Embedding-Dim` (the configured
// embedding dimension) replace any value a handler set. The dimension a reply
// carries comes from a lookup that started after its request arrived, so a
// configuration change made before a request is always seen; overlapping
// requests share such a lookup instead of each repeating it. An error reply
// (400..599) whose Content-Type is visible ASCII (or tab), at least 16 bytes
// and begins with "application/json" has its body parsed; an object without
// "request_id" gains it; the value is written back compact with the keys of
// every object in byte order. A body that does not parse is left as it is.
// Plain-text replies and streams keep their bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace velmorinth_service::http {

// A fresh random version-4 UUID text.
std::string new_request_id();

// `embedding_dim` defaults to brain_core::configured_embedding_dim.
AroundLayer request_context_middleware(std::function<uint64_t()> embedding_dim = {});

// The body rewrite on its own: the new body, or nothing when `body` is not
// one JSON value. Keys at every depth come out in byte order; "request_id" is
// added to an object that lacks it.
std::optional<std::string> rewrite_error_body(std::string_view body, std::string_view request_id);

// True when the reply is a JSON error whose body the layer rewrites.
bool is_rewritable_error(const Response& response);

}  // namespace velmorinth_service::http
