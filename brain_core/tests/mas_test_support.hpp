// Fixture verbs of the engine's tests: a small configuration inside a
// temporary folder, an engine built from it, and store inputs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "mas/engine.hpp"
#include "mas/store_input.hpp"

namespace brain_core {

inline constexpr uint64_t kDim = 8;

inline BrainConfig small_config(const std::filesystem::path& dir) {
  BrainConfig c = default_config();
  c.db_path = dir / "brain_state.db";
  c.embedding_dim = kDim;
  c.max_hot_buffer_size = 64;
  c.episodic_mmap_size_bytes = 1 << 16;
  return c;
}

inline std::shared_ptr<MasEngine> open_engine(const BrainConfig& c) {
  auto engine = mas_new(c);
  EXPECT_TRUE(engine.ok()) << (engine ? "" : engine.error());
  return engine ? *engine : nullptr;
}

inline MemoryInput input(std::string text, std::vector<float> embedding = {1, 0, 0, 0, 0, 0, 0, 0}) {
  MemoryInput in;
  in.content = Bytes(text.begin(), text.end());
  in.embedding = std::move(embedding);
  in.context = R"({"infer_emotion": false})";
  return in;
}

inline MemoryInput input_for(std::string text, std::string user, std::vector<float> emb = {1, 0, 0, 0, 0, 0, 0, 0}) {
  MemoryInput in = input(std::move(text), std::move(emb));
  in.user_id = std::move(user);
  return in;
}

// Makes `newer` the next version of `older` in the records map, as an update
// leaves them: older superseded by newer, newer naming older as its previous
// version.
inline void link_versions(MasEngine& engine, const MemoryId& older, const MemoryId& newer) {
  auto records = engine.records.lock();
  MemoryRecord& old_record = records->at(older);
  old_record.flags |= kFlagSuperseded;
  old_record.superseded_by = newer;
  records->at(newer).previous_version_id = older;
}

}  // namespace brain_core
