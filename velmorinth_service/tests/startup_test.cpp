// Start-up of the built `velmorinth` binary, run as a child with a controlled
// environment and working folder, and the logging set-up it uses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../brain_core/tests/test_support.hpp"
#include "process/logging.hpp"
#include "process/startup.hpp"

using brain_core::TempDir;
namespace fs = std::filesystem;

namespace {

// Starts the built binary with settings that make its start fail, then compares the exit status
// and the exact text on standard error; the error report and logging tests call their functions
// directly. run_service forks, waits for the child and reads its output files back into a
// RunResult. The status stays -1 if the child could not be started or was ended by a signal, so a
// crash is not mistaken for exit code 1. The wait has no limit: a configuration that let the
// service run would block the test.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the binary in `cwd` with exactly `env` (plus HOME and XDG_DATA_HOME
// inside `home`), its output captured in files.
RunResult run_service(const TempDir& dir, const fs::path& cwd, std::vector<std::string> env) {
  // Keeps the home and data folders of whoever runs the tests out of the result.
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  env.push_back("HOME=" + home.native());
  env.push_back("XDG_DATA_HOME=" + (home / "data").native());
  const fs::path out_path = dir.path() / "stdout.txt";
  const fs::path err_path = dir.path() / "stderr.txt";

  // The pointers lead into the strings of env, so env must not change from here on. execve needs
  // the closing null.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = VELMORINTH_BINARY;
  char* argv[] = {binary.data(), nullptr};

  pid_t pid = fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves the child without running the exit handlers or flushing the buffers copied from
    // the test process. 126 means the set-up failed, 127 that execve did.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  RunResult r;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  // Read only after the wait, when the child has finished writing.
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace

TEST(Startup, AnInvalidVariableEndsStartupWithTheLoadFailure) {
  TempDir dir;
  // The value is typed before it is matched to the key: 1 is read as an unsigned integer, and that
  // is not accepted for a boolean.
  RunResult r = run_service(dir, dir.path(), {"VELMORINTH_EDGE_MODE=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: config error: invalid type: found unsigned int `1`, expected a boolean for key \"EDGE_MODE\" in "
            "`VELMORINTH_` environment variable(s)\n");
}

TEST(Startup, ValidationQueueLimitAndConnectionLimitAreRefused) {
  TempDir dir;
  RunResult r = run_service(dir, dir.path(), {"VELMORINTH_POOL_SIZE=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: config error: pool_size must be > 0\n");

  r = run_service(dir, dir.path(), {"VELMORINTH_QUEUE_LIMIT=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: config error: queue_limit must be > 0\n");

  // Zero, text that is no number, and 2^64, one more than an unsigned 64-bit integer can hold, get
  // the same message; the last must not wrap to 0 or be cut to the maximum.
  for (const char* limit : {"VELMORINTH_MAX_CONNECTIONS=0", "VELMORINTH_MAX_CONNECTIONS=many",
                            "VELMORINTH_MAX_CONNECTIONS=18446744073709551616"}) {
    r = run_service(dir, dir.path(), {limit});
    EXPECT_EQ(r.status, 1) << limit;
    EXPECT_EQ(r.err, "Error: VELMORINTH_MAX_CONNECTIONS must be a whole number of at least 1\n") << limit;
  }
  // A unit is not understood: "1 MiB" is refused rather than read as 1.
  for (const char* bound : {"VELMORINTH_AGENT_REGISTRY_BYTES=0", "VELMORINTH_AGENT_REGISTRY_BYTES=1 MiB"}) {
    r = run_service(dir, dir.path(), {bound});
    EXPECT_EQ(r.status, 1) << bound;
    EXPECT_EQ(r.err, "Error: VELMORINTH_AGENT_REGISTRY_BYTES must be a whole number of at least 1\n") << bound;
  }
}

TEST(Startup, ABrokenFileInTheWorkingFolderIsNamed) {
  TempDir dir;
  // The temporary stream closes the file before the child starts. For a file the reported key has
  // the prefix "default.", which a key from the environment lacks.
  std::ofstream(dir.path() / "brain.toml") << "embedding_dim = \"big\"\n";
  RunResult r = run_service(dir, dir.path(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: config error: invalid type: found string \"big\", expected usize for key "
            "\"default.embedding_dim\" in brain.toml TOML file\n");
}

TEST(Startup, MarkersWhenStartupDebugIsOn) {
  TempDir dir;
  // The zero pool size stops the start just after logging is ready, so standard error holds
  // exactly two markers and the error, in that order.
  RunResult r = run_service(dir, dir.path(), {"VELMORINTH_STARTUP_DEBUG=TRUE", "VELMORINTH_POOL_SIZE=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "[velmorinth-startup] main:enter\n[velmorinth-startup] main:logging-ready\n"
            "Error: config error: pool_size must be > 0\n");
}

TEST(Startup, ErrorReportListsTheCause) {
  // The cause's text appears twice in the report, once inside the outer message and once under
  // "Caused by".
  auto err = brain_core::BrainError::wal_error(brain_core::IoError{5, "Input/output error"});
  EXPECT_EQ(velmorinth_service::startup_error_report(err),
            "Error: write-ahead log error: Input/output error\n\nCaused by:\n    Input/output error\n");
}

TEST(Logging, FilterDirectives) {
  using spdlog::level::level_enum;
  // A bare level sets the default, and name=level sets one target; spaces around names and levels
  // are ignored.
  auto f = velmorinth_service::parse_log_filter("warn,velmorinth_service=debug, velmorinth.startup = off");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->level_for("brain_core::wal"), spdlog::level::warn);
  EXPECT_EQ(f->level_for("velmorinth_service"), spdlog::level::debug);
  EXPECT_EQ(f->level_for("velmorinth_service::app_manager"), spdlog::level::debug);
  // A directive covers its target and the names below it after "::", not every name with the same
  // beginning, so this one falls back to warn.
  EXPECT_EQ(f->level_for("velmorinth_service_other"), spdlog::level::warn);
  EXPECT_EQ(f->level_for("velmorinth.startup"), spdlog::level::off);
  // One bad part refuses the whole filter, and so does text without a single directive, such as "
  // , ".
  for (const char* bad : {"", "loud", "x=loud", "=info", " , "}) {
    EXPECT_FALSE(velmorinth_service::parse_log_filter(bad).has_value()) << bad;
  }
  EXPECT_EQ(velmorinth_service::parse_log_filter("DEBUG")->default_level, spdlog::level::debug);
}

TEST(Logging, JsonLine) {
  // The quotes and the newline in the message come out escaped, so one event stays on one line.
  EXPECT_EQ(velmorinth_service::format_json_event("2025-01-01T00:00:00.000000Z", spdlog::level::info,
                                                  "velmorinth_service", "say \"hi\"\n"),
            "{\"timestamp\":\"2025-01-01T00:00:00.000000Z\",\"level\":\"INFO\",\"fields\":{\"message\":"
            "\"say \\\"hi\\\"\\n\"},\"target\":\"velmorinth_service\"}");
}
