// GET /debug/audit over real HTTP against the running executable: the view of
// a large audit log costs the service about nothing beyond the first reading,
// and follows the log as it grows or is replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "handlers/service.hpp"
#include "process_status.hpp"
#include "store_service.hpp"

using velmorinth_service::handlers::audit_view_text;
using velmorinth_service::testing::peak_resident_mib;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::StoreService;

namespace {

namespace fs = std::filesystem;

// In one read, not a character at a time: the log is 64 MiB.
std::string file_bytes(const fs::path& p) {
  // The string is sized from the file's length before the read, so the file must not change in
  // between; the gcount check reports a read that came back short.
  std::ifstream in(p, std::ios::binary);
  std::string bytes(fs::file_size(p), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(bytes.size())) << p;
  return bytes;
}

// Appends unless `truncate` is set. The stream closes on return, so the bytes are in the file
// before the caller's next request.
void append_bytes(const fs::path& p, const std::string& bytes, bool truncate = false) {
  std::ofstream out(p, std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
  out << bytes;
}

TEST(AuditViewHttp, ManyRequestsOnALargeLogCostLittleAndFollowTheLog) {
  const fs::path dir = fs::temp_directory_path() / ("audit-view-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "audit.log";
  {
    // A line is 64 letters and a newline, 65 bytes; 16,132 of them make the first block to reach 1
    // MiB (1,048,580 bytes), and 64 blocks make the log.
    std::string line;
    for (int i = 0; i < 64; ++i) line += static_cast<char>('a' + i % 26);
    line += '\n';
    std::string mib;
    while (mib.size() < (1u << 20)) mib += line;
    for (int i = 0; i < 64; ++i) append_bytes(log, mib);
  }
  StoreService service({"VELMORINTH_ARCHIVE_PATH=" + log.string()});
  ASSERT_TRUE(service.started());
  auto view = [&] { return service.request("GET", "/debug/audit").value_or(RawReply{}); };
  // Computed in the test's own process, so this whole-file copy does not count towards the
  // service's memory.
  const std::string expected = audit_view_text(file_bytes(log), std::nullopt);

  const uint64_t before = peak_resident_mib(service.pid());
  // Sized before the threads start: each client writes its own element, and the joins come before
  // any reply is read.
  std::vector<RawReply> replies(8);
  {
    std::vector<std::thread> clients;
    for (auto& r : replies) clients.emplace_back([&r, &view] { r = view(); });
    for (auto& t : clients) t.join();
  }
  const uint64_t grown = peak_resident_mib(service.pid()) - before;
  std::printf("8 views of a 64 MiB log: peak resident memory grew by %llu MiB\n",
              static_cast<unsigned long long>(grown));
  for (const RawReply& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
  }
  // The peak only rises, so the difference cannot wrap. One extra whole copy of the log would add
  // 64 MiB, well over this bound.
  EXPECT_LT(grown, 16u);

  append_bytes(log, "one more audit line\n");
  EXPECT_EQ(view().body, audit_view_text(file_bytes(log), std::nullopt)) << "hashed on from where it stopped";
  append_bytes(log, "a new, shorter log\n", true);
  EXPECT_EQ(view().body, audit_view_text(file_bytes(log), std::nullopt)) << "hashed again from its start";
  // The service is stopped before the folder holding its log is deleted.
  service.stop();
  fs::remove_all(dir);
}

}  // namespace
