// A file mapped read-only: a mapping not read ahead holds only the pages
// touched, and pages let go leave the process's resident memory and read
// back the file's bytes; a mapping that lets go of its file keeps its bytes
// where they are, also for a reader on another thread meanwhile.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/read_only_mapping.hpp"
#include "test_support.hpp"

using namespace brain_core;

namespace {

constexpr size_t kFileBytes = size_t{4} << 20;

uint8_t byte_at(size_t i) { return static_cast<uint8_t>((i * 31 + i / 4096) % 251); }

// The resident KiB of the mapping that starts at `start`, from
// /proc/self/smaps; -1 when no mapping starts there.
long resident_kib(const void* start) {
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start)));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  while (std::getline(smaps, line)) {
    if (line.rfind(head, 0) == 0) ours = true;
    if (ours && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// Whether /proc/self/maps names `path`.
bool mapped_by_name(const std::filesystem::path& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(path.string()) != std::string::npos) return true;
  }
  return false;
}

// Reads every byte of `bytes` and checks it against the file's pattern.
size_t mismatches(ByteView bytes, size_t from, size_t to) {
  size_t wrong = 0;
  for (size_t i = from; i < to; ++i) wrong += bytes[i] != byte_at(i);
  return wrong;
}

}  // namespace

TEST(ReadOnlyMapping, PagesLetGoLeaveTheResidentSetAndReadTheFileAgain) {
  TempDir dir;
  const auto path = dir.path() / "file.bin";
  {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < kFileBytes; ++i) out.put(static_cast<char>(byte_at(i)));
  }
  ReadOnlyMapping mapping;
  ASSERT_TRUE(mapping.open(path, /*read_ahead=*/false));
  const ByteView bytes = mapping.bytes();
  ASSERT_EQ(bytes.size(), kFileBytes);
  EXPECT_EQ(resident_kib(bytes.data()), 0) << "a mapping not read ahead holds pages it was never asked for";

  EXPECT_EQ(mismatches(bytes, 0, kFileBytes), 0u);
  const long whole = static_cast<long>(kFileBytes / 1024);
  EXPECT_EQ(resident_kib(bytes.data()), whole);

  // Only the whole pages inside the range go: the first byte's page and the
  // last one's stay.
  const size_t from = 10, to = (size_t{2} << 20) + 100;
  mapping.release(from, to);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t let_go = to / page * page - page;
  EXPECT_EQ(resident_kib(bytes.data()), static_cast<long>((kFileBytes - let_go) / 1024))
      << "the pages let go are still resident";
  EXPECT_EQ(mismatches(bytes, 0, kFileBytes), 0u) << "a page let go did not read the file again";

  mapping.release_all();
  EXPECT_EQ(resident_kib(bytes.data()), 0);
  EXPECT_EQ(mismatches(bytes, kFileBytes / 2, kFileBytes / 2 + 8192), 0u);
}

TEST(ReadOnlyMapping, AMappingReadAheadHoldsTheWholeFile) {
  TempDir dir;
  const auto path = dir.path() / "file.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size_t{1} << 20, 'x');
  }
  ReadOnlyMapping mapping;
  ASSERT_TRUE(mapping.open(path));
  EXPECT_EQ(resident_kib(mapping.bytes().data()), 1024);
}

TEST(ReadOnlyMapping, LettingGoOfTheFileKeepsEveryByteWhereItIsWhileAnotherThreadReadsThem) {
  TempDir dir;
  const auto path = dir.path() / "file.bin";
  // More than one stretch of the move, and not a whole number of pages.
  const size_t size = (size_t{40} << 20) + 123;
  {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(byte_at(i)));
  }
  ReadOnlyMapping mapping;
  ASSERT_TRUE(mapping.open(path));
  const ByteView bytes = mapping.bytes();
  EXPECT_TRUE(mapping.holds_file());
  EXPECT_TRUE(mapped_by_name(path));

  std::atomic<bool> stop{false};
  std::atomic<size_t> passes{0}, wrong{0};
  std::thread reader([&] {
    while (!stop.load()) {
      wrong += mismatches(bytes, 0, size);
      ++passes;
    }
  });
  // Whole passes before the move and after it, whatever the threads' pace.
  while (passes.load() < 1) std::this_thread::yield();
  const Status let_go = mapping.let_go_of_file();
  const size_t after = passes.load();
  while (passes.load() < after + 2) std::this_thread::yield();
  stop = true;
  reader.join();
  ASSERT_TRUE(let_go) << let_go.error();
  EXPECT_EQ(wrong.load(), 0u) << "a reader saw other bytes while the mapping let go of its file";

  EXPECT_FALSE(mapping.holds_file());
  EXPECT_FALSE(mapped_by_name(path)) << "the file is still mapped";
  EXPECT_EQ(bytes.data(), mapping.bytes().data());
  // The file cut and removed, and the pages given back: they are the only
  // copy now, and stay.
  std::filesystem::resize_file(path, 0);
  std::filesystem::remove(path);
  mapping.release_all();
  EXPECT_EQ(mismatches(bytes, 0, size), 0u);
  EXPECT_TRUE(mapping.let_go_of_file()) << "a second call has nothing to do";
}

// A mapping shrunk to the bytes its owner keeps: the file may then be cut
// back to them (an append cuts what no mark took up) and the mapping still
// lets go of it, reading nothing past the file's end.
TEST(ReadOnlyMapping, AShrunkMappingLetsGoOfAFileCutBackToWhatItKeeps) {
  TempDir dir;
  const auto path = dir.path() / "file.bin";
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = 5 * page + 100, kept = page + 10;
  {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(byte_at(i)));
  }
  ReadOnlyMapping mapping;
  ASSERT_TRUE(mapping.open(path));
  const ByteView bytes = mapping.bytes();
  mapping.shrink_to(kept);
  EXPECT_EQ(mapping.bytes().size(), kept);
  EXPECT_EQ(mapping.bytes().data(), bytes.data());
  std::filesystem::resize_file(path, kept);
  ASSERT_TRUE(mapping.let_go_of_file());
  std::filesystem::remove(path);
  EXPECT_EQ(mismatches(mapping.bytes(), 0, kept), 0u);
}
