/*
 * Turns the error types into text in two forms, a display text for people and a one-line debug
 * form. Both take their fixed part from a switch on the kind and the rest from whichever
 * alternative the payload variant holds. The factories in the header pair each kind with one
 * payload type, and the std::get calls here rely on that pairing. Message texts in debug forms go
 * through debug_quote, so a newline in a message does not split the line.
 */
#include "core/error.hpp"

#include <cstdio>

namespace brain_core {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: {
        // C0 controls, DEL, and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F).
        unsigned code = 0x100;
        if (c < 0x20 || c == 0x7f) {
          code = c;
        } else if (c == 0xC2 && i + 1 < text.size()) {
          unsigned char next = static_cast<unsigned char>(text[i + 1]);
          if (next >= 0x80 && next <= 0x9F) {
            code = next;
            // The second byte belongs to the escape just chosen; without this step it would be
            // emitted again.
            ++i;
          }
        }
        // 0x100 is above any value a byte can hold, so it marks that no escape was chosen.
        if (code != 0x100) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", code);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
    }
  }
  out += '"';
  return out;
}

std::string IoError::debug() const {
  return "Os { code: " + std::to_string(code) + ", message: " + debug_quote(message) + " }";
}

std::string SqliteError::debug() const {
  return "SqliteFailure { code: " + std::to_string(code) + ", extended_code: " + std::to_string(extended_code) +
         ", message: " + debug_quote(message) + " }";
}

namespace {

// There is no default case, so a compiler with switch warnings on can point out a new kind that
// lacks a name. The return after the switch serves values outside the enum.
const char* variant_name(BrainError::Kind k) {
  switch (k) {
    case BrainError::Kind::StoreFailed: return "StoreFailed";
    case BrainError::Kind::RetrieveFailed: return "RetrieveFailed";
    case BrainError::Kind::WalError: return "WalError";
    case BrainError::Kind::ArchiveError: return "ArchiveError";
    case BrainError::Kind::SecurityError: return "SecurityError";
    case BrainError::Kind::ConfigError: return "ConfigError";
    case BrainError::Kind::EmbeddingDimMismatch: return "EmbeddingDimMismatch";
    case BrainError::Kind::DuplicateMemory: return "DuplicateMemory";
    case BrainError::Kind::MemoryLimitExceeded: return "MemoryLimitExceeded";
    case BrainError::Kind::NotFound: return "NotFound";
    case BrainError::Kind::DbError: return "DbError";
  }
  return "Unknown";
}

const char* display_prefix(BrainError::Kind k) {
  switch (k) {
    case BrainError::Kind::StoreFailed: return "store failed: ";
    case BrainError::Kind::RetrieveFailed: return "retrieve failed: ";
    case BrainError::Kind::WalError: return "write-ahead log error: ";
    case BrainError::Kind::ArchiveError: return "archive error: ";
    case BrainError::Kind::SecurityError: return "security error: ";
    case BrainError::Kind::ConfigError: return "config error: ";
    case BrainError::Kind::DuplicateMemory: return "duplicate memory: ";
    case BrainError::Kind::NotFound: return "not found: ";
    case BrainError::Kind::DbError: return "database error: ";
    // These two need no prefix because display() builds their whole text before it asks for one.
    case BrainError::Kind::EmbeddingDimMismatch:
    case BrainError::Kind::MemoryLimitExceeded: return "";
  }
  return "";
}

}  // namespace

const std::string& BrainError::message() const {
  // The method returns a reference, so the empty case needs an object that outlives the call.
  static const std::string kEmpty;
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return kEmpty;
}

std::string BrainError::display() const {
  if (kind_ == Kind::MemoryLimitExceeded) return "memory limit exceeded";
  if (kind_ == Kind::EmbeddingDimMismatch) {
    const auto& d = std::get<DimPair>(payload_);
    return "embedding dimension mismatch: expected " + std::to_string(d.expected) + ", got " + std::to_string(d.got);
  }
  std::string out = display_prefix(kind_);
  if (auto* s = std::get_if<std::string>(&payload_)) out += *s;
  else if (auto* io = std::get_if<IoError>(&payload_)) out += io->display();
  else if (auto* db = std::get_if<SqliteError>(&payload_)) out += db->display();
  else if (auto* id = std::get_if<MemoryId>(&payload_)) out += id->to_string();
  return out;
}

std::string BrainError::debug() const {
  std::string name = variant_name(kind_);
  if (kind_ == Kind::MemoryLimitExceeded) return name;
  if (kind_ == Kind::EmbeddingDimMismatch) {
    const auto& d = std::get<DimPair>(payload_);
    return name + " { expected: " + std::to_string(d.expected) + ", got: " + std::to_string(d.got) + " }";
  }
  // An id goes in bare, without the quotes that a text payload gets, so the two stay
  // distinguishable inside the parentheses.
  std::string inner;
  if (auto* s = std::get_if<std::string>(&payload_)) inner = debug_quote(*s);
  else if (auto* io = std::get_if<IoError>(&payload_)) inner = io->debug();
  else if (auto* db = std::get_if<SqliteError>(&payload_)) inner = db->debug();
  else if (auto* id = std::get_if<MemoryId>(&payload_)) inner = id->to_string();
  return name + "(" + inner + ")";
}

std::optional<BrainErrorCause> BrainError::source() const {
  if (auto* io = std::get_if<IoError>(&payload_)) return BrainErrorCause{io->display(), io->debug()};
  if (auto* db = std::get_if<SqliteError>(&payload_)) return BrainErrorCause{db->display(), db->debug()};
  return std::nullopt;
}

}  // namespace brain_core
