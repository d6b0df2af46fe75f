// The portable profile: the document in which one user's memories leave the
// service (the export reply) and come back (the `profile` of an import body).
//
// The export writes and the import reads the same three records, so a
// document the export wrote imports unchanged. Written in the direct form of
// the reply writer (declared key order, no white space), with one difference
// from the other replies: every key is always written, an unset optional as
// null. Times are RFC 3339 texts (api/rfc3339.hpp); the reader keeps them as
// plain text and does not check their form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmorinth_service::api {

// The layout version the export writes.
inline constexpr uint32_t kPortableProfileSchemaVersion = 1;

struct PortableProfileStats {
  uint64_t total_memories = 0;  // not tied to the length of `memories`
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

// The whole body of the export reply ("application/json").
std::string portable_profile_json(const PortableUserProfile& profile);

}  // namespace velmorinth_service::api
