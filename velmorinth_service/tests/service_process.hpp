// The built service as a child process on a free port of 127.0.0.1.
// `ServiceChild` runs a given binary on a given folder and environment, its
// output going to files the test reads while it runs. `ServiceProcess` is the
// built `velmorinth` executable as a child process on a free port of
// 127.0.0.1, with its own data folder, for tests over real HTTP. Start-up
// waits for GET "/health"; a lost race for the port (another process bound it
// between our probe and the child's bind) is retried with a new port.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <utility>

#include <boost/json.hpp>

#include "../../brain_core/tests/test_support.hpp"
#include "config/load.hpp"
#include "http_test_client.hpp"

namespace velmorinth_service::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using http::testing::RawClient;
using http::testing::RawReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A port that was free a moment ago (bound to port 0 and released).
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The environment every run gets: a home and data folder inside `dir`, a
// signing secret, no colour.
inline std::vector<std::string> base_env(const fs::path& dir) {
  return {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
          "BRAIN_SECRET_KEY=test-secret-of-at-least-thirty-two-bytes", "NO_COLOR=1", "PATH=/usr/bin:/bin"};
}

// The data folder base_env gives.
inline fs::path data_folder(const fs::path& dir) { return dir / "data" / "velmorinth"; }

class ServiceChild {
 public:
  ServiceChild(std::string binary, const fs::path& dir, std::vector<std::string> env, std::string tag = "run")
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
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0) _exit(126);
      ::execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }
  ~ServiceChild() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
  }
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_.has_value(); }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when the process did not exit normally in time
  // (then it is killed).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int ws = 0;
      pid_t r = ::waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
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

  // Waits until standard output (or error) holds `needle`; false when the
  // process ended first or the time ran out.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(60),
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
  std::unique_ptr<ServiceChild> process;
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
    s.process = std::make_unique<ServiceChild>(binary, dir, full, tag);
    if (!s.process->wait_for_output("Velmorinth service listening on")) continue;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && s.process->running()) {
      auto r = http_call(s.port, "GET", "/v1/service-readiness-probe");
      if (r && r->status == 404) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return {};
}
class ServiceProcess {
 public:
  // `extra_env` adds or overrides variables ("NAME=value").
  explicit ServiceProcess(std::vector<std::string> extra_env = {}) : extra_env_(std::move(extra_env)) {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "work");
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) started_ = start();
  }
  ~ServiceProcess() { stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const { return started_; }
  uint16_t port() const { return port_; }
  // What the child has written to standard output and error so far.
  std::string log_text() const { return read_file(dir_.path() / "service.log"); }

  // Stops the child with SIGTERM and waits for it.
  int stop() {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
  }

  // Starts the child again on the same folders (after `stop`, for example
  // once a test has changed the data folder itself).
  bool restart() {
    stop();
    started_ = false;
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) started_ = start();
    return started_;
  }

  std::optional<RawReply> request(std::string_view method, std::string_view path, std::string_view body = {},
                                  const Headers& headers = {}) const {
    RawClient client(port_);
    if (!client.connected()) return std::nullopt;
    std::string raw = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool has_type = false;
    for (const auto& [k, v] : headers) {
      raw += k + ": " + v + "\r\n";
      if (k == "Content-Type") has_type = true;
    }
    if (!body.empty() || method == "POST") {
      if (!has_type) raw += "Content-Type: application/json\r\n";
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "Connection: close\r\n\r\n";
    raw += body;
    if (!client.send(raw)) return std::nullopt;
    return client.read_reply(method == "HEAD", std::chrono::seconds(60));
  }

  RawReply post(std::string_view path, std::string_view body, const Headers& headers = {}) const {
    auto r = request("POST", path, body, headers);
    return r.value_or(RawReply{});
  }

  // A bearer token for the user with the capabilities, from POST "/auth/token".
  std::string token(std::string_view user, const std::vector<std::string>& caps) const {
    boost::json::object body;
    body["user_id"] = user;
    boost::json::array c;
    for (const auto& cap : caps) c.emplace_back(cap);
    body["capabilities"] = std::move(c);
    RawReply r = post("/auth/token", boost::json::serialize(body));
    if (r.status != 200) return {};
    return std::string(boost::json::parse(r.body).at("token").as_string());
  }

  // The configuration the child loaded (same environment, same folders).
  brain_core::BrainConfig config() const {
    brain_core::LoadInputs in;
    in.env = env_snapshot();
    in.cwd = dir_.path() / "work";
    auto roaming = brain_core::roaming_data_dir_from(in.env);
    in.roaming = [roaming] { return roaming; };
    auto loaded = brain_core::load_config_from(in);
    return loaded.ok() ? loaded.value() : brain_core::BrainConfig{};
  }

 private:
  brain_core::EnvSnapshot env_snapshot() const {
    brain_core::EnvSnapshot env = {
        {"HOME", (dir_.path() / "home").native()},
        {"XDG_DATA_HOME", (dir_.path() / "home" / "data").native()},
        {"BIND_ADDR", "127.0.0.1"},
        {"BRAIN_SECRET_KEY", "0123456789abcdef0123456789abcdef-test-secret"},
        {"VELMORINTH_DISABLE_BACKGROUND_TASKS", "1"},
        {"VELMORINTH_EMBEDDING_DIM", "16"},
        {"SPDLOG_LEVEL", "warn"},
    };
    for (const std::string& e : extra_env_) {
      const size_t eq = e.find('=');
      std::string name = e.substr(0, eq), value = eq == std::string::npos ? "" : e.substr(eq + 1);
      bool replaced = false;
      for (auto& [k, v] : env) {
        if (k == name) v = value, replaced = true;
      }
      if (!replaced) env.emplace_back(name, value);
    }
    return env;
  }

  bool start() {
    port_ = free_port();
    std::vector<std::string> env;
    for (const auto& [k, v] : env_snapshot()) env.push_back(k + "=" + v);
    env.push_back("PORT=" + std::to_string(port_));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = VELMORINTH_BINARY;
    char* argv[] = {binary.data(), nullptr};
    const std::filesystem::path work = dir_.path() / "work";
    const std::filesystem::path log = dir_.path() / "service.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(work.c_str()) != 0) _exit(126);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;  // ended (the port was taken, or start-up failed)
      }
      if (auto r = request("GET", "/health"); r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
  }

  brain_core::TempDir dir_;
  std::vector<std::string> extra_env_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool started_ = false;
  int exit_status_ = -1;
};

}  // namespace velmorinth_service::testing
