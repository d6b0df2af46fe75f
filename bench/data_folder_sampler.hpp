// The storage benchmark's view of a service's folder (its data folder, home
// and log): the files' sizes, inodes and modification times with the bytes
// the process has written, sampled every second, and what each file took
// between two samples. A file that grew counts its growth, a file written
// whole (new, or replaced by a rename) its size, and a change that kept the
// file and its size (a mapped page written back) is counted, its bytes
// unknown; temporaries are kept apart (their bytes show as their file's when
// renamed over it).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage_report.hpp"

namespace velmorinth_bench {

// The file a temporary will replace ("episodic.hnsw.snap-tmp",
// "episodic.idx.tmp" and "semantic_state.bin.tmp-12-3" name
// "episodic.hnsw", "episodic.idx" and "semantic_state.bin"); nullopt for a
// file that is no temporary.
inline std::optional<std::string> temporary_target(const std::string& path) {
  const size_t tmp = path.rfind("tmp");
  if (tmp == std::string::npos || tmp == 0 || (path[tmp - 1] != '.' && path[tmp - 1] != '-')) return std::nullopt;
  const size_t dot = path.rfind('.', tmp - 1);
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1)) return std::nullopt;
  return path.substr(0, dot);
}

struct FileState {
  uint64_t size = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
};

struct FolderSample {
  WallClock::time_point at;
  uint64_t written = 0;  // the process's bytes written (bytes_written)
  std::map<std::string, FileState> files;  // by path under the data folder
  std::map<std::string, FileState> temporaries;
};

// The files under `root` (the service's run folder: its data folder, home
// and log), named from the data folder.
inline FolderSample sample_folder(const fs::path& root, const fs::path& data, pid_t pid) {
  FolderSample out;
  out.at = WallClock::now();
  out.written = bytes_written(pid).value_or(0);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = it->path().lexically_relative(data).string();
    const FileState f{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    (temporary_target(name) ? out.temporaries : out.files)[name] = f;
  }
  return out;
}

// What one file took over a stretch of samples.
struct FileWrites {
  uint64_t grown = 0;        // growth of the same file
  uint64_t whole = 0;        // bytes of the file written whole: new, or replaced by a rename
  size_t wholes = 0;
  size_t in_place = 0;       // changes that kept the file and its size: bytes unknown
  std::optional<FileState> before, after;
  uint64_t bytes() const { return grown + whole; }
};

inline std::map<std::string, FileWrites> file_writes(const std::vector<FolderSample>& samples, size_t from, size_t to) {
  std::map<std::string, FileWrites> out;
  if (samples.empty()) return out;
  to = std::min(to, samples.size() - 1);
  for (const auto& [name, f] : samples[from].files) out[name].before = f;
  for (size_t i = from; i < to; ++i) {
    const FolderSample& a = samples[i];
    const FolderSample& b = samples[i + 1];
    std::map<uint64_t, const FileState*> inodes;  // the earlier sample's files by inode
    for (const auto& [name, f] : a.files) inodes[f.inode] = &f;
    for (const auto& [name, f] : b.files) {
      FileWrites& w = out[name];
      auto was = a.files.find(name);
      if (was != a.files.end() && was->second.inode == f.inode) {
        if (f.size > was->second.size) w.grown += f.size - was->second.size;
        else if (f.mtime_ns != was->second.mtime_ns) ++w.in_place;
      } else if (auto moved = inodes.find(f.inode); moved != inodes.end()) {
        // Renamed or linked from another name (a log segment, a file linked
        // into place): only its growth was written.
        if (f.size > moved->second->size) w.grown += f.size - moved->second->size;
      } else {
        w.whole += f.size;
        ++w.wholes;
      }
    }
  }
  for (const auto& [name, f] : samples[to].files) out[name].after = f;
  return out;
}

// Each file's bytes over the samples, largest first, and what the process
// wrote beyond them (pages written in place, files gone between samples).
inline void print_file_writes(const std::vector<FolderSample>& samples, size_t top = 12) {
  const std::map<std::string, FileWrites> writes = file_writes(samples, 0, samples.size() - 1);
  std::vector<std::pair<std::string, FileWrites>> rows;
  for (const auto& [name, w] : writes) {
    if (w.bytes() > 0 || w.in_place > 0) rows.emplace_back(name, w);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.bytes() != b.second.bytes() ? a.second.bytes() > b.second.bytes()
                                                : a.second.in_place > b.second.in_place;
  });
  if (rows.empty()) std::printf("      (no file changed)\n");
  uint64_t rest = 0;
  size_t rest_files = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const FileWrites& w = rows[i].second;
    // A change in place is always named: its bytes are not known.
    if (i >= top && w.in_place == 0) {
      rest += w.bytes();
      ++rest_files;
      continue;
    }
    std::printf("      %-44s %10s  (grown %s; written whole %zux, %s; changed in place %zux)\n", rows[i].first.c_str(),
                bytes_text(static_cast<double>(w.bytes())).c_str(), bytes_text(static_cast<double>(w.grown)).c_str(),
                w.wholes, bytes_text(static_cast<double>(w.whole)).c_str(), w.in_place);
  }
  if (rest_files > 0) std::printf("      %zu other files %s\n", rest_files, bytes_text(static_cast<double>(rest)).c_str());
  uint64_t seen = 0;
  for (const auto& [name, w] : writes) seen += w.bytes();
  const uint64_t written = samples.back().written - samples.front().written;
  std::printf("      not in the files' growth or whole writes (pages written in place, files gone between samples): "
              "%s of the %s the process wrote\n",
              bytes_text(static_cast<double>(written > seen ? written - seen : 0)).c_str(),
              bytes_text(static_cast<double>(written)).c_str());
}

// The data folder and the process's bytes written, sampled every second on
// a thread of its own from construction to stop().
class FolderSampler {
 public:
  explicit FolderSampler(const RunningService& s) : root_(s.folder()), data_(s.data()), pid_(s.pid()) {
    samples_.push_back(sample_folder(root_, data_, pid_));
    thread_ = std::thread([this] {
      while (!done_.load()) {
        for (int i = 0; i < 20 && !done_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        FolderSample s = sample_folder(root_, data_, pid_);
        std::lock_guard lock(mutex_);
        samples_.push_back(std::move(s));
      }
    });
  }
  ~FolderSampler() { stop(); }

  // Stops sampling after one last sample; the samples.
  const std::vector<FolderSample>& stop() {
    if (thread_.joinable()) {
      done_.store(true);
      thread_.join();
      samples_.push_back(sample_folder(root_, data_, pid_));
    }
    return samples_;
  }

  // The last sample taken at or before `t` (the first when none was).
  size_t at_or_before(WallClock::time_point t) const {
    size_t i = 0;
    while (i + 1 < samples_.size() && samples_[i + 1].at <= t) ++i;
    return i;
  }
  // The first sample taken at or after `t` (the last when none was).
  size_t at_or_after(WallClock::time_point t) const {
    size_t i = 0;
    while (i + 1 < samples_.size() && samples_[i].at < t) ++i;
    return i;
  }

 private:
  fs::path root_, data_;
  pid_t pid_;
  std::vector<FolderSample> samples_;
  std::mutex mutex_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace velmorinth_bench
