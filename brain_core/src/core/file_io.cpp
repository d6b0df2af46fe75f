/*
 * Wraps POSIX descriptors and std::filesystem calls so that failures can come back as values that
 * name the operation, the path and the system's message. File owns one descriptor, and its
 * transfer loops hide interrupted calls and short transfers from callers. AtomicFileWriter builds
 * on File: data goes to a temporary sibling, which is synced, closed and renamed over the target,
 * after which the folder is synced so that the rename itself survives a crash. Until the rename
 * succeeds, destroying the writer removes the temporary file.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace brain_core {

namespace fs = std::filesystem;

// Takes the error number by value, since building the string may itself change errno.
std::string io_error_text(std::string_view op, const fs::path& path, int err) {
  std::string s(op);
  s += ' ';
  s += path.string();
  s += ": ";
  s += std::strerror(err);
  return s;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<File> File::open(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error_text("open", path, errno));
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

// Without an error it stops early only at end of file, so a result below n means the file ended
// there. The descriptor's own position is neither used nor moved.
Result<size_t> File::pread_some(uint64_t offset, void* buf, size_t n) const {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text("read", path_, errno));
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Status File::pread_exact(uint64_t offset, void* buf, size_t n) const {
  auto r = pread_some(offset, buf, n);
  if (!r.ok()) return fail(std::move(r).error());
  if (*r != n) return fail("read " + path_.string() + ": unexpected end of file");
  return {};
}

Status File::pwrite_all(uint64_t offset, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text("write", path_, errno));
    }
    done += static_cast<size_t>(r);
  }
  return {};
}

Status File::append(std::span<const struct iovec> parts) {
  // A copy, because a short write edits the entries below and the caller's are const.
  std::vector<struct iovec> iov(parts.begin(), parts.end());
  size_t first = 0;
  while (first < iov.size()) {
    // writev takes at most IOV_MAX parts; a longer list goes out in turns.
    const size_t count = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t r = ::writev(fd_, iov.data() + first, static_cast<int>(count));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text("write", path_, errno));
    }
    // A short write: skip what went out and continue with the rest.
    size_t left = static_cast<size_t>(r);
    // With parts of 10, 20 and 30 bytes and 25 written, the first part is passed with 15 left
    // over, and the second resumes at its byte 15 with 5 to go. The >= also steps over empty
    // parts, which would otherwise keep the outer loop running forever.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

Status File::append(ByteView data) {
  struct iovec v{const_cast<uint8_t*>(data.data()), data.size()};
  return append(std::span<const struct iovec>(&v, 1));
}

Status File::datasync() {
  if (::fdatasync(fd_) != 0) return fail(io_error_text("fdatasync", path_, errno));
  return {};
}

void presync(const fs::path& path) {
  if (auto file = File::open(path, O_RDONLY); file.ok()) (void)file->datasync();
}

// Starts write-out of the range's dirty pages but does not make them durable; datasync() or sync()
// is still needed for that.
Status File::start_writeback(uint64_t offset, uint64_t length) {
  if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0) {
    return fail(io_error_text("sync_file_range", path_, errno));
  }
  return {};
}

Status File::sync() {
  if (::fsync(fd_) != 0) return fail(io_error_text("fsync", path_, errno));
  return {};
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(io_error_text("stat", path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

Status File::truncate(uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(io_error_text("truncate", path_, errno));
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so a failed close is not repeated on a number the system may have
  // reused.
  fd_ = -1;
  if (::close(fd) != 0) return fail(io_error_text("close", path_, errno));
  return {};
}

Result<Bytes> read_file(const fs::path& path) {
  auto r = read_file_if_exists(path);
  if (!r.ok()) return fail(std::move(r).error());
  if (!r->has_value()) return fail(io_error_text("open", path, ENOENT));
  return std::move(**r);
}

Result<std::optional<Bytes>> read_file_if_exists(const fs::path& path) {
  // Probe with a plain open so ENOENT is read before anything can clobber errno.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A missing file gives an empty optional, while a file with no bytes gives an empty buffer.
    if (err == ENOENT) return std::optional<Bytes>();
    return fail(io_error_text("open", path, err));
  }
  ::close(fd);
  auto f = File::open(path, O_RDONLY);
  if (!f.ok()) return fail(std::move(f).error());
  Bytes out;
  uint8_t buf[65536];
  uint64_t off = 0;
  for (;;) {
    auto n = f->pread_some(off, buf, sizeof buf);
    if (!n.ok()) return fail(std::move(n).error());
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
    off += *n;
  }
  return std::optional<Bytes>(std::move(out));
}

Status fsync_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, which here means the current folder.
  auto d = File::open(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!d.ok()) return fail(std::move(d).error());
  return d->sync();
}

Status ensure_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create folder " + dir.string() + ": " + ec.message());
  return {};
}

Status rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail("rename " + from.string() + " to " + to.string() + ": " + ec.message());
  return {};
}

void remove_path(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Does not follow links, so a dangling symlink counts as existing. A lookup that fails, say for
// lack of permission, gives false.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Status write_file_atomic(const fs::path& path, ByteView data) {
  auto out = AtomicFileWriter::open(path);
  if (!out.ok()) return fail(std::move(out).error());
  if (Status s = out->append(data); !s.ok()) return s;
  return out->commit();
}

Result<AtomicFileWriter> AtomicFileWriter::open(const fs::path& path) {
  static std::atomic<uint64_t> counter{0};
  AtomicFileWriter out;
  out.path_ = path;
  out.tmp_ = path;
  // The temporary file shares the target's folder, so the two normally share a file system, as
  // rename requires. Process id and counter keep concurrent writers apart.
  out.tmp_ += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  auto f = File::open(out.tmp_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.ok()) return fail(std::move(f).error());
  out.file_ = std::move(*f);
  return out;
}

// The source is left done and without a temporary path, so its destructor does not unlink the file
// this writer now owns.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : path_(std::move(o.path_)),
      tmp_(std::exchange(o.tmp_, fs::path())),
      file_(std::move(o.file_)),
      size_(o.size_),
      done_(std::exchange(o.done_, true)) {}

AtomicFileWriter::~AtomicFileWriter() {
  if (!done_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

Status AtomicFileWriter::append(ByteView data) {
  Status s = file_.pwrite_all(size_, data);
  // Advances only on success, so an append repeated after a failure overwrites the partial data.
  if (s.ok()) size_ += data.size();
  return s;
}

Status AtomicFileWriter::sync() { return file_.sync(); }

Status AtomicFileWriter::commit() {
  Status s = put_in_place();
  // If this step fails, the new content already stands under the final name; an error does not
  // mean the old file is still there.
  if (s.ok()) s = sync_folder();
  return s;
}

// The sync must precede the rename, or a crash could leave the final name on incomplete data. On
// failure the target is untouched and done_ stays false, which leaves the temporary file to the
// destructor.
Status AtomicFileWriter::put_in_place() {
  Status s = file_.sync();
  if (s.ok()) s = file_.close();
  if (!s.ok()) return s;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail(io_error_text("rename", tmp_, errno));
  done_ = true;
  return {};
}

Status AtomicFileWriter::sync_folder() { return fsync_dir(path_.parent_path()); }

}  // namespace brain_core
