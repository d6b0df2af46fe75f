// Runs the built service as a child process on a temporary data folder and a
// free port of 127.0.0.1, with a controlled environment; its output goes to
// files the test reads while it runs.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.hpp"

namespace velmorinth_service::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port that was free a moment ago (bound to port 0 and released).
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The environment every run gets: a home and data folder inside `dir`, a
// signing secret, no colour, and access tokens that live 30 days, so a test
// may hold one across a phase as long as the machine needs (thousands of
// requests, a restart).
inline std::vector<std::string> base_env(const fs::path& dir) {
  return {"HOME=" + (dir / "home").string(),
          "XDG_DATA_HOME=" + (dir / "data").string(),
          "BRAIN_SECRET_KEY=test-secret-of-at-least-thirty-two-bytes",
          "NO_COLOR=1",
          "PATH=/usr/bin:/bin",
          "VELMORINTH_SECURITY__ACCESS_TOKEN_TTL_SECS=2592000"};
}

// The data folder base_env gives.
inline fs::path data_folder(const fs::path& dir) { return dir / "data" / "velmorinth"; }

class ServiceProcess {
 public:
  // `stdout_fd`, when given, becomes the child's standard output instead of
  // the file `out()` reads.
  ServiceProcess(std::string binary, const fs::path& dir, std::vector<std::string> env, std::string tag = "run",
                 int stdout_fd = -1)
      : out_path_(dir / (tag + ".out")), err_path_(dir / (tag + ".err")) {
    fs::create_directories(dir / "home");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::dup2(stdout_fd >= 0 ? stdout_fd : out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::chdir(dir.c_str()) != 0) {
        _exit(126);
      }
      ::execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }
  ~ServiceProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_.has_value(); }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when the process did not exit normally in time
  // (then it is killed).
  int wait_exit(std::chrono::milliseconds limit = kServiceWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int ws = 0;
      pid_t r = ::waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        if (WIFSIGNALED(ws)) ended_by_signal_ = WTERMSIG(ws);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &ws, 0);
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *status_;
  }

  // The signal that ended the process by itself (not the kill of a timed-out
  // wait_exit); 0 when none did.
  int ended_by_signal() const { return ended_by_signal_; }

  // Waits until standard output (or error) holds `needle`; false when the
  // process ended first or the time ran out.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit = kServiceWait,
                       bool on_stderr = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto holds = [&] { return (on_stderr ? err() : out()).find(needle) != std::string::npos; };
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds()) return true;
      int ws = 0;
      if (!status_ && ::waitpid(pid_, &ws, WNOHANG) == pid_) status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      if (status_) return holds();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  fs::path out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int ended_by_signal_ = 0;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection, with these extra headers; none when
// nothing answered.
inline std::optional<http::testing::RawReply> http_call(uint16_t port, const std::string& method,
                                                        const std::string& target, const std::string& body = {},
                                                        const HeaderPairs& headers = {}) {
  http::testing::RawClient c(port);
  if (!c.connected()) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!c.send(req)) return std::nullopt;
  return c.read_reply(method == "HEAD");
}

// A service started on a free port and answering: it has logged its
// listening line and answers an unknown path with 404. A bind or lock
// failure is retried once on another port.
struct RunningService {
  std::unique_ptr<ServiceProcess> process;
  uint16_t port = 0;
};

inline RunningService start_service(const std::string& binary, const fs::path& dir, std::vector<std::string> env,
                                    const std::string& tag = "run") {
  for (int attempt = 0; attempt < 2; ++attempt) {
    RunningService s;
    s.port = free_port();
    std::vector<std::string> full = env;
    full.push_back("PORT=" + std::to_string(s.port));
    full.push_back("BIND_ADDR=127.0.0.1");
    s.process = std::make_unique<ServiceProcess>(binary, dir, full, tag);
    if (!s.process->wait_for_output("Velmorinth service listening on")) continue;
    const auto deadline = std::chrono::steady_clock::now() + kServiceWait;
    while (std::chrono::steady_clock::now() < deadline && s.process->running()) {
      auto r = http_call(s.port, "GET", "/v1/service-readiness-probe");
      if (r && r->status == 404) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return {};
}

// The executables under test: the service, and the test build (the real
// service plus POST /test/store, which stores memories through the ingest
// queue and the engine).
inline const std::string kService = VELMORINTH_BINARY;
inline const std::string kTestService = VELMORINTH_TEST_SERVICE_BINARY;

// One request that must be answered: the test fails when nothing answers.
inline http::testing::RawReply call(uint16_t port, const std::string& method, const std::string& target,
                                    const HeaderPairs& headers = {}, const std::string& body = {}) {
  auto r = http_call(port, method, target, body, headers);
  EXPECT_TRUE(r.has_value()) << method << " " << target;
  return r.value_or(http::testing::RawReply{});
}

}  // namespace velmorinth_service::testing
