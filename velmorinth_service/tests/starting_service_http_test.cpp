// The executable while its state still loads: it answers at once instead of
// leaving requests on connections nobody reads. The test service holds its
// start until the test opens a gate file.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <fstream>

#include "../../brain_core/tests/test_support.hpp"
#include "service_process.hpp"

using brain_core::TempDir;
using namespace velmorinth_service::testing;
namespace json = boost::json;

namespace {

// Runs the service as a child process whose start is blocked on a gate file, and checks its HTTP
// replies before and after the gate opens. HeldStart picks a port, builds the environment and
// spawns the child. A test must see held() succeed before it sends anything else, since only then
// is the port known to answer. The first test goes on from the held phase through open_gate() to
// normal serving; the second signals the child while it is still held.
struct HeldStart {
  // Declaration order matters: gate is built from dir, and at destruction process goes first,
  // while the folder it runs in still exists.
  TempDir dir;
  fs::path gate = dir.path() / "start-gate";
  uint16_t port = free_port();
  std::unique_ptr<ServiceProcess> process;

  HeldStart() {
    std::vector<std::string> env = base_env(dir.path());
    // VELMORINTH_STARTUP_DEBUG turns on the start-up markers that held() waits for; without it
    // that wait would run to its limit.
    for (std::string more : {std::string("VELMORINTH_DISABLE_BACKGROUND_TASKS=1"),
                             std::string("VELMORINTH_STARTUP_DEBUG=1"), std::string("BIND_ADDR=127.0.0.1"),
                             "PORT=" + std::to_string(port), "VELMORINTH_TEST_START_GATE=" + gate.string()}) {
      env.push_back(std::move(more));
    }
    process = std::make_unique<ServiceProcess>(kTestService, dir.path(), env);
  }

  // True once the held start answers /health.
  bool held() {
    // The marker comes first, then polling until /health gives 200. The loop also ends when the
    // child exits, so a crash fails quickly instead of using up the whole wait.
    if (!process->wait_for_output("main:listener-bound", kServiceWait, true)) return false;
    const auto deadline = std::chrono::steady_clock::now() + kServiceWait;
    while (std::chrono::steady_clock::now() < deadline && process->running()) {
      auto r = http_call(port, "GET", "/health");
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The temporary stream is closed at the end of the statement, so the file is complete when this
  // returns.
  void open_gate() { std::ofstream(gate) << "go\n"; }
};

// The reply must hold a value, so callers assert that first; a body that is not JSON throws and
// fails the test.
json::object body_of(const std::optional<velmorinth_service::http::testing::RawReply>& r) { return json::parse(r->body).as_object(); }

}  // namespace

TEST(StartingService, AnswersHealthAndSaysItIsStartingUntilItsStateIsBuilt) {
  HeldStart s;
  ASSERT_TRUE(s.held()) << s.process->err();

  auto health = http_call(s.port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  json::object h = body_of(health);
  EXPECT_EQ(h.at("status"), "ok");
  EXPECT_EQ(h.at("current_memory_count"), 0);
  EXPECT_EQ(h.at("total_stores_ever"), 0);

  auto ready = http_call(s.port, "GET", "/v1/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  json::object r = body_of(ready);
  EXPECT_EQ(r.at("status"), "not_ready");
  EXPECT_EQ(r.at("failing"), json::array({"starting"}));

  // A real route, a wrong method on /health and an unknown path get the same 503 here, not a 405
  // or 404: while the state loads, the answer does not depend on the route table.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/v1/memory/00000000-0000-0000-0000-000000000001", ""},
      {"POST", "/v1/memory", R"({"content":"waiting","modality":"text"})"},
      {"POST", "/auth/token", R"({"user_id":"alice","capabilities":["read"]})"},
      {"GET", "/metrics", ""},
      {"DELETE", "/health", ""},
      {"GET", "/no/such/route", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto reply = http_call(s.port, c.method, c.target, c.body, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->header("retry-after"), "5");
    json::object e = body_of(reply);
    EXPECT_EQ(e.at("error_code"), "STARTING");
    EXPECT_EQ(e.at("message"), "service is starting");
  }

  s.open_gate();
  // Requests sent before these lines appear could still meet the starting reply.
  ASSERT_TRUE(s.process->wait_for_output("main:serve:start", kServiceWait, true));
  ASSERT_TRUE(s.process->wait_for_output("Velmorinth service ready"));
  auto after = http_call(s.port, "GET", "/no/such/route");
  ASSERT_TRUE(after);
  // This path gave 503 while the start was held; 404 shows that the real router has taken over.
  EXPECT_EQ(after->status, 404);
  auto token = http_call(s.port, "POST", "/auth/token", R"({"user_id":"alice","capabilities":["read"]})",
                         {{"Content-Type", "application/json"}});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);

  // Once serving, SIGTERM leads to an orderly exit with code 0, unlike in the next test.
  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->wait_exit(), 0);
}

TEST(StartingService, AStopSignalDuringTheStartEndsTheProcessAtOnce) {
  HeldStart s;
  ASSERT_TRUE(s.held()) << s.process->err();
  s.process->signal(SIGTERM);
  // Ended by the signal itself (not an orderly exit): the log is the truth
  // and the next start reads it again.
  s.process->wait_exit();
  // Which signal ended the child is known only after wait_exit has seen it end.
  EXPECT_EQ(s.process->ended_by_signal(), SIGTERM);
}
