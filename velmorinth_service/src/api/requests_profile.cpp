/*
 * Compiles once the decoders of the portable-profile document, of its stats and memory parts and
 * of the import body; the header's extern lines point other files to these copies.
 */
#include "api/requests_profile.hpp"

#include "api/json_decode.hpp"

namespace velmorinth_service::api {

template brain_core::Result<PortableProfileStats, DecodeError> decode_json<PortableProfileStats>(std::string_view);
template brain_core::Result<PortableProfileMemory, DecodeError> decode_json<PortableProfileMemory>(std::string_view);
template brain_core::Result<PortableUserProfile, DecodeError> decode_json<PortableUserProfile>(std::string_view);
template brain_core::Result<ImportProfileRequest, DecodeError> decode_json<ImportProfileRequest>(std::string_view);

}  // namespace velmorinth_service::api
