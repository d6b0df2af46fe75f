// The reply records of the persona and the application registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "api/replies_record.hpp"
#include "core/memory_id.hpp"

namespace velmorinth_service::api {

// The persona's status as the mind service takes it.
struct BrainStatus {
  std::string name;
  uint32_t age_days = 0;
  uint32_t memories_processed = 0;
  std::string stage;  // developmental_stage_text of the stage: "Toddler { days: 12 }"
  std::string mood;
  uint64_t memory_usage_mb = 0;  // working set in MiB, rounded down; 0 when unknown
  bool is_conscious = true;
};

// Reply of POST "/brain/experience".
struct ExperienceResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> brain_response;  // null when none
};

// Reply of POST "/app/register" (201).
struct RegisterResponse {
  brain_core::MemoryId app_id;
  std::string status = "registered";
};

template <>
struct RecordSchema<BrainStatus> {
  static constexpr std::string_view name = "BrainStatus";
  using T = BrainStatus;
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("age_days", &T::age_days), field("memories_processed", &T::memories_processed),
      field("stage", &T::stage), field("mood", &T::mood), field("memory_usage_mb", &T::memory_usage_mb),
      field("is_conscious", &T::is_conscious));
};

template <>
struct RecordSchema<ExperienceResponse> {
  static constexpr std::string_view name = "ExperienceResponse";
  using T = ExperienceResponse;
  static constexpr auto fields = std::make_tuple(field("success", &T::success), field("message", &T::message),
                                                 field("brain_response", &T::brain_response));
};

template <>
struct RecordSchema<RegisterResponse> {
  static constexpr std::string_view name = "RegisterResponse";
  static constexpr auto fields =
      std::make_tuple(field("app_id", &RegisterResponse::app_id), field("status", &RegisterResponse::status));
};

}  // namespace velmorinth_service::api
