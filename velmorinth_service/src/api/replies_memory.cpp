/*
 * Writes memory events as JSON text, reworks a finished store reply by parsing it, adding one
 * member and writing it again, and offers stateless text and tag helpers.
 */
#include "api/replies_memory.hpp"

#include "core/text/json_text.hpp"
#include "core/text/utf8.hpp"

namespace velmorinth_service::api {

std::string serialize_memory_event(const MemoryEvent& event) {
  ReplyWriter w(JsonForm::kDirect, 160);
  write_reply(w, event);
  return w.take();
}

bool tags_contain(const std::vector<std::string>& tags, std::string_view tag) {
  for (const auto& t : tags) {
    if (t == tag) return true;
  }
  return false;
}

std::string truncate_chars(std::string_view text, size_t n) {
  size_t i = 0;
  // The count runs over characters while i runs over bytes: "héllo" with n = 2 stops at i = 3,
  // after the two-byte "é".
  for (size_t count = 0; count < n && i < text.size(); ++count) brain_core::utf8_next(text, i);
  return std::string(text.substr(0, i));
}

const brain_core::JsonValue& json_set_created(brain_core::JsonValue& object, std::string_view key) {
  // Of two members with one key a generic object keeps the later.
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
    if (it->name == key) return it->value;
  }
  brain_core::JsonValue created;
  created.kind = brain_core::JsonValue::Kind::kString;
  created.text = "created";
  object.members.push_back(brain_core::JsonMember{std::string(key), std::move(created)});
  // The reference points into object.members, so use it before members are added or removed.
  return object.members.back().value;
}

std::string keep_ascii_alnum(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Bytes of multi-byte characters fall outside these ranges: "é7" gives "7".
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
  }
  return out;
}

std::string smart_store_reply(std::string_view store_reply) {
  auto value = brain_core::json_parse(store_reply);
  if (!value.ok() || !value->is_object()) return std::string(store_reply);
  json_set_created(*value, "action");
  // The added member with its comma takes 19 bytes, within the 24 spare.
  ReplyWriter w(JsonForm::kValue, store_reply.size() + 24);
  write_json_value(w, *value);
  return w.take();
}

}  // namespace velmorinth_service::api
