// The HTTP/1.1 server on Beast and Asio coroutines. The only translation unit
// of the service that sees the network library.
//
// A connection is one coroutine on its own strand. Per request it reads the
// head with a header-only parser (no body limit yet: the route decides it),
// routes, runs the around layers and route layers, reads the body only for a
// route that reads one, runs the handler where the route says and awaits its
// Responder through a channel (the handler may answer from any thread). While
// a stream is sent, a second coroutine on the same strand reads the socket, so
// a client that goes away is noticed at once.
//
// The request and the route a pool job uses are owned by a shared exchange
// object, so a connection closed by the shut-down deadline never leaves a
// pool job pointing at freed memory.
#include "http/server.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "http/stream.hpp"
#include "process/logging.hpp"

namespace velmorinth_service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "velmorinth_service";
// A drop from at least this many open connections to a quarter of them
// returns freed memory to the system.
constexpr size_t kTrimAfterConnections = 1024;
// Room the connection's read buffer gets before a body is read. Beast reads
// into whatever capacity the buffer has (512 bytes at least), and the parser
// empties it after every read, so a buffer sized for the header alone would
// take a large body 512 bytes a read (1,600 reads and resumptions for a bulk
// store).
constexpr size_t kBodyReadRoom = 64 * 1024;
// How long a connection beyond the connection limit may take to send its
// request head: it is only told that the service is full (or probed).
constexpr std::chrono::milliseconds kBeyondLimitHeadTimeout{2000};
// Connections beyond the limit that may wait for their head at once, as a
// share of the limit (at least kMinBeyondLimit); past those the one waiting
// longest is closed to make room.
constexpr size_t kBeyondLimitShare = 4;
constexpr size_t kMinBeyondLimit = 16;

// The reply of a handler, or nothing: the route layers passed and the body
// is to be read.
using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, std::optional<Response>)>;
using WakeChannel = asio::experimental::concurrent_channel<void(error_code)>;

class ChannelSink final : public ReplySink {
 public:
  explicit ChannelSink(std::shared_ptr<ReplyChannel> ch) : ch_(std::move(ch)) {}
  void complete(Response response) override { ch_->try_send(error_code{}, std::optional<Response>(std::move(response))); }

 private:
  std::shared_ptr<ReplyChannel> ch_;
};

// "Sat, 12 Dec 2026 16:51:13 GMT", formatted once a second per thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[64] = {0};
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

bool is_out_of_files(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec.value() == EMFILE;
}

bool equals_ignore_case(std::string_view a, std::string_view b) { return header_name_equal(a, b); }

}  // namespace

brain_core::Result<uint64_t, brain_core::IoError> raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    int e = errno;
    return brain_core::fail(brain_core::IoError{e, std::strerror(e)});
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      int e = errno;
      return brain_core::fail(brain_core::IoError{e, std::strerror(e)});
    }
    lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

namespace {

// One request on a connection, from its head to its reply.
struct Turn;
using RouteStep = void (*)(const Route&, Request&, const std::shared_ptr<ReplyChannel>&);

}  // namespace

struct Server::Impl {
  struct Conn;

  Impl(Router r, Pools& p, ServerOptions o)
      : router(compiled(std::move(r))),
        pools(p),
        opts(std::move(o)),
        acceptor(ioc),
        work(asio::make_work_guard(ioc)),
        control(asio::make_strand(ioc)),
        grace_timer(control),
        sweep_timer(control) {}

  static std::shared_ptr<const Router> compiled(Router r) {
    auto shared = std::make_shared<const Router>(std::move(r));
    shared->compile();
    return shared;
  }

  // Swapped whole while serving (the start-up router, then the service's); a
  // request keeps the router it was routed by.
  std::atomic<std::shared_ptr<const Router>> router;
  Pools& pools;
  ServerOptions opts;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::strand<asio::io_context::executor_type> control;  // stop and finish steps, the grace timer
  asio::steady_timer grace_timer;
  asio::steady_timer sweep_timer;  // closes connections past their read or write deadline
  std::vector<std::thread> threads;
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  uint16_t bound_port = 0;

  std::mutex mu;  // guards conns, the counts and the list below, accepting, finished
  std::condition_variable finished_cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  size_t served_count = 0;  // connections within the limit
  size_t beyond_count = 0;  // connections beyond it, each for one request
  // The connections beyond the limit not yet asked to close, oldest first.
  std::list<Conn*> beyond_waiting;
  bool accepting = false;
  bool finished = false;
  std::atomic<size_t> open_count{0};
  size_t peak_open = 0;  // since the last trim; the sweep loop's own

  std::chrono::steady_clock::time_point last_fd_warning{};
  std::chrono::steady_clock::time_point last_full_warning{};  // the accept loop's own

  // Pool jobs still holding a reply channel. The channels belong to `ioc`,
  // and a job drops its closure only after the answer it sent was taken, so
  // the server waits for every job to let go before its context is destroyed.
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  size_t jobs_out = 0;

  // Runs `run(reply)` on the pool `exec` names; false when the pool is stopping.
  bool submit_to_pool(Exec exec, std::shared_ptr<ReplyChannel> reply,
                      std::function<void(const std::shared_ptr<ReplyChannel>&)> run);
  void wait_pool_jobs();

  asio::awaitable<void> accept_loop();
  // Counts a new connection within the limit or beyond it, making room
  // beyond it when needed. Called with `mu` held.
  void admit_locked(const std::shared_ptr<Conn>& conn);
  void warn_full();
  asio::awaitable<void> sweep_loop();
  asio::awaitable<void> session(std::shared_ptr<Conn> conn);
  // The steps of one request, each on the connection's strand.
  asio::awaitable<bool> read_head(Conn& conn, Turn& turn);
  std::optional<Response> screen(Conn& conn, Turn& turn);
  asio::awaitable<void> answer(Conn& conn, Turn& turn, RouteMatch& match);
  asio::awaitable<void> serve_route(Conn& conn, Turn& turn);
  // Runs `step` where the route says and awaits its answer: nothing when the
  // connection was forced closed first, an empty answer when the route reads
  // its body before its handler runs.
  asio::awaitable<std::optional<std::optional<Response>>> run_where_routed(Conn& conn, Turn& turn, RouteStep step);
  asio::awaitable<std::optional<std::optional<Response>>> await_reply(Conn& conn, std::shared_ptr<ReplyChannel> ch);
  asio::awaitable<bool> read_body(Conn& conn, Turn& turn, size_t limit);
  asio::awaitable<void> drain_unread_body(Conn& conn, Turn& turn);
  asio::awaitable<void> send_stream(std::shared_ptr<Conn> conn, Turn& turn);
  asio::awaitable<bool> send_reply(Conn& conn, Turn& turn);
  // A small reply that ends the connection (400, 431).
  asio::awaitable<void> refuse_and_close(Conn& conn, unsigned status, unsigned version);
  // Reads what is left of a closing connection's request.
  asio::awaitable<void> linger(Conn& conn);
  void begin_stop();
  void force_close_all();
  void connection_done(const std::shared_ptr<Conn>& conn);
  void maybe_finish_locked();
};

// One accepted connection. Touched only on its strand, except the registry.
struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
  enum class Phase { Idle, Busy, Streaming };

  explicit Conn(tcp::socket s) : stream(std::move(s)) {}

  tcp::socket stream;
  // When the current read or write must have finished (steady clock, ns);
  // 0: no deadline. The sweeper closes the connection once it has passed,
  // or only cancels the pending read when the deadline is to be answered.
  std::atomic<int64_t> deadline{0};
  std::atomic<bool> answer_expiry{false};
  beast::flat_buffer buffer;
  Phase phase = Phase::Idle;
  bool beyond_limit = false;  // accepted over the connection limit: one reply, then closed
  std::optional<std::list<Conn*>::iterator> beyond_at;  // in Impl::beyond_waiting (under its mutex)
  bool expired = false;       // an answered deadline passed (the read was cancelled)
  bool stop_requested = false;
  bool client_closed = false;
  std::shared_ptr<ReplyChannel> reply;   // while a handler runs
  std::shared_ptr<WakeChannel> wake;     // while a stream is sent

  void close_socket() {
    error_code ec;
    stream.shutdown(tcp::socket::shutdown_both, ec);
    stream.close(ec);
  }

  void arm(std::chrono::milliseconds timeout) { arm_until(std::chrono::steady_clock::now() + timeout, false); }
  // `answer`: when the deadline passes, the read is cancelled and `expired`
  // set, so the session can still reply.
  void arm_until(std::chrono::steady_clock::time_point due, bool answer) {
    answer_expiry.store(answer, std::memory_order_relaxed);
    deadline.store(due.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void disarm() { deadline.store(0, std::memory_order_relaxed); }
  bool overdue(int64_t now) const {
    int64_t d = deadline.load(std::memory_order_relaxed);
    return d != 0 && d <= now;
  }
  // On the strand, once the deadline has passed.
  void expire() {
    if (!answer_expiry.load(std::memory_order_relaxed)) return close_socket();
    expired = true;
    disarm();
    error_code ec;
    stream.cancel(ec);
  }

  // On the strand: an orderly stop closes idle connections and streams now
  // and lets a request in flight finish; a forced stop closes everything.
  void request_stop(bool force) {
    stop_requested = true;
    if (force || phase != Phase::Busy) close_socket();
    if (wake) wake->try_send(error_code{});
    if (force && reply) reply->cancel();
  }
};

namespace {

// The head of the reply and the connection's framing, shared by buffered
// replies and streams. A reply that keeps the connection announces how long
// it may then sit idle (the head timeout, in whole seconds, rounded down), so
// a pooling client closes it before the server does instead of losing a
// request sent on it as it closes.
template <class Body>
void fill_head(bhttp::response<Body>& res, const Response& response, bool keep_alive,
               std::chrono::milliseconds idle_limit) {
  for (const auto& h : response.headers()) res.insert(h.name, h.value);
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, http_date());
  res.keep_alive(keep_alive);
  if (keep_alive) {
    res.set(bhttp::field::keep_alive,
            "timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count()));
  }
}

std::optional<Response> exception_reply(const char* what) {
  service_logger(kLogTarget)->error("handler failed: {}", what);
  return Response::empty(500);
}

// Runs the route layers, and the handler too when the route reads no body.
// Completes `reply` with the answer, or with nothing when the body is to be
// read before the handler runs.
void run_route(const Route& route, Request& request, const std::shared_ptr<ReplyChannel>& reply) {
  std::optional<Response> early;
  try {
    early = run_route_layers(route, request);
  } catch (const std::exception& e) {
    early = exception_reply(e.what());
  }
  if (early) {
    reply->try_send(error_code{}, std::move(early));
    return;
  }
  if (route.options.reads_body) {
    reply->try_send(error_code{}, std::optional<Response>());
    return;
  }
  try {
    route.handler(request, Responder(std::make_shared<ChannelSink>(reply)));
  } catch (const std::exception& e) {
    reply->try_send(error_code{}, exception_reply(e.what()));
  }
}

void run_handler(const Route& route, Request& request, const std::shared_ptr<ReplyChannel>& reply) {
  try {
    route.handler(request, Responder(std::make_shared<ChannelSink>(reply)));
  } catch (const std::exception& e) {
    reply->try_send(error_code{}, exception_reply(e.what()));
  }
}

// What a pool job needs, kept alive by the job itself.
struct Exchange {
  std::shared_ptr<const Router> router;  // owns the route
  const Route* route = nullptr;
  Request request;
};

// Lives in the session's frame; the request itself is in the exchange, which
// a pool job keeps alive on its own.
struct Turn {
  bhttp::request_parser<bhttp::empty_body> head;
  std::shared_ptr<Exchange> exchange;
  unsigned version = 11;
  bool keep_alive = false;
  bool is_head = false;
  bool expects_continue = false;
  bool body_pending = false;  // body bytes sent or declared that nobody has read
  std::optional<bhttp::request_parser<bhttp::string_body>> body_parser;
  Response response;
  bool close_after = false;  // the reply ends the connection
  bool aborted = false;      // nobody to answer: the connection ends without a reply

  Request& request() { return exchange->request; }

  // The request of the head just read, to be routed by `router`.
  void take_head(std::shared_ptr<const Router> router) {
    auto& msg = head.get();
    exchange = std::make_shared<Exchange>();
    exchange->router = std::move(router);
    std::vector<HeaderField> fields;
    fields.reserve(8);
    for (const auto& f : msg) fields.push_back({std::string(f.name_string()), std::string(f.value())});
    exchange->request = Request(Method::Other, std::string(msg.target()), std::move(fields));
    exchange->request.set_method_text(std::string(msg.method_string()));
    exchange->request.set_version(msg.version());
    version = msg.version();
    keep_alive = msg.keep_alive();
    is_head = exchange->request.method() == Method::Head;
    expects_continue = version >= 11 && equals_ignore_case(msg[bhttp::field::expect], "100-continue");
    body_pending = !head.is_done();
  }
};

// A layer that throws is logged; the request goes on without it.
template <class Run>
void run_layer(Run&& run) {
  try {
    run();
  } catch (const std::exception& e) {
    service_logger(kLogTarget)->error("layer failed: {}", e.what());
  }
}

}  // namespace

bool Server::Impl::submit_to_pool(Exec exec, std::shared_ptr<ReplyChannel> reply,
                                  std::function<void(const std::shared_ptr<ReplyChannel>&)> run) {
  {
    std::lock_guard lock(jobs_mu);
    ++jobs_out;
  }
  auto job_done = [this] {
    std::lock_guard lock(jobs_mu);
    --jobs_out;
    jobs_cv.notify_all();
  };
  const bool queued = pools.submit(exec, [reply, run = std::move(run), job_done]() mutable {
    // The channel and the captures go before the job counts as done, on
    // every path out of `run`.
    struct Release {
      std::shared_ptr<ReplyChannel>& reply;
      std::function<void(const std::shared_ptr<ReplyChannel>&)>& run;
      decltype(job_done)& done;
      ~Release() {
        reply.reset();
        run = nullptr;
        done();
      }
    } release{reply, run, job_done};
    run(reply);
  });
  if (!queued) job_done();
  return queued;
}

void Server::Impl::wait_pool_jobs() {
  std::unique_lock lock(jobs_mu);
  jobs_cv.wait(lock, [&] { return jobs_out == 0; });
}

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (stopping.load()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (is_out_of_files(ec)) {
        auto now = std::chrono::steady_clock::now();
        if (last_fd_warning.time_since_epoch().count() == 0 || now - last_fd_warning >= std::chrono::minutes(1)) {
          last_fd_warning = now;
          service_logger(kLogTarget)
              ->warn("accept failed: {} (os error {}); backing off, open connections keep being served",
                     ec.message(), ec.value());
        }
        asio::steady_timer backoff(ioc, std::chrono::milliseconds(50));
        co_await backoff.async_wait(kTuple);
      }
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(std::move(socket));
    {
      std::lock_guard lock(mu);
      if (stopping.load()) {
        conn->close_socket();
        break;
      }
      admit_locked(conn);
      conns.insert(conn);
      open_count.fetch_add(1);
    }
    if (conn->beyond_limit) warn_full();
    asio::co_spawn(conn->stream.get_executor(), session(conn), [this, conn](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          service_logger(kLogTarget)->error("connection failed: {}", ex.what());
        } catch (...) {
        }
      }
      conn->close_socket();
      connection_done(conn);
    });
  }
  {
    std::lock_guard lock(mu);
    accepting = false;
    maybe_finish_locked();
  }
}

void Server::Impl::admit_locked(const std::shared_ptr<Conn>& conn) {
  if (served_count < opts.max_connections) {
    ++served_count;
    return;
  }
  conn->beyond_limit = true;
  ++beyond_count;
  conn->beyond_at = beyond_waiting.insert(beyond_waiting.end(), conn.get());
  if (beyond_count <= std::max(kMinBeyondLimit, opts.max_connections / kBeyondLimitShare)) return;
  // The oldest is closed if it is still waiting for its head: a crowd of
  // silent connections never keeps a new one (a health probe) from its turn.
  Conn* oldest = beyond_waiting.front();
  beyond_waiting.pop_front();
  oldest->beyond_at.reset();
  asio::post(oldest->stream.get_executor(), [c = oldest->shared_from_this()] {
    if (c->phase == Conn::Phase::Idle) c->close_socket();
  });
}

void Server::Impl::warn_full() {
  const auto now = std::chrono::steady_clock::now();
  if (last_full_warning.time_since_epoch().count() != 0 && now - last_full_warning < std::chrono::minutes(1)) return;
  last_full_warning = now;
  service_logger(kLogTarget)
      ->warn("connection limit reached ({} connections): new connections get one reply (503) and are closed",
             opts.max_connections);
}

// Deadlines are checked by one sweep instead of a timer per read and write:
// arming a deadline is a store, not a timer-queue operation.
asio::awaitable<void> Server::Impl::sweep_loop() {
  auto shortest = std::min({opts.header_timeout, opts.body_timeout, opts.body_deadline});
  auto interval = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                        std::chrono::milliseconds(1000));
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (finished) co_return;
    }
    sweep_timer.expires_after(interval);
    auto [ec] = co_await sweep_timer.async_wait(kTuple);
    if (ec) co_return;
    // After a crowd of connections leaves, hand the memory their buffers
    // held back to the system: the allocator keeps freed memory scattered
    // over its per-thread arenas, so the resident size would otherwise stay
    // near the peak's.
    const size_t open = open_count.load();
    peak_open = std::max(peak_open, open);
    if (peak_open >= kTrimAfterConnections && open < peak_open / 4) {
      ::malloc_trim(0);
      peak_open = open;
    }
    int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::lock_guard lock(mu);
    for (const auto& c : conns) {
      if (!c->overdue(now)) continue;
      asio::post(c->stream.get_executor(), [c] {
        // Re-checked on the strand: the connection may have moved on.
        if (c->overdue(std::chrono::steady_clock::now().time_since_epoch().count())) c->expire();
      });
    }
  }
}

void Server::Impl::connection_done(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu);
  if (conns.erase(conn) > 0) {
    open_count.fetch_sub(1);
    --(conn->beyond_limit ? beyond_count : served_count);
    if (conn->beyond_at) beyond_waiting.erase(*conn->beyond_at);
    conn->beyond_at.reset();
  }
  maybe_finish_locked();
}

void Server::Impl::maybe_finish_locked() {
  if (!stopping.load() || accepting || !conns.empty() || finished) return;
  finished = true;
  asio::post(control, [this] {
    grace_timer.cancel();
    sweep_timer.cancel();
    work.reset();
  });
  finished_cv.notify_all();
}

void Server::Impl::begin_stop() {
  // The grace timer is touched only on the control strand; the finishing
  // step may run before this one, so the timer is cancelled here too when
  // everything has already finished.
  asio::post(control, [this] {
    error_code ec;
    acceptor.cancel(ec);
    acceptor.close(ec);
    grace_timer.expires_after(opts.shutdown_grace);
    grace_timer.async_wait([this](error_code ec) {
      if (!ec) force_close_all();
    });
    std::vector<std::shared_ptr<Conn>> now;
    {
      std::lock_guard lock(mu);
      now.assign(conns.begin(), conns.end());
      maybe_finish_locked();
      if (finished) grace_timer.cancel();
    }
    for (auto& c : now) asio::post(c->stream.get_executor(), [c] { c->request_stop(false); });
  });
}

void Server::Impl::force_close_all() {
  std::vector<std::shared_ptr<Conn>> now;
  {
    std::lock_guard lock(mu);
    now.assign(conns.begin(), conns.end());
  }
  if (!now.empty()) {
    service_logger(kLogTarget)->warn("closing {} connection(s) still busy after the shut-down grace period",
                                     now.size());
  }
  for (auto& c : now) asio::post(c->stream.get_executor(), [c] { c->request_stop(true); });
}

// The steps of one request, in the order `session` takes them. A step that
// ends the connection says so through the turn (`aborted`, or false back).

asio::awaitable<void> Server::Impl::refuse_and_close(Conn& conn, unsigned status, unsigned version) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::date, http_date());
  res.set(bhttp::field::content_length, "0");
  res.keep_alive(false);
  conn.arm(opts.body_timeout);
  co_await bhttp::async_write(conn.stream, res, kTuple);
}

// Bounded in time and bytes: the client sees the reply instead of a reset.
asio::awaitable<void> Server::Impl::linger(Conn& conn) {
  error_code ec;
  conn.stream.shutdown(tcp::socket::shutdown_send, ec);
  conn.arm(std::chrono::milliseconds(2000));
  std::array<char, 16 * 1024> sink;
  size_t total = 0;
  while (total < 4 * 1024 * 1024) {
    auto [rec, n] = co_await conn.stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
}

asio::awaitable<bool> Server::Impl::read_head(Conn& conn, Turn& turn) {
  conn.phase = Conn::Phase::Idle;
  turn.head.header_limit(static_cast<std::uint32_t>(opts.header_limit));
  turn.head.body_limit(boost::none);
  conn.arm(conn.beyond_limit ? std::min(opts.header_timeout, kBeyondLimitHeadTimeout) : opts.header_timeout);
  auto [hec, hn] = co_await bhttp::async_read_header(conn.stream, conn.buffer, turn.head, kTuple);
  conn.phase = Conn::Phase::Busy;
  if (hec) {
    if (hec == bhttp::error::header_limit) {
      co_await refuse_and_close(conn, 431, 11);
      co_await linger(conn);
    } else if (hec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               hec != bhttp::error::end_of_stream && hec != bhttp::error::partial_message) {
      co_await refuse_and_close(conn, 400, 11);
      co_await linger(conn);
    }
    // Otherwise the client went away, stalled past the timeout, or the service is stopping.
    co_return false;
  }
  // The parser applies its limit only while the head is incomplete: a head
  // over the limit that arrives whole in one read passes it.
  if (hn > opts.header_limit) {
    co_await refuse_and_close(conn, 431, 11);
    co_await linger(conn);
    co_return false;
  }
  conn.disarm();
  co_return true;
}

// The screen's answer, or the one answer a connection beyond the limit gets;
// none when the request goes on to its route.
std::optional<Response> Server::Impl::screen(Conn& conn, Turn& turn) {
  Request& request = turn.request();
  std::optional<Response> screened;
  if (opts.screen) {
    try {
      screened = opts.screen(request);
    } catch (const std::exception& e) {
      screened = exception_reply(e.what());
    }
  }
  if (!screened && conn.beyond_limit) {
    turn.keep_alive = false;
    try {
      screened = opts.when_full ? opts.when_full(request, opts.max_connections) : Response::empty(503);
    } catch (const std::exception& e) {
      screened = exception_reply(e.what());
    }
    // Its body is never waited for.
    turn.close_after = screened.has_value();
  }
  return screened;
}

asio::awaitable<void> Server::Impl::answer(Conn& conn, Turn& turn, RouteMatch& match) {
  if (auto screened = screen(conn, turn)) {
    turn.response = std::move(*screened);
    co_return;
  }
  if (match.kind != RouteMatch::Kind::Found) {
    turn.response = Router::refusal(match);
    co_return;
  }
  turn.request().set_params(std::move(match.params));
  turn.exchange->route = match.route;
  co_await serve_route(conn, turn);
}

asio::awaitable<std::optional<std::optional<Response>>> Server::Impl::await_reply(Conn& conn,
                                                                                  std::shared_ptr<ReplyChannel> ch) {
  conn.reply = ch;
  auto [ec, value] = co_await ch->async_receive(kTuple);
  conn.reply.reset();
  if (ec) co_return std::nullopt;
  co_return std::optional<std::optional<Response>>(std::move(value));
}

asio::awaitable<std::optional<std::optional<Response>>> Server::Impl::run_where_routed(Conn& conn, Turn& turn,
                                                                                      RouteStep step) {
  auto reply = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, 1);
  const Route& route = *turn.exchange->route;
  if (route.options.exec == Exec::inline_io) {
    step(route, turn.request(), reply);
  } else if (!submit_to_pool(route.options.exec, reply,
                             [exchange = turn.exchange, step](const std::shared_ptr<ReplyChannel>& ch) {
                               step(*exchange->route, exchange->request, ch);
                             })) {
    reply->try_send(error_code{}, std::optional<Response>(Response::empty(503)));
  }
  co_return co_await await_reply(conn, reply);
}

asio::awaitable<void> Server::Impl::serve_route(Conn& conn, Turn& turn) {
  auto first = co_await run_where_routed(conn, turn, run_route);
  if (!first) {
    turn.aborted = true;
    co_return;
  }
  if (*first) {
    turn.response = std::move(**first);
    co_return;
  }
  if (!co_await read_body(conn, turn, turn.exchange->route->options.body_limit)) co_return;
  turn.request().body() = std::move(turn.body_parser->get().body());
  auto handled = co_await run_where_routed(conn, turn, run_handler);
  if (!handled) {
    turn.aborted = true;
  } else {
    turn.response = *handled ? std::move(**handled) : Response::empty(500);
  }
}

// Within the route's limit, after "100 Continue" when the client waits for
// it. A stall closes the connection; the whole body's deadline is answered.
// False when the handler is not to run: the turn holds the reply, or is
// aborted.
asio::awaitable<bool> Server::Impl::read_body(Conn& conn, Turn& turn, size_t limit) {
  auto declared = turn.head.content_length();
  if (declared && *declared > limit) {
    turn.response = body_too_large_response();
    co_return false;
  }
  if (turn.expects_continue && turn.body_pending) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, turn.version};
    conn.arm(opts.body_timeout);
    auto [cec, cn] = co_await bhttp::async_write(conn.stream, cont, kTuple);
    if (cec) {
      turn.aborted = true;
      co_return false;
    }
  }
  turn.body_parser.emplace(std::move(turn.head));
  auto& parser = *turn.body_parser;
  parser.body_limit(limit);
  if (declared) conn.buffer.reserve(std::min<size_t>(*declared, kBodyReadRoom));
  const auto body_due = std::chrono::steady_clock::now() + opts.body_deadline;
  bool read_ok = true;
  while (!parser.is_done()) {
    const auto stall_due = std::chrono::steady_clock::now() + opts.body_timeout;
    conn.arm_until(std::min(stall_due, body_due), body_due <= stall_due);
    auto [bec, bn] = co_await bhttp::async_read_some(conn.stream, conn.buffer, parser, kTuple);
    if (!bec) continue;
    read_ok = false;
    if (bec == bhttp::error::body_limit) {
      turn.response = body_too_large_response();
      turn.close_after = true;
    } else if (conn.expired && !conn.stop_requested) {
      turn.response = body_late_response();
      turn.close_after = true;
    } else if (bec == asio::error::bad_descriptor || bec == asio::error::eof || bec == bhttp::error::end_of_stream ||
               bec == asio::error::connection_reset || bec == asio::error::operation_aborted ||
               bec == bhttp::error::partial_message) {
      turn.aborted = true;  // stalled or gone: nobody to answer
    } else {
      turn.response = body_read_failed_response(bec.message());
      turn.close_after = true;
    }
    break;
  }
  conn.disarm();
  // The room goes back once the body is in (bytes pipelined behind it stay):
  // an idle keep-alive connection holds a header's room.
  if (declared) conn.buffer.shrink_to_fit();
  turn.body_pending = !parser.is_done();
  co_return read_ok;
}

// A body the route did not read: a small one is drained so the connection
// can be kept, otherwise the reply closes it.
asio::awaitable<void> Server::Impl::drain_unread_body(Conn& conn, Turn& turn) {
  if (turn.expects_continue && !turn.body_parser) {
    // The client waits for "100 Continue" that will not come.
    turn.close_after = true;
    co_return;
  }
  boost::optional<uint64_t> declared;
  if (!turn.body_parser) declared = turn.head.content_length();
  if (turn.body_parser || (declared && *declared > opts.drain_limit)) {
    turn.close_after = true;
    co_return;
  }
  bhttp::request_parser<bhttp::string_body> drain(std::move(turn.head));
  drain.body_limit(opts.drain_limit);
  while (!drain.is_done()) {
    conn.arm(opts.body_timeout);
    auto [dec, dn] = co_await bhttp::async_read_some(conn.stream, conn.buffer, drain, kTuple);
    if (dec) {
      turn.close_after = true;
      break;
    }
  }
  conn.disarm();
  if (drain.is_done()) turn.body_pending = false;
}

// Sends a streamed reply to its end, the client's leaving or the stop; the
// connection ends with it. While it runs, a second coroutine on the same
// strand reads the socket: any end of that read means the client is gone.
asio::awaitable<void> Server::Impl::send_stream(std::shared_ptr<Conn> conn, Turn& turn) {
  auto& stream = conn->stream;
  auto executor = co_await asio::this_coro::executor;
  Response& response = turn.response;
  const unsigned version = turn.version;
  auto source = response.stream();
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(response.status()), version};
  fill_head(res, response, false, opts.header_timeout);
  if (version >= 11) res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  conn->arm(opts.body_timeout);
  auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, kTuple);
  conn->disarm();
  if (wec || turn.is_head || conn->stop_requested) {
    source->closed();
    co_return;
  }
  auto wake = std::make_shared<WakeChannel>(executor, 1);
  conn->wake = wake;
  conn->phase = Conn::Phase::Streaming;
  asio::co_spawn(
      executor,
      [conn, wake]() -> asio::awaitable<void> {
        std::array<char, 4096> scratch;
        for (;;) {
          auto [rec, rn] = co_await conn->stream.async_read_some(asio::buffer(scratch), kTuple);
          if (rec) break;
        }
        conn->client_closed = true;
        wake->try_send(error_code{});
      },
      asio::detached);
  StreamWaker waker = [weak = std::weak_ptr<WakeChannel>(wake)] {
    if (auto w = weak.lock()) w->try_send(error_code{});
  };
  bool ended = false;
  for (;;) {
    if (conn->client_closed || conn->stop_requested) break;
    StreamPoll next = source->poll(waker);
    if (next.kind == StreamPoll::Kind::End) {
      ended = true;
      if (version >= 11) co_await asio::async_write(stream, bhttp::make_chunk_last(), kTuple);
      break;
    }
    if (next.kind == StreamPoll::Kind::Abort) {
      ended = true;  // the source's own end: no `closed` call
      break;
    }
    if (next.kind == StreamPoll::Kind::Pending) {
      co_await wake->async_receive(kTuple);
      continue;
    }
    if (next.chunk.empty()) continue;
    error_code wec2;
    if (version >= 11) {
      auto [e, n] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(next.chunk)), kTuple);
      wec2 = e;
    } else {
      auto [e, n] = co_await asio::async_write(stream, asio::buffer(next.chunk), kTuple);
      wec2 = e;
    }
    if (wec2) break;
  }
  if (!ended) source->closed();
  conn->wake.reset();
}

// A buffered reply; a HEAD request gets the head alone, with the length the
// body would have had. False when the write failed.
asio::awaitable<bool> Server::Impl::send_reply(Conn& conn, Turn& turn) {
  Response& response = turn.response;
  const bool is_head = turn.is_head;
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status()), turn.version};
  fill_head(res, response, turn.keep_alive, opts.header_timeout);
  const size_t length = response.body().size();
  if (!is_head) {
    res.body() = std::move(response.body());
    res.prepare_payload();
  } else if (response.status() >= 200 && response.status() != 204 && response.status() != 304) {
    res.set(bhttp::field::content_length, std::to_string(length));
  }
  bhttp::response_serializer<bhttp::string_body> sr{res};
  if (is_head) sr.split(true);
  conn.arm(opts.body_timeout);
  error_code wec;
  if (is_head) {
    auto [e, n] = co_await bhttp::async_write_header(conn.stream, sr, kTuple);
    wec = e;
  } else {
    auto [e, n] = co_await bhttp::async_write(conn.stream, sr, kTuple);
    wec = e;
  }
  conn.disarm();
  co_return !wec;
}

// A keep-alive connection: one turn per request until the client, a reply
// or the stop ends it.
asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> conn) {
  for (;;) {
    if (conn->stop_requested || stopping.load()) break;
    Turn turn;
    if (!co_await read_head(*conn, turn)) break;
    turn.take_head(router.load());
    RouteMatch match = turn.exchange->router->match(turn.request().method(), turn.request().path());
    const auto& around = *match.around;
    run_layer([&] { run_around_request(around, turn.request()); });
    co_await answer(*conn, turn, match);
    if (turn.aborted) break;
    run_layer([&] { run_around_response(around, turn.request(), turn.response); });
    if (turn.body_pending && !turn.close_after) co_await drain_unread_body(*conn, turn);
    if (turn.close_after || conn->stop_requested || stopping.load()) turn.keep_alive = false;
    if (turn.response.is_stream()) {
      co_await send_stream(conn, turn);
      break;  // a stream ends its connection
    }
    if (!co_await send_reply(*conn, turn)) break;
    if (!turn.keep_alive) {
      if (turn.body_pending) co_await linger(*conn);
      break;
    }
  }
  conn->phase = Conn::Phase::Busy;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  stop();
  wait();
  impl_->wait_pool_jobs();
}

brain_core::Result<std::unique_ptr<Server>, brain_core::IoError> Server::bind(Router router, Pools& pools,
                                                                              ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(router), pools, std::move(options));
  // Every connection costs a descriptor: take all the process may have, and
  // leave half of them to the stores, the logs and the pools.
  if (auto raised = raise_open_file_limit(); !raised.ok()) {
    service_logger(kLogTarget)->warn("could not raise the open-file limit: {}", raised.error().message);
  } else if (size_t& limit = impl->opts.max_connections; limit > raised.value() / 2) {
    const size_t lowered = std::max<size_t>(1, raised.value() / 2);
    service_logger(kLogTarget)
        ->warn("serving at most {} connections, not {}: the open-file limit is {}", lowered, limit, raised.value());
    limit = lowered;
  }
  impl->opts.max_connections = std::max<size_t>(1, impl->opts.max_connections);
  error_code ec;
  auto address = asio::ip::make_address(impl->opts.bind_address, ec);
  if (ec) return brain_core::fail(brain_core::IoError{EINVAL, "invalid socket address syntax"});
  tcp::endpoint endpoint(address, impl->opts.port);
  auto os_error = [](const error_code& e) { return brain_core::IoError{e.value(), e.message()}; };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return brain_core::fail(os_error(ec));
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return brain_core::fail(os_error(ec));
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return brain_core::fail(os_error(ec));
  impl->bound_port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->bound_port; }

void Server::set_router(Router router) { impl_->router.store(Impl::compiled(std::move(router))); }

void Server::start() {
  if (impl_->started.exchange(true)) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->accepting = true;
  }
  asio::co_spawn(impl_->control, impl_->accept_loop(), asio::detached);
  asio::co_spawn(impl_->control, impl_->sweep_loop(), asio::detached);
  unsigned n = impl_->opts.io_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  if (!impl_->started.load()) {
    std::lock_guard lock(impl_->mu);
    impl_->finished = true;
    impl_->finished_cv.notify_all();
    return;
  }
  impl_->begin_stop();
}

void Server::wait() {
  {
    std::unique_lock lock(impl_->mu);
    impl_->finished_cv.wait(lock, [&] { return impl_->finished; });
  }
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

void Server::run() {
  start();
  wait();
}

size_t Server::open_connections() const { return impl_->open_count.load(); }

size_t Server::max_connections() const { return impl_->opts.max_connections; }

}  // namespace velmorinth_service::http
