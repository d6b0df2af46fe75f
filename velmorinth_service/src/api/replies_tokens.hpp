// The reply records of the token endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "api/replies_record.hpp"

namespace velmorinth_service::api {

// Reply of POST "/auth/token" and POST "/auth/refresh". Times are Unix seconds.
struct TokenResponse {
  std::string token;
  uint64_t expires_at = 0;
  std::string user_id;
  std::string refresh_token;
  uint64_t refresh_expires_at = 0;
};

// One active token of the listing. Times are Unix seconds.
struct TokenInfo {
  std::string token_id;
  std::string user_id;
  std::string role;        // "admin", "read_write" or "read_only"
  std::string token_kind;  // "access" or "refresh"
  uint64_t expires_at = 0;
  uint64_t issued_at = 0;
  uint64_t last_used = 0;
  std::vector<std::string> capabilities;  // as stored
};

struct TokenList {
  std::vector<TokenInfo> tokens;
  uint64_t count = 0;
};

template <>
struct RecordSchema<TokenResponse> {
  static constexpr std::string_view name = "TokenResponse";
  using T = TokenResponse;
  static constexpr auto fields =
      std::make_tuple(field("token", &T::token), field("expires_at", &T::expires_at), field("user_id", &T::user_id),
                      field("refresh_token", &T::refresh_token), field("refresh_expires_at", &T::refresh_expires_at));
};

template <>
struct RecordSchema<TokenInfo> {
  static constexpr std::string_view name = "TokenInfo";
  using T = TokenInfo;
  static constexpr auto fields = std::make_tuple(
      field("token_id", &T::token_id), field("user_id", &T::user_id), field("role", &T::role),
      field("token_kind", &T::token_kind), field("expires_at", &T::expires_at), field("issued_at", &T::issued_at),
      field("last_used", &T::last_used), field("capabilities", &T::capabilities));
};

template <>
struct RecordSchema<TokenList> {
  static constexpr std::string_view name = "TokenList";
  static constexpr auto fields =
      std::make_tuple(field("tokens", &TokenList::tokens), field("count", &TokenList::count));
};

}  // namespace velmorinth_service::api
