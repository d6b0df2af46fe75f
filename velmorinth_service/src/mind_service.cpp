/*
 * Builds the persona's status from a published view and this process's resident memory, read from
 * procfs at each call. A memory figure that cannot be read becomes 0 and does not fail the status.
 */
#include "mind_service.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>


namespace velmorinth_service {

BrainStatus brain_status_of(const brain_core::PersonaView& view) {
  BrainStatus status;
  status.name = view.name;
  status.stage = view.stage;
  status.mood = view.mood;
  status.memory_usage_mb = process_memory_mb();
  status.age_days = view.age_days;
  status.memories_processed = view.messages_processed;
  status.is_conscious = true;
  return status;
}

BrainStatus mind_status_snapshot(const MindService& mind) { return brain_status_of(*mind.brain->view()); }

// The first field is parsed only to get past it. For "30000 25600" and 4096-byte pages the result
// is 104857600 bytes, which process_memory_mb shifts to 100.
std::optional<uint64_t> statm_resident_bytes(std::string_view statm, uint64_t page_size) {
  // "size resident shared text lib data dt", in pages.
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < statm.size() && statm[i] == ' ') ++i;
  };
  auto read_number = [&]() -> std::optional<uint64_t> {
    skip_blanks();
    uint64_t v = 0;
    // from_chars does not skip blanks itself, and fails on an empty rest or a number too large for
    // 64 bits.
    auto [end, ec] = std::from_chars(statm.data() + i, statm.data() + statm.size(), v);
    if (ec != std::errc()) return std::nullopt;
    i = static_cast<size_t>(end - statm.data());
    return v;
  };
  if (!read_number()) return std::nullopt;
  auto resident = read_number();
  if (!resident) return std::nullopt;
  uint64_t bytes = 0;
  // A plain unsigned multiplication would wrap silently and report a wrong figure.
  if (__builtin_mul_overflow(*resident, page_size, &bytes)) return std::nullopt;
  return bytes;
}

uint64_t process_memory_mb() {
  std::ifstream in("/proc/self/statm");
  if (!in) return 0;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  auto bytes = statm_resident_bytes(text, static_cast<uint64_t>(page));
  return bytes ? *bytes >> 20 : 0;
}

}  // namespace velmorinth_service
