// A route run in process as the server runs it: its layers and handler on the
// calling thread, the answer taken from a future, so a test can see whether a
// handler answered at once or left the answer to a job still queued.
#pragma once

#include <future>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "http/handler.hpp"
#include "http/router.hpp"

namespace velmorinth_service::testing {

// Answers a request into a future, without waiting for it.
class FutureSink final : public http::ReplySink {
 public:
  void complete(http::Response response) override { promise_.set_value(std::move(response)); }
  std::future<http::Response> future() { return promise_.get_future(); }

 private:
  std::promise<http::Response> promise_;
};

// Runs the route `req` matches; `req` must outlive the answer.
inline std::future<http::Response> start_route(const http::Router& router, http::Request& req) {
  http::RouteMatch m = router.match(req.method(), req.path());
  EXPECT_EQ(m.kind, http::RouteMatch::Kind::Found);
  req.set_params(std::move(m.params));
  auto sink = std::make_shared<FutureSink>();
  auto answer = sink->future();
  if (auto early = http::run_route_layers(*m.route, req)) {
    sink->complete(std::move(*early));
  } else {
    m.route->handler(req, http::Responder(sink));
  }
  return answer;
}

}  // namespace velmorinth_service::testing
