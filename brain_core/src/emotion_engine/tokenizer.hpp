// Reader of "tokenizer.json" definitions with a word-level or word-piece
// vocabulary, and the system's built-in tokenizer definition.
//
// Supported parts: normalizers BertNormalizer, Lowercase, StripAccents,
// NFC/NFD/NFKC/NFKD and Sequence; pre-tokenizers BertPreTokenizer,
// WhitespaceSplit and Sequence; models WordLevel and WordPiece. Any other
// part makes the definition fail to load, so a model is never fed ids from a
// tokenizer that only resembles its own. Added tokens, truncation and padding
// are not applied: the analysis frames and pads the ids itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace brain_core {

class Tokenizer {
 public:
  // Builds a tokenizer from a tokenizer.json text (the bytes of the file).
  static Result<std::shared_ptr<const Tokenizer>> from_json(std::string_view json);
  // The built-in definition, parsed once per process.
  static Result<std::shared_ptr<const Tokenizer>> builtin();

  // Token ids of `text` without special tokens. Invalid UTF-8 reads as U+FFFD.
  Result<std::vector<uint32_t>> encode(std::string_view text) const;

  ~Tokenizer();
  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The built-in tokenizer definition as tokenizer.json text.
std::string_view builtin_tokenizer_json();

}  // namespace brain_core
