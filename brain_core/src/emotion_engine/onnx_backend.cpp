/*
 * Loads an emotion model and its tokenizer into a back-end, and keeps up to eight finished
 * back-ends in a process-wide cache. A build takes the identity of both files first, looks for a
 * matching entry, and on a miss loads the tokenizer, opens the runtime and creates the session.
 * Copies of a back-end share one locked session through a shared pointer.
 */
#include "emotion_engine/onnx_backend.hpp"

#include <sys/stat.h>

#include <map>
#include <tuple>

#include "core/file_io.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

// What identifies one version of a file: a replaced or rewritten file differs
// in inode, size or modification time.
struct FileIdentity {
  // Two missing files compare equal, so a back-end built without a tokenizer file still hits the
  // cache until such a file appears.
  bool exists = false;
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0;

  bool operator==(const FileIdentity&) const = default;
};

// stat follows symbolic links, so pointing a link at another file changes the identity. Any stat
// failure, not just absence, yields exists = false.
FileIdentity identify(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true,
          static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

struct CacheEntry {
  FileIdentity model;
  FileIdentity tokenizer;
  OnnxEmotionBackend backend;
};

class BackendCache {
 public:
  // Returns a copy that shares the cached session and tokenizer. An outdated entry counts as a
  // miss and stays until put replaces it under the same key.
  std::optional<OnnxEmotionBackend> find(const std::string& key, const FileIdentity& model,
                                         const FileIdentity& tokenizer) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.model == model) || !(it->second.tokenizer == tokenizer)) {
      return std::nullopt;
    }
    return it->second.backend;
  }

  // When eight entries are held, a new key evicts the first in key order, not the oldest;
  // refreshing a known key evicts nothing. An evicted session lives on while a back-end still
  // points to it.
  void put(const std::string& key, CacheEntry entry) {
    std::lock_guard<std::mutex> lock(mu_);
    // A process configures one model, or a handful over its life: a small
    // bound keeps a stream of changing paths from holding sessions forever.
    if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) entries_.erase(entries_.begin());
    entries_.insert_or_assign(key, std::move(entry));
  }

 private:
  static constexpr size_t kMaxEntries = 8;
  std::mutex mu_;
  std::map<std::string, CacheEntry> entries_;
};

BackendCache& backend_cache() {
  static BackendCache* cache = new BackendCache();  // never destroyed: sessions outlive static teardown
  return *cache;
}

Result<std::shared_ptr<const Tokenizer>> load_tokenizer(const fs::path& model_path, const fs::path& tokenizer_path,
                                                        const FileIdentity& tokenizer_id) {
  // Only a tokenizer file that cannot be found selects the built-in one; a file that exists but
  // fails to read or parse is an error.
  if (!tokenizer_id.exists) {
    auto builtin = Tokenizer::builtin();
    if (!builtin) {
      return fail("failed to load bundled tokenizer fallback for emotion model " + model_path.string() + ": " +
                  builtin.error());
    }
    return builtin;
  }
  auto bytes = read_file(tokenizer_path);
  if (!bytes) {
    return fail("failed to read tokenizer next to emotion model " + tokenizer_path.string() + ": " + bytes.error());
  }
  auto parsed = Tokenizer::from_json(as_chars(*bytes));
  if (!parsed) return fail("failed to parse tokenizer at " + tokenizer_path.string() + ": " + parsed.error());
  return parsed;
}

}  // namespace

fs::path tokenizer_path_for(const fs::path& model_path) {
  fs::path parent = model_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "tokenizer.json";
}

Result<OnnxEmotionBackend> build_onnx_backend(const fs::path& model_path, const std::optional<std::string>& library) {
  const fs::path tokenizer_path = tokenizer_path_for(model_path);
  // Taken before either file is read: if a file is replaced during the load, the entry holds the
  // old identity and the next build loads again.
  const FileIdentity model_id = identify(model_path);
  const FileIdentity tokenizer_id = identify(tokenizer_path);
  // The newline keeps the two parts apart; without it, "ab" with "c" and "a" with "bc" would give
  // the same key.
  const std::string key = model_path.string() + '\n' + library.value_or("");
  if (model_id.exists) {
    if (auto hit = backend_cache().find(key, model_id, tokenizer_id)) return std::move(*hit);
  }

  auto tokenizer = load_tokenizer(model_path, tokenizer_path, tokenizer_id);
  if (!tokenizer) return fail(tokenizer.error());

  auto runtime = OnnxRuntime::open(library);
  if (!runtime) return fail("failed to create ONNX session builder: " + runtime.error());
  auto options = (*runtime)->create_session_options();
  if (!options) return fail("failed to create ONNX session builder: " + options.error());
  if (Status s = options->enable_all_optimizations(); !s) {
    return fail("failed to configure ONNX graph optimization: " + s.error());
  }
  auto session = (*runtime)->create_session(*options, model_path);
  if (!session) return fail("failed to load ONNX model " + model_path.string() + ": " + session.error());

  OnnxEmotionBackend backend;
  for (const std::string& name : (*session)->input_names()) {
    if (name == "token_type_ids") backend.has_token_type_ids = true;
  }
  backend.output_names = (*session)->output_names();
  backend.max_len = 64;
  backend.tokenizer = std::move(*tokenizer);
  // The mutex sits beside the session in one shared object, so all copies of this back-end contend
  // for the same lock.
  backend.session = std::make_shared<LockedOnnxSession>();
  backend.session->session = std::move(*session);
  if (model_id.exists) backend_cache().put(key, CacheEntry{model_id, tokenizer_id, backend});
  return backend;
}

}  // namespace brain_core
