/*
 * Completes each reply sink at most once; a responder destroyed or overwritten while it still
 * holds one answers 500.
 */
#include "http/handler.hpp"

namespace velmorinth_service::http {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) sink_->complete(Response::empty(500));
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) sink_->complete(Response::empty(500));
}

void Responder::operator()(Response response) {
  if (!sink_) return;
  // Emptying sink_ before the call makes answered() true and keeps the destructor from answering
  // again.
  std::shared_ptr<ReplySink> sink = std::move(sink_);
  sink->complete(std::move(response));
}

}  // namespace velmorinth_service::http
