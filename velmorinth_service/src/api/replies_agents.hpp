// The reply records of the agent endpoints. An agent is written in direct form
// by spawn and get, and in value form inside the listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/agent_step.hpp"
#include "api/replies_record.hpp"
#include "core/memory_id.hpp"

namespace velmorinth_service::api {

// What an agent is, as set when it was spawned.
struct AgentProfile {
  std::string name;
  std::string role;
  std::string goal;
  std::optional<std::string> edge;  // null when none was given
  std::vector<AgentStep> protocol;
};

// One agent of the agent registry. Times are microseconds since the epoch.
struct AgentRecord {
  brain_core::MemoryId id;
  AgentProfile profile;
  int64_t created_at = 0;
  std::optional<int64_t> last_run;  // null before the first run
  std::string status = "ready";
  std::optional<std::string> last_output;  // key left out when none
  std::vector<std::string> dream_log;      // oldest first
};

template <>
struct RecordSchema<AgentProfile> {
  static constexpr std::string_view name = "AgentProfile";
  using T = AgentProfile;
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("role", &T::role), field("goal", &T::goal),
                      field("edge", &T::edge), field("protocol", &T::protocol));
};

template <>
struct RecordSchema<AgentRecord> {
  static constexpr std::string_view name = "AgentRecord";
  using T = AgentRecord;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("profile", &T::profile), field("created_at", &T::created_at),
      field("last_run", &T::last_run), field("status", &T::status),
      field("last_output", &T::last_output, Presence::optional, WhenAbsent::omit), field("dream_log", &T::dream_log));
};

}  // namespace velmorinth_service::api
