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
struct ReplyRecord<AgentStep> {
  using T = AgentStep;
  static constexpr auto fields =
      std::make_tuple(reply_field("action", &T::action), reply_field("payload", &T::payload, Absent::kOmit),
                      reply_field("tags", &T::tags, Absent::kOmit));
};

template <>
struct ReplyRecord<AgentProfile> {
  using T = AgentProfile;
  static constexpr auto fields =
      std::make_tuple(reply_field("name", &T::name), reply_field("role", &T::role), reply_field("goal", &T::goal),
                      reply_field("edge", &T::edge), reply_field("protocol", &T::protocol));
};

template <>
struct ReplyRecord<AgentRecord> {
  using T = AgentRecord;
  static constexpr auto fields = std::make_tuple(
      reply_field("id", &T::id), reply_field("profile", &T::profile), reply_field("created_at", &T::created_at),
      reply_field("last_run", &T::last_run), reply_field("status", &T::status),
      reply_field("last_output", &T::last_output, Absent::kOmit), reply_field("dream_log", &T::dream_log));
};

}  // namespace velmorinth_service::api
