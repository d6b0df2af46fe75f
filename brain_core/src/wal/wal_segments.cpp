/*
 * Builds the names of a log's rotated segments and finds those files again in its folder. Writing
 * and parsing a name both start from wal_rotated_base, so a change to the naming must reach both
 * or existing segments drop out of the list. Nothing is cached: each listing reads the folder
 * afresh.
 */
#include "wal/wal_segments.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "core/text/utf8.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

constexpr int kSegmentDigits = 6;

// The segment number in `name` when it is "<base>.<digits>"; 0 otherwise (numbers start at 1).
uint64_t segment_number(const std::string& name, const std::string& base) {
  // The length test runs first, so that the index below is in range and at least one digit follows
  // the dot.
  if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.') return 0;
  const std::string digits = name.substr(base.size() + 1);
  // 18 digits always fit in 64 bits.
  if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // Padding does not matter: "000042" gives 42. "000000" gives 0, which the listing skips.
  return std::stoull(digits);
}

}  // namespace

fs::path wal_rotated_base(const fs::path& log_path) {
  fs::path out = log_path;
  const std::string ext = log_path.extension().string();  // ".wal", or empty
  // A name ending in a bare dot has the extension "." and counts as having none.
  if (ext.size() > 1 && utf8_valid(std::string_view(ext).substr(1))) {
    out.replace_extension(ext + "old");
  } else {
    out.replace_extension(".walold");
  }
  return out;
}

fs::path wal_segment_path(const fs::path& log_path, uint64_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, ".%0*llu", kSegmentDigits, static_cast<unsigned long long>(number));
  fs::path out = wal_rotated_base(log_path);
  out += digits;
  return out;
}

Result<std::vector<WalSegment>> wal_list_segments(const fs::path& log_path) {
  const fs::path base = wal_rotated_base(log_path);
  const std::string base_name = base.filename().string();
  fs::path dir = base.parent_path();
  if (dir.empty()) dir = ".";
  std::vector<WalSegment> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail("list " + dir.string() + ": " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("list " + dir.string() + ": " + ec.message());
    const uint64_t n = segment_number(it->path().filename().string(), base_name);
    if (n != 0) out.push_back(WalSegment{n, it->path()});
  }
  // Sorted by number, since as text "1000000" would come before "999999". wal_rotate relies on the
  // last entry being the highest.
  std::sort(out.begin(), out.end(), [](const WalSegment& a, const WalSegment& b) { return a.number < b.number; });
  return out;
}

}  // namespace brain_core
