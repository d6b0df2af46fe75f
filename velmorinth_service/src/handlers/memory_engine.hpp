// The memory engine as the store handlers call it: one narrow facade, so the
// handlers decode, check, call and encode without reaching into the engine's
// parts. Every call blocks; callers run it off the I/O threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/store_input.hpp"

namespace brain_core {
struct MasEngine;
}

namespace velmorinth_service::handlers {

// What a store reply shows of a stored memory.
struct StoredMemoryView {
  std::string primary_emotion;  // "Joy" .. "Trust", or "None"
  float valence = 0.0f;
  float arousal = 0.0f;
  float importance = 0.0f;
};

// The newest version of the memory, or none when it cannot be read.
std::optional<StoredMemoryView> read_back_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id);

// Stores the inputs one after another (without the near-duplicate check when
// `allow_duplicates`); one result per input, in order. A failed item never
// stops the batch.
std::vector<brain_core::Result<brain_core::MemoryId>> store_batch(brain_core::MasEngine& engine,
                                                                  std::vector<brain_core::MemoryInput> batch,
                                                                  bool allow_duplicates);

struct ProfileFactStored {
  brain_core::MemoryId id;
  bool created = false;
};
brain_core::Result<ProfileFactStored> upsert_profile_fact(brain_core::MasEngine& engine, std::string_view user_id,
                                                          std::string_view key, std::string_view value,
                                                          std::optional<float> importance,
                                                          std::optional<int64_t> ttl_days,
                                                          std::vector<float> embedding);

// Counts one failure in the engine's error counters ("<code>|<label>").
void record_engine_error(brain_core::MasEngine& engine, std::string_view code, std::string_view label);

}  // namespace velmorinth_service::handlers
