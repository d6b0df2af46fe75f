// The server over real HTTP on 127.0.0.1, with test routes and a raw-socket
// client that can send what a well-behaved client never would.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/request_context.hpp"
#include "http/server.hpp"
#include "http/stream.hpp"
#include "http_test_client.hpp"

namespace velmorinth_service::http {
namespace {

using testing::RawClient;
using namespace std::chrono_literals;

// A stream fed by the test: chunks pushed from any thread, and a gate that
// opens when the server reports the stream closed.
class TestSource final : public StreamSource {
 public:
  void push(std::string chunk) {
    StreamWaker wake;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(chunk));
      wake = std::exchange(waker_, nullptr);
    }
    if (wake) wake();
  }
  void finish() {
    StreamWaker wake;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      wake = std::exchange(waker_, nullptr);
    }
    if (wake) wake();
  }
  StreamPoll poll(const StreamWaker& wake) override {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      std::string c = std::move(queue_.front());
      queue_.pop_front();
      return StreamPoll::data(std::move(c));
    }
    if (ended_) return StreamPoll::end();
    waker_ = wake;
    return StreamPoll::pending();
  }
  void closed() override {
    std::lock_guard lock(mu_);
    ++closed_calls_;
    waker_ = nullptr;
    cv_.notify_all();
  }
  bool wait_closed(std::chrono::milliseconds timeout = testing::kServiceWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_calls_ > 0; });
  }
  int closed_calls() {
    std::lock_guard lock(mu_);
    return closed_calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  StreamWaker waker_;
  bool ended_ = false;
  int closed_calls_ = 0;
};

// A responder parked by a handler until the test answers it from its own thread.
struct ParkedReply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Responder> responder;

  void park(Responder r) {
    std::lock_guard lock(mu);
    responder.emplace(std::move(r));
    cv.notify_all();
  }
  bool answer(Response resp, std::chrono::milliseconds timeout = testing::kServiceWait) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return responder.has_value(); })) return false;
    (*responder)(std::move(resp));
    responder.reset();
    return true;
  }
};

constexpr size_t kEchoLimit = 1024;
constexpr size_t kLargeEchoLimit = 1024 * 1024;

class HttpServerTest : public ::testing::Test {
 protected:
  Router test_routes() {
    Router r;
    r.add(Method::Get, "/hello", sync_handler([](Request&) { return Response::text(200, "hello"); }));
    RouteOptions echo;
    echo.exec = Exec::short_pool;
    echo.reads_body = true;
    echo.body_limit = kEchoLimit;
    r.add(Method::Post, "/echo", sync_handler([](Request& req) { return Response::text(200, req.body()); }), echo);
    RouteOptions large_echo = echo;
    large_echo.body_limit = kLargeEchoLimit;
    r.add(Method::Post, "/echo-large", sync_handler([](Request& req) { return Response::text(200, req.body()); }),
          large_echo);
    RouteOptions guarded = echo;
    guarded.layers.push_back(
        [](Request&) -> std::optional<Response> { return Response::json(401, R"({"error_code":"MISSING_TOKEN"})"); });
    r.add(Method::Post, "/guarded", sync_handler([](Request&) { return Response::empty(200); }), guarded);
    RouteOptions later;
    later.exec = Exec::short_pool;
    r.add(Method::Get, "/later", [this](Request&, Responder respond) { parked.park(std::move(respond)); }, later);
    r.add(Method::Get, "/events",
          sync_handler([this](Request&) { return Response::event_stream(source); }));
    r.layer(request_context_middleware([] { return uint64_t{768}; }));
    return r;
  }

  void start(ServerOptions options = {}) {
    options.port = 0;
    options.io_threads = 2;
    auto bound = Server::bind(test_routes(), pools, options);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    server = std::move(*bound);
    server->start();
  }

  uint16_t port() const { return server->port(); }

  std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
  ParkedReply parked;
  Pools pools{PoolSizes{2, 2}};
  std::unique_ptr<Server> server;  // destroyed before the pools
};

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n" + post("/echo", "abc")));
  auto first = c.read_reply();
  auto second = c.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello");
  EXPECT_TRUE(first->header("date").has_value());
  EXPECT_TRUE(first->header("x-request-id").has_value());
  EXPECT_EQ(second->body, "abc");
  ASSERT_TRUE(c.send("GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto third = c.read_reply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 404);
  EXPECT_EQ(third->body, "");
  EXPECT_TRUE(third->header("x-embedding-dim").has_value());
  EXPECT_EQ(server->open_connections(), 1u);
}

// A reply that keeps its connection says how long the connection may then
// sit idle (the head timeout, in whole seconds rounded down), so that a
// pooling client closes it first; a reply that ends its connection, and a
// stream, say nothing of it.
TEST_F(HttpServerTest, RepliesThatKeepTheConnectionAnnounceTheIdleWait) {
  struct Request {
    std::string text;
    bool stream;
    std::optional<std::string> connection;  // the reply's Connection header
    bool kept;
  };
  const std::vector<Request> requests = {
      {"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", false, std::nullopt, true},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive", true},
      {"GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n", false, std::nullopt, true},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, "close", false},
      {"GET /hello HTTP/1.0\r\n\r\n", false, std::nullopt, false},
      {"GET /events HTTP/1.1\r\nHost: t\r\n\r\n", true, "close", false},
  };
  for (const auto& [header_timeout, announced] : {std::pair{std::chrono::milliseconds(30'000), "timeout=30"},
                                                  std::pair{std::chrono::milliseconds(90'999), "timeout=90"}}) {
    SCOPED_TRACE(announced);
    ServerOptions options;
    options.header_timeout = header_timeout;
    start(options);
    for (const Request& r : requests) {
      SCOPED_TRACE(r.text);
      RawClient c(port());
      ASSERT_TRUE(c.send(r.text));
      auto reply = r.stream ? c.read_stream_head() : c.read_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, r.text.find("/nowhere") != std::string::npos ? 404 : 200);
      EXPECT_EQ(reply->header("keep-alive"), r.kept ? std::optional<std::string>(announced) : std::nullopt);
      EXPECT_EQ(reply->header("connection"), r.connection);
      if (!r.kept) continue;
      // The connection serves the next request.
      ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
      auto next = c.read_reply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "hello");
    }
  }
}

TEST_F(HttpServerTest, ALargeBodyAndTheRequestPipelinedBehindItAreReadWhole) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  // Bodies larger than the read room a body gets, and one short of it, each
  // followed on the wire by a small request: no byte of one body is lost,
  // repeated or taken for the next request.
  for (size_t size : {size_t{300 * 1024 + 7}, size_t{64 * 1024 - 1}, size_t{64 * 1024 + 1}}) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    ASSERT_TRUE(c.send(post("/echo-large", body) + post("/echo", "after")));
    auto large = c.read_reply();
    auto small = c.read_reply();
    ASSERT_TRUE(large && small) << size;
    EXPECT_EQ(large->status, 200);
    EXPECT_TRUE(large->body == body) << size << " bytes sent, " << large->body.size() << " echoed";
    EXPECT_EQ(small->body, "after");
  }
}

TEST_F(HttpServerTest, HeadAnswersWithTheGetHeadersAndNoBody) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.read_reply(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length").value_or(""), "5");
  // Had the HEAD reply carried a body, the next reply would not start with a status line.
  auto get = c.read_reply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.read_reply();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.send("12345"));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "12345");
}

TEST_F(HttpServerTest, OversizedBodyIsRefusedWithoutReadingIt) {
  start();
  {
    // Only the head is sent: the reply cannot depend on reading 100 MiB.
    RawClient c(port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 104857600\r\n\r\n"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(reply->header("connection").value_or(""), "close");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    // With Expect the client waits: no "100 Continue", just the refusal.
    RawClient c(port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\nExpect: 100-continue\r\n\r\n"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }
  {
    // A chunked body is counted as it arrives.
    RawClient c(port());
    std::string chunk(800, 'x');
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n320\r\n" + chunk +
                       "\r\n320\r\n" + chunk + "\r\n"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(c.wait_closed());
  }
  {
    // Exactly at the limit is fine.
    RawClient c(port());
    ASSERT_TRUE(c.send(post("/echo", std::string(kEchoLimit, 'y'))));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), kEchoLimit);
  }
}

TEST_F(HttpServerTest, MalformedHeadsAreRefusedAndTheConnectionClosed) {
  start();
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  } cases[] = {
      {"header over 16 KiB", "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
       431},
      // Small fields that together pass the limit, arriving in one read.
      {"head of many short fields over 16 KiB", [] {
         std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\n";
         while (head.size() <= 16 * 1024) head += "X-H: v\r\n";
         return head + "\r\n";
       }(),
       431},
      {"head of 40 KiB in short fields", "GET /hello HTTP/1.1\r\nHost: t\r\n" + [] {
         std::string fields;
         for (int i = 0; i < 5000; ++i) fields += "X-H: v\r\n";
         return fields;
       }() + "\r\n",
       431},
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET /hello HTTP/9\r\n\r\n", 400},
      {"header line without a colon", "GET /hello HTTP/1.1\r\nHost t\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.send(c.bytes));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(client.wait_closed());
  }
}

TEST_F(HttpServerTest, StalledHeadOrBodyIsClosedByTheTimeout) {
  ServerOptions options;
  options.header_timeout = 200ms;
  options.body_timeout = 200ms;
  start(options);
  RawClient slow_head(port());
  ASSERT_TRUE(slow_head.send("GET /hello HTTP/1.1\r\nHost"));
  RawClient slow_body(port());
  ASSERT_TRUE(slow_body.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  RawClient idle(port());
  EXPECT_TRUE(slow_head.wait_closed());
  EXPECT_TRUE(slow_body.wait_closed());
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_EQ(slow_head.pending(), "");
  EXPECT_EQ(slow_body.pending(), "");
  // The server still serves others.
  RawClient fresh(port());
  ASSERT_TRUE(fresh.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto reply = fresh.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// However steadily it trickles, a body must be whole by its deadline: 408,
// then the connection closes. (The stall timeout, longer than every gap
// here, never fires.)
TEST_F(HttpServerTest, ABodyNotWholeByItsDeadlineIsAnswered408AndClosed) {
  ServerOptions options;
  options.body_timeout = 5s;
  options.body_deadline = 400ms;
  start(options);
  RawClient slow(port());
  ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"));
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !answered.load(); ++i) {
      if (!slow.send("x")) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto reply = slow.read_reply();
  answered = true;
  trickle.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
  EXPECT_EQ(reply->body, "Failed to buffer the request body: the body did not arrive in time");
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(slow.wait_closed());

  // A body in time is served as before.
  RawClient fresh(port());
  ASSERT_TRUE(fresh.send(post("/echo", "in time")));
  auto ok = fresh.read_reply();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "in time");
}

// Waits until the server counts `n` open connections.
bool wait_open(const Server& server, size_t n) {
  const auto until = std::chrono::steady_clock::now() + testing::kServiceWait;
  while (server.open_connections() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// `when_full` of the limit tests: "/hello" is served, anything else refused.
std::optional<Response> hello_when_full(const Request& request, size_t limit) {
  if (request.path() == "/hello") return std::nullopt;
  return Response::text(503, "full at " + std::to_string(limit));
}

// A connection beyond the limit gets one reply, then closes: the refusal,
// or for the request `when_full` lets through, the served reply; the served
// connections go on, and one that leaves makes room.
TEST_F(HttpServerTest, ConnectionsBeyondTheLimitGetOneReplyAndTheProbeIsServed) {
  ServerOptions options;
  options.max_connections = 2;
  options.when_full = hello_when_full;
  start(options);
  EXPECT_EQ(server->max_connections(), 2u);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  RawClient a(port()), b(port());
  for (RawClient* c : {&a, &b}) {
    ASSERT_TRUE(c->send(hello));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  RawClient over(port());
  ASSERT_TRUE(over.send(post("/echo", "x")));
  auto refused = over.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "full at 2");
  EXPECT_TRUE(over.wait_closed());

  RawClient probe(port());
  ASSERT_TRUE(probe.send(hello));
  auto served = probe.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->header("connection"), "close");
  EXPECT_TRUE(probe.wait_closed());

  ASSERT_TRUE(a.send(hello));
  auto again = a.read_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  over.close();
  probe.close();
  b.close();
  ASSERT_TRUE(wait_open(*server, 1));
  RawClient next(port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(next.send(post("/echo", "room")));
    auto r = next.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "room");
  }
}

// Silent connections beyond the limit (at least 16 may wait) never keep a new
// one from its turn: the one waiting longest is closed to make room.
TEST_F(HttpServerTest, SilentConnectionsBeyondTheLimitMakeRoomForANewOne) {
  ServerOptions options;
  options.max_connections = 1;
  options.when_full = hello_when_full;
  start(options);
  RawClient served(port());
  ASSERT_TRUE(served.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(served.read_reply());
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<RawClient>(port()));
  ASSERT_TRUE(wait_open(*server, 17));

  RawClient probe(port());
  ASSERT_TRUE(probe.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = probe.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Closed well before its own 2 s wait for a head would end.
  EXPECT_TRUE(silent.front()->wait_closed(1500ms));
}

TEST_F(HttpServerTest, UnreadBodyOfARefusedRequestIsDrainedWhenSmallElseTheConnectionCloses) {
  start();
  {
    RawClient c(port());
    ASSERT_TRUE(c.send(post("/guarded", std::string(500, 'z')) + "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto refused = c.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_NE(refused->body.find("\"request_id\""), std::string::npos);
    auto next = c.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "hello");
  }
  {
    // A body the route does not read at all (GET route) is drained the same way.
    RawClient c(port());
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nabcd"
                       "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto first = c.read_reply();
    auto second = c.read_reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->body, "hello");
  }
  {
    RawClient c(port());
    ASSERT_TRUE(c.send("POST /guarded HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" +
                       std::string(1000, 'z')));
    auto refused = c.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->header("connection").value_or(""), "close");
    EXPECT_TRUE(c.wait_closed());
  }
}

TEST_F(HttpServerTest, AHandlerMayAnswerLaterFromAnotherThread) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::thread answerer([this] { EXPECT_TRUE(parked.answer(Response::json(503, R"({"b":2,"a":1})"))); });
  auto reply = c.read_reply();
  answerer.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, R"({"a":1,"b":2,"request_id":")" + reply->header("x-request-id").value_or("") + "\"}");
}

TEST_F(HttpServerTest, StreamDeliversChunksAndNoticesAClosedClient) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.read_stream_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(head->header("cache-control").value_or(""), "no-cache");
  EXPECT_EQ(head->header("transfer-encoding").value_or(""), "chunked");
  EXPECT_TRUE(head->header("x-request-id").has_value());
  source->push("data: {\"n\":1}\n\n");
  EXPECT_EQ(c.read_chunk().value_or("<none>"), "data: {\"n\":1}\n\n");
  std::thread producer([this] { source->push("data: {\"n\":2}\n\n"); });
  producer.join();
  EXPECT_EQ(c.read_chunk().value_or("<none>"), "data: {\"n\":2}\n\n");
  // Nothing is pending: the client's close alone must reach the source.
  c.close();
  EXPECT_TRUE(source->wait_closed());
  EXPECT_EQ(source->closed_calls(), 1);
}

TEST_F(HttpServerTest, AStreamThatEndsFinishesTheReply) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
  source->push("a");
  source->push("b");
  source->finish();
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ab");
  EXPECT_EQ(source->closed_calls(), 0);
}

TEST_F(HttpServerTest, StopClosesStreamsAndIdleConnectionsAndLetsInFlightRequestsFinish) {
  start();
  RawClient idle(port());
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.read_reply());
  RawClient streaming(port());
  ASSERT_TRUE(streaming.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(streaming.read_stream_head());
  RawClient busy(port());
  ASSERT_TRUE(busy.send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The handler has the request once its responder is parked.
  {
    std::unique_lock lock(parked.mu);
    ASSERT_TRUE(parked.cv.wait_for(lock, testing::kServiceWait, [&] { return parked.responder.has_value(); }));
  }

  server->stop();
  EXPECT_TRUE(source->wait_closed());
  EXPECT_TRUE(streaming.wait_closed());
  EXPECT_TRUE(idle.wait_closed());
  RawClient late(port());
  EXPECT_FALSE(late.connected() && late.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n") && late.read_reply(false, 2s));

  ASSERT_TRUE(parked.answer(Response::text(200, "done")));
  auto reply = busy.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->header("connection").value_or(""), "close");
  server->wait();
  EXPECT_EQ(server->open_connections(), 0u);
}

TEST_F(HttpServerTest, StopGivesUpOnAStuckHandlerAfterTheGracePeriod) {
  ServerOptions options;
  options.shutdown_grace = 100ms;
  start(options);
  RawClient busy(port());
  ASSERT_TRUE(busy.send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n"));
  {
    std::unique_lock lock(parked.mu);
    ASSERT_TRUE(parked.cv.wait_for(lock, testing::kServiceWait, [&] { return parked.responder.has_value(); }));
  }
  server->stop();
  server->wait();
  EXPECT_TRUE(busy.wait_closed());
  // The late answer finds its connection gone and harms nothing.
  EXPECT_TRUE(parked.answer(Response::text(200, "too late")));
}

TEST_F(HttpServerTest, BindingAnAddressInUseFailsWithTheOsError) {
  start();
  ServerOptions options;
  options.port = port();
  auto second = Server::bind(Router(), pools, options);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, EADDRINUSE);
  EXPECT_EQ(second.error().message, "Address already in use");

  options.bind_address = "localhost";
  auto named = Server::bind(Router(), pools, options);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().message, "invalid socket address syntax");
}

// Runs in a forked child: the lowered descriptor limit stays there.
void serve_while_out_of_descriptors() {
  Pools pools(PoolSizes{1, 1});
  Router r;
  r.add(Method::Get, "/hello", sync_handler([](Request&) { return Response::text(200, "hello"); }));
  ServerOptions options;
  options.io_threads = 1;
  auto bound = Server::bind(std::move(r), pools, options);
  if (!bound.ok()) _exit(10);
  auto& server = **bound;
  // A failure below ends the child at once with its own code (_exit: the
  // server's threads are still running).
  server.start();
  auto first = std::make_unique<RawClient>(server.port());
  if (!first->send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n") || !first->read_reply()) _exit(11);

  // Leave a handful of descriptors, then connect until the server cannot
  // accept any more (the kernel still completes the handshakes).
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  int highest = ::dup(0);
  ::close(highest);
  lim.rlim_cur = static_cast<rlim_t>(highest + 12);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(12);
  std::vector<std::unique_ptr<RawClient>> more;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<RawClient>(server.port());
    if (!c->connected()) break;
    more.push_back(std::move(c));
  }
  if (more.size() < 4) _exit(13);
  // The connection the server has keeps being served.
  if (!first->send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n")) _exit(14);
  auto again = first->read_reply();
  if (!again || again->body != "hello") _exit(15);
  // Freed descriptors let the waiting connections in.
  auto last = std::move(more.back());
  more.pop_back();
  more.clear();
  if (!last->send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n")) _exit(16);
  auto late = last->read_reply();
  if (!late || late->body != "hello") _exit(17);
  last.reset();
  first.reset();
  bound->reset();  // stops and waits: nothing runs while the process exits
  pools.stop();
  std::exit(0);
}

TEST(HttpServerLimits, AcceptorBacksOffWhenOutOfDescriptorsAndKeepsServing) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' run-time checks open descriptors of their own (a pipe to
  // probe memory), which this test takes away on purpose.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serve_while_out_of_descriptors(), ::testing::ExitedWithCode(0), "");
}

// Runs in a forked child: the lowered descriptor limit stays there.
void bind_under_a_low_descriptor_limit() {
  rlimit lim{256, 256};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
  Pools pools(PoolSizes{1, 1});
  auto bound = Server::bind(Router(), pools, ServerOptions{});
  if (!bound.ok()) _exit(11);
  if ((*bound)->max_connections() != 128) _exit(12);
  bound->reset();
  pools.stop();
  std::exit(0);
}

TEST(HttpServerLimits, TheConnectionLimitLeavesHalfTheDescriptorsToTheRest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(bind_under_a_low_descriptor_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(HttpPools, LongPoolRunsJobsInArrivalOrderAndTheShortPoolIsNotBlockedByIt) {
  Pools pools(PoolSizes{2, 1});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  ASSERT_TRUE(pools.submit(Exec::long_pool, [gate] { gate.wait(); }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pools.submit(Exec::long_pool, [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  std::promise<void> short_ran;
  ASSERT_TRUE(pools.submit(Exec::short_pool, [&] { short_ran.set_value(); }));
  EXPECT_EQ(short_ran.get_future().wait_for(testing::kServiceWait), std::future_status::ready);
  release.set_value();
  pools.stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(pools.submit(Exec::short_pool, [] {}));
}

// Every idle thread of a pool is woken by its own submit: in each round as
// many jobs as threads meet at a barrier, which they pass only if all of
// them run at once. Submits from several threads and from inside jobs.
TEST(HttpPools, EachSubmitWakesAnIdleThreadAndEveryJobRunsOnce) {
  constexpr size_t kThreads = 4;
  constexpr int kRounds = 200;
  FifoPool pool("test", kThreads);
  for (int round = 0; round < kRounds; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    size_t arrived = 0;
    std::atomic<size_t> met{0};
    auto meet = [&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, testing::kServiceWait, [&] { return arrived == kThreads; })) met.fetch_add(1);
    };
    std::promise<void> all_done;
    std::atomic<size_t> done{0};
    auto job = [&] {
      meet();
      if (done.fetch_add(1) + 1 == kThreads) all_done.set_value();
    };
    // Half from outside (two threads at once), half submitted by a job.
    std::thread a([&] { ASSERT_TRUE(pool.submit(job)); });
    std::thread b([&] { ASSERT_TRUE(pool.submit(job)); });
    ASSERT_TRUE(pool.submit([&] {
      ASSERT_TRUE(pool.submit(job));
      job();
    }));
    a.join();
    b.join();
    ASSERT_EQ(all_done.get_future().wait_for(testing::kServiceWait), std::future_status::ready) << "round " << round;
    ASSERT_EQ(met.load(), kThreads) << "round " << round;
  }
  pool.stop();
  EXPECT_EQ(pool.queued(), 0u);
}

TEST(HttpOpenFiles, SoftLimitIsRaisedToTheHardLimit) {
  auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised.ok()) << raised.error().message;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  EXPECT_EQ(*raised, lim.rlim_cur);
}

}  // namespace
}  // namespace velmorinth_service::http
