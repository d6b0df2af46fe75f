// The mind service (`MindService`): the persona handle paired with the
// application registry, and the persona's status snapshot (`BrainStatus`)
// that the persona endpoints return.
//
// It holds no state of its own beyond the two handles, which are the same
// objects the service state holds on their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_manager.hpp"
#include "persona/brain_controller.hpp"

namespace velmorinth_service {

// The persona's status, fields in the order the reply writes them.
struct BrainStatus {
  std::string name;                // the self model's name
  uint32_t age_days = 0;           // the controller's age_in_days
  uint32_t memories_processed = 0;  // the controller's messages_processed
  std::string stage;               // developmental_stage_text: "Child { days: 40 }"
  std::string mood;
  uint64_t memory_usage_mb = 0;    // process_memory_mb
  bool is_conscious = true;        // always
  bool operator==(const BrainStatus&) const = default;
};

struct MindService {
  brain_core::BrainHandle brain;
  std::shared_ptr<AppManager> app_manager;
};

// The persona's figures from the view its last change published, and the
// process memory read now. Never waits for the persona lock.
BrainStatus mind_status_snapshot(const MindService& mind);

// The same from a view the caller already holds.
BrainStatus brain_status_of(const brain_core::PersonaView& view);

// The resident memory of this process in whole MiB (rounded down), from
// /proc/self/statm; 0 when it cannot be read.
uint64_t process_memory_mb();

// The resident bytes a /proc/<pid>/statm text gives with this page size
// (its second field times the page size); none when the text does not parse.
std::optional<uint64_t> statm_resident_bytes(std::string_view statm, uint64_t page_size);

}  // namespace velmorinth_service
