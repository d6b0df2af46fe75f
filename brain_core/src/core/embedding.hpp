// An embedding held once in memory: an immutable, reference-counted buffer of
// 32-bit floats. The engine's embeddings map and the semantic store keep the
// same buffer of a memory instead of a copy each.
//
// Made from a vector, a buffer is a block of its own; many made at once
// share one block (core/embedding_block.hpp).
//
// It reads like a const std::vector<float> (size, data, iteration, index,
// comparison by value, a std::span<const float> of it) and is made from one;
// a caller that needs a vector of its own converts it (a copy). A changed
// embedding is a new buffer: nobody writes into a shared one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace brain_core {

class SharedEmbedding {
 public:
  using value_type = float;
  using iterator = const float*;
  using const_iterator = const float*;
  using size_type = size_t;

  SharedEmbedding() = default;
  // Implicit: where a vector was stored, its values are now.
  SharedEmbedding(const std::vector<float>& values) : SharedEmbedding(std::span<const float>(values)) {}
  explicit SharedEmbedding(std::span<const float> values) : size_(values.size()) {
    if (size_ == 0) return;
    // One block for the count and the floats.
    auto buffer = std::make_shared_for_overwrite<float[]>(size_);
    std::copy(values.begin(), values.end(), buffer.get());
    values_ = std::move(buffer);
  }

  // `size` floats at `floats`, read where they lie (a file mapped whole, say)
  // for as long as `owner` is kept alive by any embedding made so: no copy.
  static SharedEmbedding in_place(const std::shared_ptr<const void>& owner, const float* floats, size_t size) {
    if (size == 0) return {};
    return SharedEmbedding(std::shared_ptr<const float[]>(owner, floats), size);
  }
  // Whether `owner` keeps its floats alive (made in_place with it).
  bool kept_by(const std::shared_ptr<const void>& owner) const {
    return values_ && !values_.owner_before(owner) && !owner.owner_before(values_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const float* data() const { return values_.get(); }
  const float* begin() const { return values_.get(); }
  const float* end() const { return values_.get() + size_; }
  float operator[](size_t i) const { return values_[i]; }
  std::span<const float> span() const { return {values_.get(), size_}; }
  // A vector of its own (a copy).
  operator std::vector<float>() const { return std::vector<float>(begin(), end()); }
  // Fetches the line of the buffer's reference count ahead of a copy, which
  // must raise it: a caller copying many buffers asks for all their lines
  // first, so the copies do not wait for them one after another. A buffer
  // made alone keeps its count in the block just before its floats; for one
  // of a shared block this fetches a line nearby, which costs nothing more.
  void prefetch_count() const {
    if (values_) __builtin_prefetch(reinterpret_cast<const char*>(values_.get()) - sizeof(long), 1);
  }
  // Whether two share one buffer (not only equal values).
  bool shares_with(const SharedEmbedding& other) const { return values_ == other.values_ && size_ == other.size_; }

  friend bool operator==(const SharedEmbedding& a, const SharedEmbedding& b) {
    return a.shares_with(b) || std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SharedEmbedding& a, const std::vector<float>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  friend class EmbeddingBlock;
  // `size` floats at `values`, owned by whatever `values` shares ownership of.
  SharedEmbedding(std::shared_ptr<const float[]> values, size_t size) : values_(std::move(values)), size_(size) {}

  std::shared_ptr<const float[]> values_;
  size_t size_ = 0;
};

}  // namespace brain_core
