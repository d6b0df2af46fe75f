// Batched reads of the engine's maps (see batched_read.hpp).
#include "mas/read/batched_read.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "mas/engine.hpp"

namespace brain_core {

std::vector<MemoryId> snapshot_user_memory_ids(MasEngine& engine, std::string_view user_id) {
  // A copy of the list, not a visit of its records: the hold stays short
  // however many memories the user has.
  return engine.records.lock_quietly()->ids_of_user(user_id);
}

// Walks the whole map under one hold and lists the records live at that moment. A memory
// superseded later is still visited, since next() drops tombstones but not superseded records.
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
  // A size of 0 would make every batch empty: next() would return true without moving on, and
  // read_all() would never end.
  options_.batch_size = std::max<size_t>(options_.batch_size, 1);
}

BatchedReader BatchedReader::of_user(MasEngine& engine, std::string_view user_id, BatchedReadOptions options) {
  BatchedReader reader(engine, snapshot_user_memory_ids(engine, user_id), options);
  // Set only here, so readers built through the constructor or of_all() skip the owner test in
  // next().
  reader.user_ = std::string(user_id);
  return reader;
}

BatchedReader BatchedReader::of_all(MasEngine& engine, BatchedReadOptions options) {
  return BatchedReader(engine, snapshot_memory_ids(engine), options);
}

bool BatchedReader::next(const BatchedReadVisitor& visit) {
  if (done()) return false;
  const size_t begin = next_;
  const size_t end = std::min(ids_.size(), begin + options_.batch_size);
  // Runs before the batch's locks are taken, and not ahead of the first batch, where there is
  // nothing to be between.
  if (begin > 0) mas_test_point(*engine_, MasTestPoint::kBetweenReadBatches, ids_[begin]);

  // Held together for one batch only, in rank order: records, contents, embeddings.
  auto records = engine_->records.lock_quietly();
  std::optional<ContentsPart::Locked> contents;
  if (options_.contents) contents.emplace(engine_->contents.lock_quietly());
  std::optional<EmbeddingsPart::Locked> embeddings;
  if (options_.embeddings) embeddings.emplace(engine_->embeddings.lock_quietly());
  // Asks only about maps this batch holds, because ending early helps no one who waits for another
  // map.
  const auto someone_waits = [&] {
    return engine_->records.has_waiters() || (contents && engine_->contents.has_waiters()) ||
           (embeddings && engine_->embeddings.has_waiters());
  };

  size_t i = begin;
  while (i < end) {
    // The index moves before the id is looked at, so each call gets past at least one id even when
    // a thread is waiting throughout.
    const MemoryId& id = ids_[i++];
    auto rec = records->find(id);
    if (rec != records->end() && !is_tombstone(rec->second) && (!user_ || rec->second.user_id == user_)) {
      const Bytes* content = nullptr;
      if (contents) {
        if (auto c = (**contents).find(id); c != (**contents).end()) content = &c->second;
      }
      const SharedEmbedding* embedding = nullptr;
      if (embeddings) {
        if (auto e = (**embeddings).find(id); e != (**embeddings).end()) embedding = &e->second;
      }
      visit(id, rec->second, content, embedding);
      mas_test_point(*engine_, MasTestPoint::kInReadBatch, id);
    }
    if (someone_waits()) break;
  }
  // Resumes after the last id looked at, not at the planned end. With 600 ids and a batch of 256,
  // a break after the third id leaves 3 here, and the next batch covers 3 to 258.
  next_ = i;
  return true;
}

void BatchedReader::read_all(const BatchedReadVisitor& visit) {
  while (next(visit)) {
  }
}

}  // namespace brain_core
