// The body of a portable-profile import: the document an export wrote
// (api/portable_profile.hpp, whose declarations carry the reading rules too),
// the user to import into instead of the document's, and the switch of the
// import's duplicate skipping. The record checks only the document's shape;
// its schema version and the target user are the import route's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/portable_profile.hpp"
#include "api/body.hpp"
#include "api/record.hpp"

namespace velmorinth_service::api {

struct ImportProfileRequest {
  PortableUserProfile profile;
  std::optional<std::string> target_user_id;
  bool skip_duplicates = true;
};

template <>
struct RecordSchema<ImportProfileRequest> {
  using R = ImportProfileRequest;
  static constexpr std::string_view name = "ImportProfileRequest";
  static constexpr auto fields =
      std::make_tuple(field("profile", &R::profile),
                      field("target_user_id", &R::target_user_id, Presence::optional_defaulted),
                      field("skip_duplicates", &R::skip_duplicates, Presence::defaulted));
};

// Instantiated once, in requests_profile.cpp: a file that also sees the decoder's
// definition (its tests) uses that copy instead of compiling its own.
extern template brain_core::Result<PortableProfileStats, DecodeError> decode_json<PortableProfileStats>(std::string_view);
extern template brain_core::Result<PortableProfileMemory, DecodeError> decode_json<PortableProfileMemory>(std::string_view);
extern template brain_core::Result<PortableUserProfile, DecodeError> decode_json<PortableUserProfile>(std::string_view);
extern template brain_core::Result<ImportProfileRequest, DecodeError> decode_json<ImportProfileRequest>(std::string_view);

}  // namespace velmorinth_service::api
