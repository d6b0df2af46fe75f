// Which files of a folder a step wrote: every regular file's size, change
// time, inode and digest, before and after.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "file_test_support.hpp"

namespace brain_core {

struct FileLook {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  Digest32 digest{};
  bool operator==(const FileLook&) const = default;
};

// Each regular file under `root` by its path relative to it.
using FolderLook = std::map<std::string, FileLook>;

inline FolderLook look_at_folder(const std::filesystem::path& root) {
  FolderLook out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FileLook look;
    look.size = static_cast<uint64_t>(st.st_size);
    look.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    look.inode = static_cast<uint64_t>(st.st_ino);
    look.digest = sha256(file_bytes(entry.path()));
    out.emplace(std::filesystem::relative(entry.path(), root).string(), look);
  }
  return out;
}

// The files added, removed or changed in any way from `before` to `after`.
inline std::vector<std::string> changed_files(const FolderLook& before, const FolderLook& after) {
  std::vector<std::string> out;
  for (const auto& [name, look] : after) {
    auto it = before.find(name);
    if (it == before.end() || !(it->second == look)) out.push_back(name);
  }
  for (const auto& [name, look] : before) {
    if (!after.contains(name)) out.push_back(name);
  }
  return out;
}

}  // namespace brain_core
