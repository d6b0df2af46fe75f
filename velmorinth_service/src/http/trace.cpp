/*
 * Builds a pair of hooks that log a request on its way in and its response on its way out. The
 * start time travels between them in the request's own extensions, so the layer keeps no
 * per-request state. Both hooks share one heap string, whose text is the span name and whose
 * address identifies the layer.
 */
#include "http/trace.hpp"

#include <chrono>
#include <memory>

#include <spdlog/spdlog.h>

#include "process/logging.hpp"

namespace velmorinth_service::http {

namespace {

constexpr std::string_view kTraceTarget = "velmorinth_service::trace";

// The start times of the trace layers a request passes, one per layer
// (the outer and inner layers of a "/v1" request time separate spans).
struct TraceStarts {
  std::vector<std::pair<const void*, std::chrono::steady_clock::time_point>> starts;
};

}  // namespace

AroundLayer trace_layer(std::string_view span_name) {
  auto span = std::make_shared<const std::string>(span_name);
  AroundLayer layer;
  layer.on_request = [span](Request& request) {
    service_logger(kTraceTarget)
        ->debug("{}{{method={} uri={} version=HTTP/1.{}}}: started processing request", *span, request.method_text(),
                request.target(), request.version() % 10);
    // The lookup gives read-only access, so the list is copied, extended and put back; entries of
    // layers passed earlier survive.
    TraceStarts starts;
    if (const auto* prior = request.extensions().get<TraceStarts>()) starts = *prior;
    starts.starts.emplace_back(span.get(), std::chrono::steady_clock::now());
    request.extensions().insert(std::move(starts));
  };
  layer.on_response = [span](Request& request, Response& response) {
    // Stays 0 if this layer left no start time on the request.
    auto latency = std::chrono::microseconds(0);
    if (const auto* starts = request.extensions().get<TraceStarts>()) {
      for (const auto& [who, at] : starts->starts) {
        // Compares addresses, not text, so two layers given the same name still find their own
        // start.
        if (who == span.get()) {
          latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - at);
        }
      }
    }
    auto log = service_logger(kTraceTarget);
    // The remainder gives the minor version: 11 prints as HTTP/1.1, 10 as HTTP/1.0.
    log->debug("{}{{method={} uri={} version=HTTP/1.{}}}: finished processing request latency={} us status={}", *span,
               request.method_text(), request.target(), request.version() % 10, latency.count(), response.status());
    if (response.status() >= 500 && response.status() <= 599) {
      log->error("{}{{method={} uri={}}}: response failed classification=\"Status code: {}\" latency={} us", *span,
                 request.method_text(), request.target(), response.status(), latency.count());
    }
  };
  return layer;
}

}  // namespace velmorinth_service::http
