// The real executable, started on a temporary data folder and a free port:
// the instance lock, the listen address, the start-up markers, the mode
// checks and the orderly stop.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <boost/json.hpp>
#include <random>
#include <regex>

#include "../../brain_core/tests/folder_look.hpp"
#include "../../brain_core/tests/test_support.hpp"
#include "service_process.hpp"

using brain_core::TempDir;
using namespace velmorinth_service::testing;

namespace {

const std::string kSecretTool = VELMORINTH_SECRET_TOOL;

std::vector<std::string> with(std::vector<std::string> env, std::initializer_list<std::string> more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The "listening on" address of a run, or "" when it never listened.
std::string listening_address(const std::string& out) {
  static const std::regex line("Velmorinth service listening on http://(\\S+)");
  std::smatch m;
  return std::regex_search(out, m, line) ? m[1].str() : std::string();
}

// Starts the service with exactly these PORT and BIND_ADDR values (none:
// unset) and returns its listening address, or the error line when it ended.
std::string address_for(const std::optional<std::string>& port, const std::optional<std::string>& bind_addr) {
  TempDir dir;
  // The markers tell when the stop signal is handled (a signal during
  // start-up ends the process at once).
  std::vector<std::string> env =
      with(base_env(dir.path()), {"VELMORINTH_DISABLE_BACKGROUND_TASKS=1", "VELMORINTH_STARTUP_DEBUG=1"});
  if (port) env.push_back("PORT=" + *port);
  if (bind_addr) env.push_back("BIND_ADDR=" + *bind_addr);
  ServiceProcess p(kService, dir.path(), env);
  if (p.wait_for_output("main:serve:start", kServiceWait, true)) {
    std::string addr = listening_address(p.out());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
    return addr;
  }
  p.wait_exit();
  const std::string err = p.err();
  return err.substr(std::min(err.find("Error: "), err.size()));
}

// A loopback address of its own for each run, so the default port 9999 is free.
std::string private_loopback() {
  std::random_device rd;
  return "127." + std::to_string(1 + rd() % 250) + "." + std::to_string(rd() % 250) + "." +
         std::to_string(2 + rd() % 250);
}

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TEST(ServiceProcess, ASecondInstanceOnTheSameFolderIsRefused) {
  TempDir dir;
  fs::create_directories(data_folder(dir.path()));
  const fs::path lock = data_folder(dir.path()) / "velmorinth.lock";
  { std::ofstream(lock) << "a much longer text left by someone else\n"; }

  RunningService first = start_service(kService, dir.path(), base_env(dir.path()), "first");
  ASSERT_TRUE(first.process) << "the first instance did not start";
  EXPECT_EQ(read_file(lock), std::to_string(first.process->pid()) + "\n");

  ServiceProcess second(kService, dir.path(), with(base_env(dir.path()), {"PORT=" + std::to_string(free_port())}),
                        "second");
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.err(), "Error: Another Velmorinth instance is running (lockfile: " + lock.string() + ")\n");
  EXPECT_EQ(read_file(lock), std::to_string(first.process->pid()) + "\n");

  // VELMORINTH_LOCK_PATH names the lock file: another data folder pointed at
  // the first lock is refused too.
  TempDir other;
  ServiceProcess pointed(kService, other.path(),
                         with(base_env(other.path()),
                              {"PORT=" + std::to_string(free_port()), "VELMORINTH_LOCK_PATH=" + lock.string()}),
                         "pointed");
  EXPECT_EQ(pointed.wait_exit(), 1);
  EXPECT_EQ(pointed.err(), "Error: Another Velmorinth instance is running (lockfile: " + lock.string() + ")\n");
  first.process->signal(SIGTERM);
  EXPECT_EQ(first.process->wait_exit(), 0);
}

// A service whose configured engine does not start falls back to the
// default folders only under their instance lock: refused while another
// instance runs there, whose files it leaves as they were (a save of its
// under way included), and started when its own lock is theirs.
TEST(ServiceProcess, TheFallBackToTheDefaultFoldersTakesTheirLock) {
  TempDir dir;
  const fs::path defaults = data_folder(dir.path());
  const std::vector<std::string> quiet = with(base_env(dir.path()), {"VELMORINTH_DISABLE_BACKGROUND_TASKS=1"});
  // A log under a regular file cannot open.
  { std::ofstream(dir.path() / "not-a-folder") << "a file\n"; }
  const std::string unopenable_log = "VELMORINTH_WAL_PATH=" + (dir.path() / "not-a-folder" / "brain.wal").string();

  RunningService first = start_service(kService, dir.path(), quiet, "first");
  ASSERT_TRUE(first.process) << "the first instance did not start";
  { std::ofstream(defaults / "episodic" / "episodic.hnsw.tmp") << "a save in progress"; }
  const brain_core::FolderLook before = brain_core::look_at_folder(defaults);

  fs::create_directories(dir.path() / "configured");
  ServiceProcess second(kService, dir.path(),
                        with(quiet, {"PORT=" + std::to_string(free_port()), unopenable_log,
                                     "VELMORINTH_DB_PATH=" + (dir.path() / "configured" / "brain_state.db").string()}),
                        "second");
  EXPECT_EQ(second.wait_exit(), 1);
  const std::string refusal = "the default data folder " + defaults.string() +
                              " is not used in place of the configured data folder " +
                              (dir.path() / "configured").string() +
                              ": Another Velmorinth instance is running (lockfile: " +
                              (defaults / "velmorinth.lock").string() + ")";
  EXPECT_NE(second.out().find(refusal), std::string::npos) << second.out();
  EXPECT_NE(second.err().find("fatal MAS initialization failure; primary error: failed to open MAS wal: "),
            std::string::npos)
      << second.err();
  EXPECT_NE(second.err().find("; fallback error: " + refusal), std::string::npos) << second.err();
  EXPECT_EQ(brain_core::changed_files(before, brain_core::look_at_folder(defaults)), std::vector<std::string>{});
  EXPECT_EQ(call(first.port, "GET", "/health").status, 200);
  first.process->signal(SIGTERM);
  EXPECT_EQ(first.process->wait_exit(), 0);

  // The default folders configured, with the log that cannot open: the
  // service's own lock is theirs, and the fall-back starts under it.
  RunningService third = start_service(kService, dir.path(), with(quiet, {unopenable_log}), "third");
  ASSERT_TRUE(third.process) << "the fall-back on its own folders did not start";
  EXPECT_NE(third.process->out().find("MAS initialized with default fallback config after startup failure"),
            std::string::npos);
  third.process->signal(SIGTERM);
  EXPECT_EQ(third.process->wait_exit(), 0);
}

TEST(ServiceProcess, PortTable) {
  const std::string host = private_loopback();
  const uint16_t free = free_port();
  struct Case {
    std::optional<std::string> port;
    std::string listening;
  } cases[] = {
      {"+" + std::to_string(free), host + ":" + std::to_string(free)},
      {"0" + std::to_string(free), host + ":" + std::to_string(free)},
      {"0", host + ":0"},  // the address asked for, not the one assigned
      {std::nullopt, host + ":9999"},
      {"-1", host + ":9999"},
      {"65536", host + ":9999"},
      {"80a", host + ":9999"},
      {"", host + ":9999"},
      {"+", host + ":9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port.value_or("unset"));
    EXPECT_EQ(address_for(c.port, host), c.listening);
  }
}

TEST(ServiceProcess, BindAddressTable) {
  const std::string port = std::to_string(free_port());
  EXPECT_EQ(address_for(port, "127.0.0.1"), "127.0.0.1:" + port);
  if (ipv6_loopback_available()) {
    EXPECT_EQ(address_for(port, "[::1]"), "[::1]:" + port);
  }
  for (const char* bad : {"::1", "localhost", "127.0.0.1:80", "[::1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(address_for(port, std::string(bad)), "Error: invalid socket address syntax\n");
  }
}

TEST(ServiceProcess, AnAddressInUseEndsStartupWithTheSystemsText) {
  TempDir dir;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ServiceProcess p(kService, dir.path(),
                   with(base_env(dir.path()), {"PORT=" + std::to_string(ntohs(addr.sin_port)), "BIND_ADDR=127.0.0.1"}));
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.err(), "Error: Address already in use (os error 98)\n");
  ::close(fd);
  // The lock was released on the way out.
  int lock_fd = ::open((data_folder(dir.path()) / "velmorinth.lock").c_str(), O_WRONLY);
  ASSERT_GE(lock_fd, 0);
  EXPECT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  ::close(lock_fd);
}

TEST(ServiceProcess, StartupMarkersInOrder) {
  for (bool background : {true, false}) {
    SCOPED_TRACE(background ? "background tasks" : "no background tasks");
    TempDir dir;
    std::vector<std::string> env = with(base_env(dir.path()), {"VELMORINTH_STARTUP_DEBUG=TRUE"});
    if (!background) env.push_back("VELMORINTH_DISABLE_BACKGROUND_TASKS=1");
    RunningService s = start_service(kService, dir.path(), env);
    ASSERT_TRUE(s.process);
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait_exit(), 0);

    std::string expected_err;
    for (const char* m : {"main:enter", "main:logging-ready", "main:secret-ready", "main:database-ready",
                          "main:lock-acquired", "main:brain-ready", "main:app-manager-ready", "main:listener-bound",
                          "main:create-router:start", "main:create-router:done", "main:serve:start"}) {
      expected_err += std::string("[velmorinth-startup] ") + m + "\n";
    }
    EXPECT_EQ(s.process->err(), expected_err);

    std::vector<std::string> router_markers;
    static const std::regex event(" INFO velmorinth\\.startup: (\\S+)");
    const std::string out = s.process->out();
    for (std::sregex_iterator it(out.begin(), out.end(), event), end; it != end; ++it) {
      router_markers.push_back((*it)[1].str());
    }
    EXPECT_EQ(router_markers,
              (std::vector<std::string>{"router:init-database:start", "router:init-database:done",
                                        "router:mind-service-ready", "router:mas:new:start", "router:mas:new:done",
                                        "router:background-workers-ready", "router:secret-ready",
                                        "router:token-manager-ready", "router:channels-ready", "router:state-ready",
                                        "router:compaction-task-spawned", "router:create-router-with-state:done"}));
  }
}

TEST(ServiceProcess, ModeChecks) {
  TempDir dir;
  ServiceProcess refused(kService, dir.path(),
                         with(base_env(dir.path()), {"VELMORINTH_FAST_DEV=1", "VELMORINTH_ENV=Production"}), "refused");
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_EQ(refused.err(), "Error: fast_mode is enabled in production. Set VELMORINTH_FAST_DEV=0\n");

  const std::string warning = "VELMORINTH_ENV=production but encrypt_at_rest is disabled";
  struct Case {
    std::vector<std::string> env;
    bool warns;
  } cases[] = {
      {{"VELMORINTH_ENV=PRODUCTION"}, true},
      {{"VELMORINTH_FAST_DEV=1"}, false},
      {{"VELMORINTH_ENV=staging"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.front());
    TempDir run_dir;
    std::vector<std::string> env = base_env(run_dir.path());
    env.insert(env.end(), c.env.begin(), c.env.end());
    RunningService s = start_service(kService, run_dir.path(), env);
    ASSERT_TRUE(s.process);
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait_exit(), 0);
    EXPECT_EQ(s.process->out().find(warning) != std::string::npos, c.warns);
  }
}

TEST(ServiceProcess, SigtermStopsInOrderAndKeepsEveryAcknowledgedStore) {
  TempDir dir;
  RunningService s = start_service(kTestService, dir.path(), base_env(dir.path()), "first");
  ASSERT_TRUE(s.process);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto r = http_call(s.port, "POST", "/v1/test/store", "memory number " + std::to_string(i) + " about the sea");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
    ids.push_back(r->body);
  }
  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->wait_exit(), 0);
  EXPECT_NE(s.process->out().find("Velmorinth service stopped"), std::string::npos);
  // The state database's rows of the stores are in its file: its
  // write-ahead log is left empty, for no later commit to copy.
  const fs::path state_log = data_folder(dir.path()) / "brain_state.db-wal";
  EXPECT_TRUE(!fs::exists(state_log) || fs::file_size(state_log) == 0) << fs::file_size(state_log);
  EXPECT_EQ(s.process->out().find("state database checkpoint at shut-down failed"), std::string::npos);
  // The lock is free again and the file keeps the last pid.
  const fs::path lock = data_folder(dir.path()) / "velmorinth.lock";
  EXPECT_EQ(read_file(lock), std::to_string(s.process->pid()) + "\n");
  int lock_fd = ::open(lock.c_str(), O_WRONLY);
  ASSERT_GE(lock_fd, 0);
  EXPECT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  ::close(lock_fd);

  RunningService again = start_service(kTestService, dir.path(), base_env(dir.path()), "second");
  ASSERT_TRUE(again.process);
  for (const std::string& id : ids) {
    auto r = http_call(again.port, "GET", "/v1/test/memory/" + id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << id;
  }
  again.process->signal(SIGINT);
  EXPECT_EQ(again.process->wait_exit(), 0);
}

// Without the log's replay a start reads the episodic store's own files:
// the orderly stop saves its entry list (past the store's own save at its
// 32nd entry) and its vector index, so the next start finds every memory the
// tier held, each with its vector, and has nothing to mend.
TEST(ServiceProcess, WithoutTheLogsReplayTheOrderlyStopSavesTheEpisodicFiles) {
  TempDir dir;
  const std::vector<std::string> env = with(base_env(dir.path()), {"VELMORINTH_RECOVER_FROM_WAL=false"});
  RunningService s = start_service(kTestService, dir.path(), env, "first");
  ASSERT_TRUE(s.process);
  constexpr size_t kStores = 40;
  std::mt19937 rng(3);
  for (size_t i = 0; i < kStores; ++i) {
    // Words of its own, so that no memory is a near duplicate of another.
    std::string text = "entry " + std::to_string(i);
    for (int word = 0; word < 8; ++word) {
      text += ' ';
      for (int letter = 0; letter < 6; ++letter) text += static_cast<char>('a' + rng() % 26);
    }
    auto r = http_call(s.port, "POST", "/v1/test/store", text);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
  }
  s.process->signal(SIGTERM);
  ASSERT_EQ(s.process->wait_exit(), 0);
  const fs::path episodic = data_folder(dir.path()) / "episodic";
  EXPECT_EQ(fs::file_size(episodic / "episodic.idx"), 8 + 36 * kStores);
  EXPECT_TRUE(fs::exists(episodic / "episodic.hnsw"));

  RunningService again = start_service(kTestService, dir.path(), env, "second");
  ASSERT_TRUE(again.process);
  again.process->signal(SIGTERM);
  EXPECT_EQ(again.process->wait_exit(), 0);
  EXPECT_EQ(again.process->out().find("episodic vector index lacks"), std::string::npos) << again.process->out();
}

// A search of more than a hundred results waits on the long-job pool; an
// orderly stop whose grace period ends closes its connection and frees the
// request while it waits. Released after that, the search runs on what it
// copied: the stop ends cleanly (the sanitizer build sees any read of the
// freed request). The token's bearer is too long for the verified-token
// cache (over 4 KiB), so the token lives in the request alone.
TEST(ServiceProcess, ASearchQueuedPastTheStopsGracePeriodOutlivesItsRequest) {
  TempDir dir;
  RunningService s =
      start_service(kTestService, dir.path(), with(base_env(dir.path()), {"VELMORINTH_DISABLE_BACKGROUND_TASKS=1"}));
  ASSERT_TRUE(s.process);
  auto issued = http_call(s.port, "POST", "/auth/token",
                          R"({"user_id":")" + std::string(4000, 'u') + R"(","capabilities":["read"]})",
                          {{"Content-Type", "application/json"}});
  ASSERT_TRUE(issued && issued->status == 200);
  const std::string token(boost::json::parse(issued->body).at("token").as_string());
  ASSERT_GT(token.size(), 4096u);
  auto held = http_call(s.port, "POST", "/test/hold-long-pool");
  ASSERT_TRUE(held && held->status == 204);

  velmorinth_service::http::testing::RawClient search(s.port);
  ASSERT_TRUE(search.send("GET /v1/memory/search?query=sea&k=500 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          token + "\r\n\r\n"));
  const auto limit = std::chrono::steady_clock::now() + kServiceWait;
  for (;;) {
    auto queued = http_call(s.port, "GET", "/test/long-pool-queued");
    ASSERT_TRUE(queued.has_value());
    if (queued->body == "1") break;
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the search never reached the long-job pool";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  s.process->signal(SIGTERM);
  EXPECT_FALSE(search.read_reply().has_value()) << "closed without a reply";
  EXPECT_EQ(s.process->wait_exit(), 0) << s.process->err();
  EXPECT_EQ(s.process->ended_by_signal(), 0);
  EXPECT_NE(s.process->out().find("closing 1 connection(s) still busy after the shut-down grace period"),
            std::string::npos)
      << s.process->out();
  EXPECT_NE(s.process->out().find("Velmorinth service stopped"), std::string::npos);
}

TEST(ServiceProcess, UnknownPathsAnswer404WithTheRequestContext) {
  TempDir dir;
  RunningService s = start_service(kService, dir.path(), base_env(dir.path()));
  ASSERT_TRUE(s.process);
  for (const char* path : {"/v1/nowhere", "/nowhere", "/v1/memory/"}) {
    auto r = http_call(s.port, "GET", path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("x-request-id").value_or("").size(), 36u);
    EXPECT_EQ(r->header("x-embedding-dim"), "768");
  }
  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->wait_exit(), 0);
}

// The service's replies on a kept connection announce its 30 s idle wait.
TEST(ServiceProcess, RepliesOnAKeptConnectionAnnounceTheIdleWait) {
  TempDir dir;
  RunningService s = start_service(kService, dir.path(), base_env(dir.path()));
  ASSERT_TRUE(s.process);
  velmorinth_service::http::testing::RawClient c(s.port);
  for (const char* path : {"/health", "/v1/nowhere"}) {
    ASSERT_TRUE(c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->header("keep-alive"), "timeout=30") << path;
  }
  auto closing = http_call(s.port, "GET", "/health");
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->header("keep-alive"), std::nullopt);
  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->wait_exit(), 0);
}

TEST(ServiceProcess, AFreshMachineGetsItsSecretOnceAndServes) {
  TempDir dir;
  std::vector<std::string> env;
  for (const std::string& e : base_env(dir.path())) {
    if (!e.starts_with("BRAIN_SECRET_KEY=")) env.push_back(e);
  }
  const fs::path secret = data_folder(dir.path()) / "secret.key";
  ServiceProcess make(kSecretTool, dir.path(), env, "secret");
  ASSERT_EQ(make.wait_exit(), 0) << make.err();
  const std::string first = read_file(secret);
  EXPECT_EQ(first.size(), 48u);
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The folders it made are private too, so the first start finds nothing
  // that other users can read.
  EXPECT_EQ(fs::status(data_folder(dir.path())).permissions() & fs::perms::all, fs::perms::owner_all);
  ServiceProcess again(kSecretTool, dir.path(), env, "secret-again");
  ASSERT_EQ(again.wait_exit(), 0);
  EXPECT_EQ(read_file(secret), first);
  // BRAIN_SECRET_KEY takes precedence: no file is made for it.
  TempDir other;
  ServiceProcess with_key(kSecretTool, other.path(), base_env(other.path()), "secret-env");
  ASSERT_EQ(with_key.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(data_folder(other.path()) / "secret.key"));

  RunningService s = start_service(kService, dir.path(), env);
  ASSERT_TRUE(s.process) << "the service did not start with the created secret";
  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->wait_exit(), 0);
  EXPECT_EQ(s.process->out().find("data files readable by other users"), std::string::npos) << s.process->out();
}

TEST(ServiceProcess, TheHeartbeatLogsOnceASecondWhenAskedFor) {
  TempDir dir;
  RunningService s = start_service(kService, dir.path(), with(base_env(dir.path()), {"VELMORINTH_HEARTBEAT=1"}));
  ASSERT_TRUE(s.process);
  const std::string line = "INFO velmorinth_service: velmorinth heartbeat: runtime alive";
  EXPECT_TRUE(s.process->wait_for_output(line));
  // A second tick follows.
  const auto deadline = std::chrono::steady_clock::now() + kServiceWait;
  auto ticks = [&] {
    const std::string out = s.process->out();
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  while (ticks() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(ticks(), 2u);
  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->wait_exit(), 0);

  TempDir quiet;
  RunningService q = start_service(kService, quiet.path(), base_env(quiet.path()));
  ASSERT_TRUE(q.process);
  q.process->signal(SIGTERM);
  EXPECT_EQ(q.process->wait_exit(), 0);
  EXPECT_EQ(q.process->out().find("heartbeat"), std::string::npos);
}

TEST(ServiceProcess, LogFormatTable) {
  struct Case {
    const char* value;
    bool json;
  } cases[] = {{"JSON", true}, {"json", true}, {"jsonl", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    RunningService s =
        start_service(kService, dir.path(), with(base_env(dir.path()), {std::string("VELMORINTH_LOG_FORMAT=") + c.value}));
    ASSERT_TRUE(s.process);
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait_exit(), 0);
    const std::string out = s.process->out();
    const bool json_line =
        out.find(R"("level":"INFO","fields":{"message":"Velmorinth service listening on http://127.0.0.1:)") !=
        std::string::npos;
    EXPECT_EQ(json_line, c.json);
    EXPECT_EQ(out.find(" INFO velmorinth_service: Velmorinth service listening on") != std::string::npos, !c.json);
  }
}
