// `make run`'s first step on a fresh machine: creates the service's signing
// secret once. When BRAIN_SECRET_KEY is set, or the file the configuration
// names (security.secret_key_file) exists, nothing is done; an existing file
// is never overwritten. Otherwise 48 random bytes are written to a sibling
// temporary with mode 0600, synced, and linked into place (a link fails
// rather than replace a file that appeared meanwhile). Folders it makes on
// the way are private (0700), as the service's own are: it is usually the
// first to make the data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/load.hpp"
#include "core/env_switch.hpp"
#include "core/file_io.hpp"
#include "core/random.hpp"

namespace fs = std::filesystem;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "velmorinth-secret: %s\n", what.c_str());
  return 1;
}

std::string os_text(const std::string& what, const fs::path& p, int e) {
  return what + " " + p.string() + ": " + std::strerror(e);
}

}  // namespace

int main() {
  // The service's own umask, so the folders made here are 0700.
  ::umask(077);
  if (brain_core::env_text("BRAIN_SECRET_KEY")) return 0;
  auto config = brain_core::load_config();
  if (!config.ok()) return fail(config.error().display());
  const fs::path path = config->security.secret_key_file;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return 0;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());

  const fs::path tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_text("cannot create", tmp, errno));
  const brain_core::Bytes secret = brain_core::secure_random_bytes(48);
  size_t done = 0;
  while (done < secret.size()) {
    ssize_t w = ::write(fd, secret.data() + done, secret.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(os_text("cannot write", tmp, e));
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_text("cannot sync", tmp, e));
  }
  ::close(fd);
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) return fail(os_text("cannot create", path, link_errno));
  if (auto synced = brain_core::fsync_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path()); !synced) {
    return fail("cannot sync the folder of " + path.string() + ": " + synced.error());
  }
  if (linked == 0) std::fprintf(stderr, "velmorinth-secret: created the signing secret %s\n", path.c_str());
  return 0;
}
