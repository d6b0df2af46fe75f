// The HTTP/1.1 server.
//
// One event loop run by `io_threads` threads, one task per connection with
// keep-alive. Each request: read the head (at most 16 KiB: larger is refused
// with 431 and the connection closed; a head that does not parse gets 400 and
// the connection closed), route it, run the layers, then read the body only
// for a route that reads one, within its limit (over it: 413 without reading
// the rest), answering `Expect: 100-continue` first. The handler runs where the
// route says (I/O thread, short pool, long pool). A body left unread by a
// refused request is drained when it is at most 64 KiB, otherwise the
// connection is closed after the reply. Replies carry `Date`.
//
// A head that has not fully arrived within `header_timeout`, or a body that
// stalls for `body_timeout`, closes the connection; a reply that keeps the
// connection says so in `Keep-Alive: timeout=<header_timeout in whole
// seconds>`, the idle wait a pooling client must stay within. A body still incomplete
// `body_deadline` after its reading began, however steadily it trickles, is
// answered 408 and the connection closed. A reply that cannot be written
// within `body_timeout` closes it too; streams have no write deadline. One
// sweep checks these deadlines, a quarter of the shortest of the three apart
// and at most a second, so a connection goes soon after its time.
//
// At most `max_connections` connections are served at once, lowered at bind
// to half the open-file limit so that connections never take the
// descriptors the rest of the process needs. A connection beyond them is
// still accepted and its request head read (within a few seconds):
// `when_full` answers it (503) or lets it be served (the health probe), and
// the connection is closed after that one request (one WARN a minute). A
// quarter as many again may wait so; past those the one waiting longest for
// its head is closed, so silent connections never keep a new one from its
// turn. Accepting backs off 50 ms when the process is out of file
// descriptors (one WARN a minute) and keeps serving the connections it has.
//
// Stopping: stop accepting, close the open streams at once, let in-flight
// requests finish within `shutdown_grace`, then close what is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"
#include "http/pools.hpp"
#include "http/router.hpp"

namespace velmorinth_service::http {

struct ServerOptions {
  // A numeric IPv4 or IPv6 address (no brackets, no host names).
  std::string bind_address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port (see Server::port)
  unsigned io_threads = 0;  // 0: std::thread::hardware_concurrency()
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds body_deadline{60'000};
  std::chrono::milliseconds shutdown_grace{10'000};
  size_t header_limit = 16 * 1024;
  size_t drain_limit = 64 * 1024;
  // Tests each request's head before it is routed; a reply refuses the
  // request (the around layers of its path still wrap that reply). Unset:
  // every request is routed.
  std::function<std::optional<Response>(const Request&)> screen;
  size_t max_connections = 4096;
  // The reply to a request on a connection beyond `max_connections` (the
  // limit in force is passed), wrapped like a screen's; nothing serves the
  // request. Unset: an empty 503.
  std::function<std::optional<Response>(const Request&, size_t limit)> when_full;
};

// Raises the soft limit of open files to the hard limit. Returns the new soft
// limit, or the OS error.
brain_core::Result<uint64_t, brain_core::IoError> raise_open_file_limit();

class Server {
 public:
  // Raises the open-file limit, binds and listens. A failure carries the OS error (code and text,
  // e.g. "Address already in use"). `pools` runs the pool routes and must
  // outlive the server.
  static brain_core::Result<std::unique_ptr<Server>, brain_core::IoError> bind(Router router, Pools& pools,
                                                                               ServerOptions options);
  ~Server();  // stops and waits
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the real one when 0 was asked for).
  uint16_t port() const;

  // Replaces the router, before or after start(): start-up serves a small
  // router that says it is starting while it builds the state the service's
  // routes need. Requests already routed finish on the router they had.
  void set_router(Router router);

  // Starts accepting on the I/O threads and returns at once.
  void start();
  // Orderly stop; callable from any thread (a signal watcher), any number of
  // times. Returns at once; `wait` returns when every connection is gone.
  void stop();
  void wait();
  // start(), then wait().
  void run();

  // Connections open now (for tests and metrics), those beyond the limit included.
  size_t open_connections() const;
  // The connection limit in force (`max_connections`, lowered at bind when
  // the open-file limit is low).
  size_t max_connections() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorinth_service::http
