// What the process does for its own safety, against the executable: it
// outlives the reader of its standard output, and the files it makes are
// readable by its own user alone (existing ones are named, not changed).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store_service.hpp"

namespace {

namespace fs = std::filesystem;
using brain_core::TempDir;
using velmorinth_service::testing::base_env;
using velmorinth_service::testing::data_folder;
using velmorinth_service::testing::free_port;
using velmorinth_service::testing::http_call;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::ServiceProcess;
using velmorinth_service::testing::start_service;
using velmorinth_service::testing::StoreService;

// The test's own umask for the scope, so the service starts from the usual
// permissive 022 whatever the runner's is.
class UmaskScope {
 public:
  // umask() installs the new mask and returns the old one, so this one initializer both changes
  // the setting and keeps what the destructor puts back. The mask is process-wide and inherited by
  // child processes, so the scope has to open before the service starts.
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// lstat reports on the path itself and does not follow a symlink. 07777 drops the file-type bits
// but keeps setuid, setgid and sticky, so a stray special bit fails an exact comparison. If lstat
// fails, the expectation is recorded and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

constexpr std::string_view kReadableWarning = "data files readable by other users";

// ---------------------------------------------------------------------------
// Standard output

// As `velmorinth | head -c 100`: the reader takes the first lines and goes
// away; every later log line fails to write and is dropped.
TEST(ProcessSafety, AClosedStandardOutputDropsLogLinesInsteadOfEndingTheService) {
  TempDir dir;
  int out[2];
  // Close-on-exec keeps a stray copy of the read end out of an executed child. A pipe with any
  // reader left would go on accepting writes, and the case under test would never arise.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const uint16_t port = free_port();
  std::vector<std::string> env = base_env(dir.path());
  env.push_back("PORT=" + std::to_string(port));
  env.push_back("BIND_ADDR=127.0.0.1");
  env.push_back("VELMORINTH_DISABLE_BACKGROUND_TASKS=1");
  env.push_back("VELMORINTH_EMBEDDING_DIM=16");
  ServiceProcess service(VELMORINTH_BINARY, dir.path(), env, "pipe", out[1]);
  ::close(out[1]);

  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + velmorinth_service::http::testing::kServiceWait;
  // Output arrives in arbitrary pieces, so the search runs over everything gathered so far. The
  // one-second poll lets the deadline be checked again while the service is silent.
  while (seen.find("listening on") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ASSERT_NE(seen.find("listening on"), std::string::npos) << seen << service.err();

  // No reply counts as status 0, so a failed call is retried by the loop below like any other
  // status than 404.
  auto status_of = [&](const std::string& path) {
    auto r = http_call(port, "GET", path);
    return r ? r->status : 0;
  };
  // An unknown path answers 404 once the state is built (503 before).
  while (status_of("/v1/service-readiness-probe") != 404 && std::chrono::steady_clock::now() < deadline) {
    // This wait shares its deadline with the one for the start line. Running out of time is not
    // reported here but by the token request that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const velmorinth_service::testing::HeaderPairs json = {{"Content-Type", "application/json"}};
  auto issued = http_call(port, "POST", "/auth/token", R"({"user_id":"u1","capabilities":["read","write"]})", json);
  ASSERT_TRUE(issued && issued->status == 200) << service.err();
  const std::string token(boost::json::parse(issued->body).at("token").as_string());
  velmorinth_service::testing::HeaderPairs auth = json;
  auth.emplace_back("Authorization", "Bearer " + token);
  for (int i = 0; i < 5; ++i) {  // each store logs its event
    auto stored = http_call(port, "POST", "/v1/memory", R"({"content":"tide )" + std::to_string(i) + R"(","modality":"text"})", auth);
    ASSERT_TRUE(stored.has_value()) << "store " << i << ": " << service.err();
    EXPECT_EQ(stored->status, 201) << stored->body;
  }
  EXPECT_EQ(status_of("/health"), 200);
  // Checked before the signal, so that the exit code below belongs to the SIGTERM shutdown and not
  // to an earlier end.
  ASSERT_TRUE(service.running());
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.err();
}

// ---------------------------------------------------------------------------
// File modes

TEST(ProcessSafety, FilesTheServiceMakesAreReadableByItsUserAlone) {
  // Under 022 a file created with the usual 0666 would come out as 0644, so the 0600 expected
  // below cannot be owed to a strict umask of the runner.
  UmaskScope permissive(022);
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string token = service.token("u1", {"read", "write"});
  RawReply stored = service.post("/v1/memory", R"({"content":"a quiet harbour","modality":"text"})", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(stored.status, 201) << stored.body;
  ASSERT_EQ(service.stop(), 0);

  const brain_core::BrainConfig config = service.config();
  const fs::path data = config.db_path.parent_path();
  EXPECT_EQ(mode_of(data), 0700);
  // The explicit fs::path conversions give the braced list a single element type, which the
  // range-for needs to deduce it.
  for (const fs::path& file : {config.db_path, fs::path(config.wal_path), fs::path(config.auth_db_path), config.salt_path}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(mode_of(file), 0600) << file;
  }
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    // A symlink's own mode is usually 0777 on Linux and says nothing about access to its target.
    if (entry.is_symlink()) continue;
    // 077 selects the group and other bits: 0700 and 0600 both give 0, while 0640 leaves 040 and
    // fails.
    EXPECT_EQ(mode_of(entry.path()) & 077, 0) << entry.path();
    ++checked;
  }
  // Keeps the walk from passing on a nearly empty folder: at least five entries must have been
  // checked.
  EXPECT_GT(checked, 4u);
  EXPECT_TRUE(lines_with(service.log_text(), kReadableWarning).empty()) << service.log_text();
}

TEST(ProcessSafety, ExistingReadableFilesKeepTheirModesAndAreNamedOnce) {
  UmaskScope permissive(022);
  TempDir dir;
  const fs::path data = data_folder(dir.path());
  fs::create_directories(data);
  // Set explicitly because creation modes depend on the umask, while a permissions call does not.
  fs::permissions(data, fs::perms(0755));
  const fs::path secret = data / "secret.key";
  // The temporary stream closes at the end of the statement, so the key is fully written before
  // the service starts.
  std::ofstream(secret) << std::string(48, 's');
  fs::permissions(secret, fs::perms(0644));

  std::vector<std::string> env = base_env(dir.path());
  env.push_back("VELMORINTH_DISABLE_BACKGROUND_TASKS=1");
  auto run = start_service(VELMORINTH_BINARY, dir.path(), env);
  ASSERT_NE(run.process, nullptr);
  run.process->signal(SIGTERM);
  EXPECT_EQ(run.process->wait_exit(), 0);

  const auto warnings = lines_with(run.process->out(), kReadableWarning);
  ASSERT_EQ(warnings.size(), 1u) << run.process->out();
  EXPECT_NE(warnings[0].find(" WARN "), std::string::npos) << warnings[0];
  // The folder's path is also a prefix of the key's path, so the comma is what proves that the
  // folder is listed itself.
  EXPECT_NE(warnings[0].find(data.string() + ","), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(secret.string()), std::string::npos) << warnings[0];
  EXPECT_EQ(mode_of(data), 0755);
  EXPECT_EQ(mode_of(secret), 0644);
  EXPECT_EQ(mode_of(data / "brain.wal"), 0600) << "files made now are private";
}

}  // namespace
