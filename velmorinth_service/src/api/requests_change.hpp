// Request bodies that change stored memories (an update's body is any JSON
// value, decoded as `boost::json::value`): forgetting one memory (its id
// is in the path) and linking two memories in the association graph.
//
// The records hold what was sent and give unset no meaning: the forget
// handler reads an unset `tombstone_only` as false and every other unset flag
// as true. `from_id` and `to_id` are plain texts here; the associate handler
// parses them as memory ids (api/uuid_text.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/body.hpp"
#include "api/record.hpp"

namespace velmorinth_service::api {

struct MasForgetOptionsRequest {
  std::optional<bool> tombstone_only;
  std::optional<bool> purge_hot;
  std::optional<bool> purge_episodic;
  std::optional<bool> purge_semantic;
  std::optional<bool> purge_graph;
  std::optional<bool> purge_archive;
  std::optional<bool> write_wal;
};

struct MasForgetRequest {
  std::string reason;
  std::optional<MasForgetOptionsRequest> options;
};

struct MasAssociateRequest {
  std::string from_id;
  std::string to_id;
  uint8_t edge_type = 0;
  float strength = 0.0F;
};

template <>
struct RecordSchema<MasForgetOptionsRequest> {
  using R = MasForgetOptionsRequest;
  static constexpr std::string_view name = "MasForgetOptionsRequest";
  static constexpr auto fields = std::make_tuple(
      field("tombstone_only", &R::tombstone_only, Presence::optional),
      field("purge_hot", &R::purge_hot, Presence::optional),
      field("purge_episodic", &R::purge_episodic, Presence::optional),
      field("purge_semantic", &R::purge_semantic, Presence::optional),
      field("purge_graph", &R::purge_graph, Presence::optional),
      field("purge_archive", &R::purge_archive, Presence::optional),
      field("write_wal", &R::write_wal, Presence::optional));
};

template <>
struct RecordSchema<MasForgetRequest> {
  using R = MasForgetRequest;
  static constexpr std::string_view name = "MasForgetRequest";
  static constexpr auto fields =
      std::make_tuple(field("reason", &R::reason), field("options", &R::options, Presence::optional));
};

template <>
struct RecordSchema<MasAssociateRequest> {
  using R = MasAssociateRequest;
  static constexpr std::string_view name = "MasAssociateRequest";
  static constexpr auto fields = std::make_tuple(field("from_id", &R::from_id), field("to_id", &R::to_id),
                                                 field("edge_type", &R::edge_type), field("strength", &R::strength));
};

// Instantiated once, in requests_change.cpp: a file that also sees the decoder's
// definition (its tests) uses that copy instead of compiling its own.
extern template brain_core::Result<MasForgetOptionsRequest, DecodeError> decode_json<MasForgetOptionsRequest>(std::string_view);
extern template brain_core::Result<MasForgetRequest, DecodeError> decode_json<MasForgetRequest>(std::string_view);
extern template brain_core::Result<MasAssociateRequest, DecodeError> decode_json<MasAssociateRequest>(std::string_view);

}  // namespace velmorinth_service::api
