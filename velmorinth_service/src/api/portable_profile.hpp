// The portable profile: the document in which one user's memories leave the
// service (the export reply) and come back (the `profile` of an import body).
//
// The export writes and the import reads the same three records, so a
// document the export wrote imports unchanged: one declaration per record
// drives the export's writer and the import's decoder. Written in the direct
// form of the reply writer (declared key order, no white space), with one difference
// from the other replies: every key is always written, an unset optional as
// null. Times are RFC 3339 texts (api/rfc3339.hpp); the reader keeps them as
// plain text and does not check their form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/replies_record.hpp"

namespace velmorinth_service::api {

// The layout version the export writes.
inline constexpr uint32_t kPortableProfileSchemaVersion = 1;

struct PortableProfileStats {
  uint64_t total_memories = 0;                 // not tied to the length of `memories`
  std::optional<std::string> earliest_memory;  // created_at of the first memory
  std::optional<std::string> latest_memory;    // created_at of the last memory
};

struct PortableProfileMemory {
  std::string id;  // hyphenated lower-case UUID text
  std::string content;
  float importance = 0.0F;
  float valence = 0.0F;
  float arousal = 0.0F;
  std::vector<std::string> tags;  // stored order
  std::optional<std::string> category;
  std::string created_at;
  uint32_t access_count = 0;
};

struct PortableUserProfile {
  uint32_t schema_version = kPortableProfileSchemaVersion;
  std::string exported_at;
  std::string user_id;
  PortableProfileStats stats;
  std::vector<PortableProfileMemory> memories;
};

template <>
struct RecordSchema<PortableProfileStats> {
  static constexpr std::string_view name = "PortableProfileStats";
  using T = PortableProfileStats;
  static constexpr auto fields =
      std::make_tuple(field("total_memories", &T::total_memories, Presence::required, kUsize),
                      field("earliest_memory", &T::earliest_memory, Presence::optional),
                      field("latest_memory", &T::latest_memory, Presence::optional));
};

template <>
struct RecordSchema<PortableProfileMemory> {
  static constexpr std::string_view name = "PortableProfileMemory";
  using T = PortableProfileMemory;
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("content", &T::content), field("importance", &T::importance),
                      field("valence", &T::valence), field("arousal", &T::arousal), field("tags", &T::tags),
                      field("category", &T::category, Presence::optional), field("created_at", &T::created_at),
                      field("access_count", &T::access_count));
};

template <>
struct RecordSchema<PortableUserProfile> {
  static constexpr std::string_view name = "PortableUserProfile";
  using T = PortableUserProfile;
  static constexpr auto fields =
      std::make_tuple(field("schema_version", &T::schema_version), field("exported_at", &T::exported_at),
                      field("user_id", &T::user_id), field("stats", &T::stats), field("memories", &T::memories));
};

// The whole body of the export reply ("application/json").
std::string portable_profile_json(const PortableUserProfile& profile);

}  // namespace velmorinth_service::api
