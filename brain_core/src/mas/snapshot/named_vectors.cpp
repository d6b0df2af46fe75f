/*
 * Checksums the vectors of a semantic state and answers by id whether a vector, or just its count
 * and CRC, is still held. The builder takes runs of ids and vectors, and drops repeated ids only
 * when it finishes. The lookups consult the named vectors first and fall back on those that left,
 * so both must be filled in before the answers count.
 */
#include "mas/snapshot/named_vectors.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/digest.hpp"
#include "core/endian.hpp"

namespace brain_core {

// Both branches give the same value for the same floats, so a CRC stored on one host compares
// equal on a host of the other byte order.
uint32_t floats_crc(std::span<const float> floats) {
  if constexpr (std::endian::native == std::endian::little) {
    return crc32(ByteView(reinterpret_cast<const uint8_t*>(floats.data()), floats.size_bytes()));
  } else {
    Bytes le(floats.size_bytes());
    for (size_t i = 0; i < floats.size(); ++i) store_le32(le.data() + 4 * i, std::bit_cast<uint32_t>(floats[i]));
    return crc32(le);
  }
}

void NamedVectorsBuilder::add(std::span<const MemoryId> ids, std::span<const SharedEmbedding> vectors) {
  const size_t n = std::min(ids.size(), vectors.size());
  std::vector<uint32_t> crcs(n);
  // Isolation keeps this thread, while it waits for the loop, from picking up unrelated outer
  // tasks. Each index is written by one task, so `crcs` needs no lock.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 256), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) crcs[i] = floats_crc(vectors[i].span());
    });
  });
  if (named_.empty()) named_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (vectors[i].empty()) continue;
    // The first vector stays in `named_` until `finish`. Erasing it here would let a third
    // occurrence of the id pass as its only one.
    if (!named_.try_emplace(ids[i], NamedVector{vectors[i], crcs[i]}).second) twice_.insert(ids[i]);
  }
}

NamedVectors NamedVectorsBuilder::finish() && {
  for (const MemoryId& id : twice_) named_.erase(id);
  return std::move(named_);
}

NamedVectors named_vectors_of(std::span<const MemoryId> ids, std::span<const SharedEmbedding> vectors) {
  NamedVectorsBuilder builder;
  builder.add(ids, vectors);
  return std::move(builder).finish();
}

bool SemanticNames::holds(const MemoryId& id, std::span<const float> floats) const {
  // The comparison is by bits: 0.0 and -0.0 differ, while NaNs with equal bits match.
  auto it = named.find(id);
  return it != named.end() && it->second.vector.size() == floats.size() &&
         std::memcmp(it->second.vector.data(), floats.data(), floats.size_bytes()) == 0;
}

bool SemanticNames::still_holds(const MemoryId& id, uint64_t count, uint32_t crc) const {
  // A vector named for the id settles the answer, also when it is no. Without one, absence means
  // "not held" if all are named, and "held unless it left" otherwise.
  if (auto it = named.find(id); it != named.end()) return it->second.vector.size() == count && it->second.crc == crc;
  return !all_named && left_vector(id, count, crc) == nullptr;
}

const SharedEmbedding* SemanticNames::left_vector(const MemoryId& id, uint64_t count, uint32_t crc) const {
  auto it = left.find(id);
  if (it == left.end()) return nullptr;
  for (const SharedEmbedding& v : it->second) {
    // The count is compared first, so the CRC is computed only for vectors of the right length.
    if (v.size() == count && floats_crc(v.span()) == crc) return &v;
  }
  return nullptr;
}

void SemanticNames::add_left(const std::vector<SemanticLeftVector>& vectors) {
  for (const SemanticLeftVector& v : vectors) left[v.id].push_back(v.vector);
}

void SemanticNames::add_still_held(NamedVectors&& earlier) {
  // When every vector is named, an id missing from `named` is not held, and adding it would make
  // the lookups wrong. When the departures are not all known, an earlier vector cannot be shown to
  // be still there.
  if (all_named || !left_complete) return;
  for (auto& [id, v] : earlier) {
    if (named.contains(id) || left_vector(id, v.vector.size(), v.crc) != nullptr) continue;
    named.emplace(id, std::move(v));
  }
}

}  // namespace brain_core
