// One step of an agent's protocol: read from spawn and protocol-run bodies and
// written back inside an agent's profile. `payload` and `tags` are optional
// and kept apart from empty values: a step sent with "tags":[] writes its
// empty list back, a step without tags writes no "tags" key. Its array form
// holds exactly three elements, the last two possibly null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/record.hpp"

namespace velmorinth_service::api {

struct AgentStep {
  std::string action;
  std::optional<std::string> payload;
  std::optional<std::vector<std::string>> tags;
};

template <>
struct RecordSchema<AgentStep> {
  static constexpr std::string_view name = "AgentStep";
  using T = AgentStep;
  static constexpr auto fields =
      std::make_tuple(field("action", &T::action), field("payload", &T::payload, Presence::optional, WhenAbsent::omit),
                      field("tags", &T::tags, Presence::optional, WhenAbsent::omit));
};

}  // namespace velmorinth_service::api
