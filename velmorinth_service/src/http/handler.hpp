// Handlers: plain callables that answer a request through a Responder.
//
// A handler is `void(Request&, Responder)`. It may answer inline, from a pool
// thread, or later from any other thread (the store worker answers a queued
// store). The request stays valid until the responder has been called; after
// that the handler must not touch it. A responder dropped without an answer
// answers 500 with an empty body, so a lost job never leaves a client hanging.
//
// Each route says where its handler (and its route layers) run:
//   Exec::inline_io   on the server's I/O thread: cheap, never blocks;
//   Exec::short_pool  blocking short calls (reads, searches, probes, token db);
//   Exec::long_pool   long jobs (bulk, imports, compaction, recovery, agents).
#pragma once

#include <functional>
#include <memory>

#include "http/request.hpp"
#include "http/response.hpp"

namespace velmorinth_service::http {

enum class Exec { inline_io, short_pool, long_pool, bulk_pool };

// Receives the one answer of a request. Implemented by the server (and by the
// in-process dispatcher tests use).
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void complete(Response response) = 0;
};

// Move-only, call-once, callable from any thread.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Answers 500 when the handler never did.
  ~Responder();

  // Sends the answer. A second call does nothing.
  void operator()(Response response);
  bool answered() const { return sink_ == nullptr; }

 private:
  std::shared_ptr<ReplySink> sink_;
};

using Handler = std::function<void(Request&, Responder)>;

// Adapts a `Response(Request&)` callable into a Handler that answers inline.
template <class F>
Handler sync_handler(F f) {
  return [f = std::move(f)](Request& req, Responder respond) mutable { respond(f(req)); };
}

}  // namespace velmorinth_service::http
