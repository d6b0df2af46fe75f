#include "handlers/memory_engine.hpp"

#include "mas/engine.hpp"
#include "mas/history.hpp"
#include "mas/metrics.hpp"
#include "mas/views.hpp"

namespace velmorinth_service::handlers {

std::optional<StoredMemoryView> read_back_memory(brain_core::MasEngine& engine, const brain_core::MemoryId& id) {
  auto hit = brain_core::mas_get_memory(engine, id);
  if (!hit.ok()) return std::nullopt;
  const brain_core::MemoryRecord& r = hit.value().record;
  return StoredMemoryView{std::string(brain_core::primary_emotion_label(r.primary_emotion)), r.valence, r.arousal,
                          r.importance};
}

std::vector<brain_core::Result<brain_core::MemoryId>> store_batch(brain_core::MasEngine& engine,
                                                                  std::vector<brain_core::MemoryInput> batch,
                                                                  bool allow_duplicates) {
  std::vector<brain_core::Result<brain_core::MemoryId>> results;
  results.reserve(batch.size());
  for (brain_core::MemoryInput& input : batch) {
    results.push_back(allow_duplicates ? brain_core::mas_store_allow_duplicates(engine, std::move(input))
                                       : brain_core::mas_store(engine, std::move(input)));
  }
  return results;
}

brain_core::Result<ProfileFactStored> upsert_profile_fact(brain_core::MasEngine& engine, std::string_view user_id,
                                                          std::string_view key, std::string_view value,
                                                          std::optional<float> importance,
                                                          std::optional<int64_t> ttl_days,
                                                          std::vector<float> embedding) {
  auto r = brain_core::mas_upsert_profile_fact(engine, user_id, key, value, importance, ttl_days, std::move(embedding));
  if (!r.ok()) return brain_core::fail(std::move(r).error());
  return ProfileFactStored{r.value().id, r.value().created};
}

void record_engine_error(brain_core::MasEngine& engine, std::string_view code, std::string_view label) {
  brain_core::mas_record_error(engine.metrics, code, label);
}

}  // namespace velmorinth_service::handlers
