// The optional request-tracing layers (on when http_trace_enabled()).
//
// Each is an around layer that logs, at DEBUG on the target
// "velmorinth_service::trace", "started processing request" with the span
// fields (method, uri, version) and "finished processing request" with the
// latency and status; a 5xx reply also logs "response failed" with its
// classification at ERROR. The span name tells the outer and the inner layer
// of a "/v1" API request apart.
#pragma once

#include <string_view>

#include "http/router.hpp"

namespace velmorinth_service::http {

AroundLayer trace_layer(std::string_view span_name = "request");

}  // namespace velmorinth_service::http
