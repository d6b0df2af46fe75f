#include "api/portable_profile.hpp"

namespace velmorinth_service::api {

std::string portable_profile_json(const PortableUserProfile& profile) {
  ReplyWriter w(JsonForm::kDirect, 256 + profile.memories.size() * 256);
  write_reply(w, profile);
  return w.take();
}

}  // namespace velmorinth_service::api
