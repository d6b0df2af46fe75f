// Update as a new version: `mas_update` never edits a memory in place. It
// finds the newest version of the memory (following `superseded_by`), stores
// a copy of it with the requested changes under a new id, and marks the old
// version superseded by it; the two are linked both ways (`superseded_by`,
// `previous_version_id`, a pair of graph edges).
//
// The changes are a JSON object of which six keys are read: `content` (a
// string or an array of byte values), `embedding` (finite numbers, any
// length, fitted to the configured dimension as a store fits it),
// `tags` (strings), `modality` (a non-negative integer, at most 255),
// `importance` (a number, clamped to [0, 1]) and `flags` (a non-negative
// integer, at most 65535, never with the superseded or deleted bit).
//
// Both versions go to the log before anything changes, so a refused append
// leaves everything as it was. Updates of one memory are serialised: an
// update whose newest version was superseded while it prepared starts over
// from the new newest version, so the versions form one chain. The new
// version's tier copies follow the store's personal-data rule.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "core/text/json_text.hpp"

namespace brain_core {

struct MasEngine;

// The six changes an update reads, each absent when not given.
struct MasUpdateChanges {
  std::optional<Bytes> content;
  std::optional<std::vector<float>> embedding;
  std::optional<std::vector<std::string>> tags;
  std::optional<uint8_t> modality;
  std::optional<float> importance;
  std::optional<uint16_t> flags;  // already masked: pinned and spare bits only
};

// Reads the changes in the order content, embedding, tags, modality,
// importance, flags; the first value not accepted fails with its text
// ("changes must be a JSON object", "content must be string or byte array",
// "content byte array must contain integers", "content byte array values must
// be 0..255", "embedding must be an array", "embedding must contain numbers",
// "embedding values must be finite", "embedding norm must be finite", "tags
// must be an array", "tags must contain strings", "modality must be an
// integer", "importance must be a number", "flags must be an integer"). A key
// given twice counts with its last value.
Result<MasUpdateChanges> parse_update_changes(const JsonValue& changes);

// Stores a new version of the memory's newest version; the new id. Errors:
// the texts above, "memory not found", "memory is deleted", "wal append
// failed: ...".
Result<MemoryId> mas_update(MasEngine& engine, const MemoryId& id, const JsonValue& changes);

}  // namespace brain_core
