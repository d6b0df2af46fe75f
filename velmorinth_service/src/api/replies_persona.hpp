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
  std::string stage;  // the developmental stage's text, "Toddler { days: 12 }"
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
struct ReplyRecord<BrainStatus> {
  using T = BrainStatus;
  static constexpr auto fields = std::make_tuple(
      reply_field("name", &T::name), reply_field("age_days", &T::age_days),
      reply_field("memories_processed", &T::memories_processed), reply_field("stage", &T::stage),
      reply_field("mood", &T::mood), reply_field("memory_usage_mb", &T::memory_usage_mb),
      reply_field("is_conscious", &T::is_conscious));
};

template <>
struct ReplyRecord<ExperienceResponse> {
  using T = ExperienceResponse;
  static constexpr auto fields = std::make_tuple(reply_field("success", &T::success),
                                                 reply_field("message", &T::message),
                                                 reply_field("brain_response", &T::brain_response));
};

template <>
struct ReplyRecord<RegisterResponse> {
  static constexpr auto fields = std::make_tuple(reply_field("app_id", &RegisterResponse::app_id),
                                                 reply_field("status", &RegisterResponse::status));
};

}  // namespace velmorinth_service::api
