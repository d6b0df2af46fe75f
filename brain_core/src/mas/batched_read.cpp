// Batched reads of the engine's maps (see batched_read.hpp).
#include "mas/batched_read.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "mas/engine.hpp"

namespace brain_core {

// Walks many memories in two phases: a snapshot copies the ids of live records under one hold of
// the records map, then a reader looks those ids up again batch by batch. The second lookup is
// needed because a record can change or vanish between holds. Between batches a reader carries
// only its position in the id list.
std::vector<MemoryId> snapshot_user_memory_ids(MasEngine& engine, std::string_view user_id) {
  std::vector<MemoryId> ids;
  auto records = engine.records.lock();
  records->for_each_of_user(user_id, [&](const MemoryId& id, const MemoryRecord& r) {
    if (is_live(r)) ids.push_back(id);
  });
  return ids;
}

std::vector<MemoryId> snapshot_memory_ids(MasEngine& engine) {
  std::vector<MemoryId> ids;
  auto records = engine.records.lock();
  ids.reserve(records->live_count());
  for (const auto& [id, r] : *records) {
    if (is_live(r)) ids.push_back(id);
  }
  return ids;
}

BatchedReader::BatchedReader(MasEngine& engine, std::vector<MemoryId> ids, BatchedReadOptions options)
    : engine_(&engine), ids_(std::move(ids)), options_(options) {
  // With a size of 0, `next` would return true without advancing and `read_all` would never end.
  options_.batch_size = std::max<size_t>(options_.batch_size, 1);
}

BatchedReader BatchedReader::of_user(MasEngine& engine, std::string_view user_id, BatchedReadOptions options) {
  return BatchedReader(engine, snapshot_user_memory_ids(engine, user_id), options);
}

BatchedReader BatchedReader::of_all(MasEngine& engine, BatchedReadOptions options) {
  return BatchedReader(engine, snapshot_memory_ids(engine), options);
}

bool BatchedReader::next(const BatchedReadVisitor& visit) {
  if (done()) return false;
  const size_t begin = next_;
  // With 600 ids and a batch size of 256, the batches are [0, 256), [256, 512) and [512, 600).
  const size_t end = std::min(ids_.size(), begin + options_.batch_size);
  // Advanced before any visit, so a visitor that throws does not get the same batch again on the
  // next call.
  next_ = end;
  if (begin > 0) mas_test_point(*engine_, MasTestPoint::kBetweenReadBatches, ids_[begin]);

  // Held together for one batch only, in rank order: records, contents, embeddings.
  auto records = engine_->records.lock();
  // Declared at function scope so that the hold lasts through the whole loop; empty means the map
  // was not asked for.
  std::optional<ContentsPart::Locked> contents;
  if (options_.contents) contents.emplace(engine_->contents.lock());
  std::optional<EmbeddingsPart::Locked> embeddings;
  if (options_.embeddings) embeddings.emplace(engine_->embeddings.lock());

  for (size_t i = begin; i < end; ++i) {
    const MemoryId& id = ids_[i];
    auto rec = records->find(id);
    if (rec == records->end() || is_tombstone(rec->second)) continue;
    const Bytes* content = nullptr;
    if (contents) {
      if (auto c = (**contents).find(id); c != (**contents).end()) content = &c->second;
    }
    const std::vector<float>* embedding = nullptr;
    if (embeddings) {
      if (auto e = (**embeddings).find(id); e != (**embeddings).end()) embedding = &e->second;
    }
    visit(id, rec->second, content, embedding);
  }
  // True means a batch was consumed, even if every id in it was skipped and `visit` never ran.
  return true;
}

void BatchedReader::read_all(const BatchedReadVisitor& visit) {
  while (next(visit)) {
  }
}

}  // namespace brain_core
