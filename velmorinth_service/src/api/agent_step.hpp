// One step of an agent's protocol: read from spawn and protocol-run bodies and
// written back inside an agent's profile. `payload` and `tags` are optional
// and kept apart from empty values: a step sent with "tags":[] writes its
// empty list back, a step without tags writes no "tags" key.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmorinth_service::api {

struct AgentStep {
  std::string action;
  std::optional<std::string> payload;
  std::optional<std::vector<std::string>> tags;
};

}  // namespace velmorinth_service::api
