// Crash tests: run one test of this binary in a child process, collect what it
// acknowledges through a pipe, and kill it with SIGKILL at a chosen point.
//
// The child is a test whose name starts with DISABLED_ (so normal runs skip
// it); it finds its working folder in VELMORINTH_TEST_CHILD_DIR and reports
// each durable step with `child_ack`. The parent waits for a number of
// acknowledgements, kills the child, and reads every acknowledgement the child
// wrote before it died.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace brain_core {

inline constexpr const char* kChildDirVar = "VELMORINTH_TEST_CHILD_DIR";
inline constexpr const char* kChildAckFdVar = "VELMORINTH_TEST_ACK_FD";

// In the child: the working folder, or empty when not run as a child.
inline std::string child_dir() {
  const char* d = std::getenv(kChildDirVar);
  return d ? std::string(d) : std::string();
}

// In the child: acknowledges one step (a line of text) to the parent.
inline void child_ack(const std::string& line) {
  const char* fd_text = std::getenv(kChildAckFdVar);
  if (fd_text == nullptr) return;
  std::string msg = line + "\n";
  int fd = std::atoi(fd_text);
  size_t done = 0;
  while (done < msg.size()) {
    ssize_t r = ::write(fd, msg.data() + done, msg.size() - done);
    if (r <= 0) std::_Exit(3);
    done += static_cast<size_t>(r);
  }
}

class ChildProcess {
 public:
  // Starts this test binary running only `test_name` (e.g. "KvIndexCrash.DISABLED_Writer").
  ChildProcess(const std::string& test_name, const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_fd_ = fds[0];
    ::fcntl(read_fd_, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildDirVar) + "=" + dir);
    env_text.push_back(std::string(kChildAckFdVar) + "=" + std::to_string(fds[1]));
    std::vector<std::string> args_text = {"/proc/self/exe", "--gtest_filter=" + test_name,
                                          "--gtest_also_run_disabled_tests"};
    std::vector<char*> env, args;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    for (auto& s : args_text) args.push_back(s.data());
    args.push_back(nullptr);
    // The child's own test output would interleave with the parent's.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int spawned = ::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, args.data(), env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) std::abort();
    ::close(fds[1]);
  }
  ~ChildProcess() {
    kill_and_wait();
    ::close(read_fd_);
  }

  // Waits until `count` acknowledgements have arrived (or the child ends, or
  // `timeout` passes); returns whether they arrived.
  bool wait_for_acks(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (acks_.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p{read_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) continue;
      if (!read_some()) return acks_.size() >= count;
    }
    return true;
  }

  // SIGKILL, reap, and read every acknowledgement still in the pipe.
  void kill_and_wait() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      while (read_some()) {
      }
    }
  }

  const std::vector<std::string>& acks() const { return acks_; }

 private:
  // Reads what is available; false at end of the pipe.
  bool read_some() {
    char buf[4096];
    ssize_t r = ::read(read_fd_, buf, sizeof buf);
    if (r <= 0) return false;
    partial_.append(buf, static_cast<size_t>(r));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      acks_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string partial_;
  std::vector<std::string> acks_;
};

}  // namespace brain_core
