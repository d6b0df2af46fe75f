// The core library's error type, `BrainError`.
//
// Eleven variants with fixed display texts ("config error: ...", "memory
// limit exceeded", ...), a one-line debug form built from the variant and
// field names, and a cause for the two variants that wrap a lower layer's
// error (`WalError` an I/O error, `DbError` a SQLite error).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "core/memory_id.hpp"

namespace brain_core {

// An operating-system error as the I/O layer reported it.
struct IoError {
  int code = 0;         // errno, 0 when the failure has no OS code
  std::string message;  // the text shown to people

  std::string display() const { return message; }
  std::string debug() const;
  bool operator==(const IoError&) const = default;
};

// A SQLite error as the database layer reported it.
struct SqliteError {
  int code = 0;
  int extended_code = 0;
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
  bool operator==(const SqliteError&) const = default;
};

// The wrapped cause of a WalError or DbError.
struct BrainErrorCause {
  std::string display;
  std::string debug;
};

class BrainError {
 public:
  enum class Kind {
    StoreFailed,
    RetrieveFailed,
    WalError,
    ArchiveError,
    SecurityError,
    ConfigError,
    EmbeddingDimMismatch,
    DuplicateMemory,
    MemoryLimitExceeded,
    NotFound,
    DbError,
  };

  static BrainError store_failed(std::string msg) { return BrainError(Kind::StoreFailed, std::move(msg)); }
  static BrainError retrieve_failed(std::string msg) { return BrainError(Kind::RetrieveFailed, std::move(msg)); }
  static BrainError wal_error(IoError e) { return BrainError(Kind::WalError, std::move(e)); }
  static BrainError archive_error(std::string msg) { return BrainError(Kind::ArchiveError, std::move(msg)); }
  static BrainError security_error(std::string msg) { return BrainError(Kind::SecurityError, std::move(msg)); }
  static BrainError config_error(std::string msg) { return BrainError(Kind::ConfigError, std::move(msg)); }
  static BrainError embedding_dim_mismatch(uint64_t expected, uint64_t got) {
    return BrainError(Kind::EmbeddingDimMismatch, DimPair{expected, got});
  }
  static BrainError duplicate_memory(MemoryId id) { return BrainError(Kind::DuplicateMemory, id); }
  static BrainError memory_limit_exceeded() { return BrainError(Kind::MemoryLimitExceeded, std::monostate{}); }
  static BrainError not_found(MemoryId id) { return BrainError(Kind::NotFound, id); }
  static BrainError db_error(SqliteError e) { return BrainError(Kind::DbError, std::move(e)); }

  Kind kind() const { return kind_; }
  // The text payload of the five text variants; empty for the others.
  const std::string& message() const;

  std::string display() const;
  std::string debug() const;
  // The wrapped error of WalError and DbError; nothing for the other nine variants.
  std::optional<BrainErrorCause> source() const;
  // The SQLite error of a DbError; null for the other ten variants.
  const SqliteError* sqlite_error() const { return std::get_if<SqliteError>(&payload_); }

  bool operator==(const BrainError&) const = default;

 private:
  struct DimPair {
    uint64_t expected;
    uint64_t got;
    bool operator==(const DimPair&) const = default;
  };
  using Payload = std::variant<std::monostate, std::string, IoError, SqliteError, DimPair, MemoryId>;

  BrainError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  Payload payload_;
};

// Free-function spellings used by reporting code.
inline std::string brain_error_display(const BrainError& e) { return e.display(); }
inline std::string brain_error_debug(const BrainError& e) { return e.debug(); }
inline std::optional<BrainErrorCause> brain_error_source(const BrainError& e) { return e.source(); }

inline std::ostream& operator<<(std::ostream& os, const BrainError& e) { return os << e.display(); }

// A text in double quotes with \" \\ \t \r \n \0 and \u{hex} escapes, as debug forms show texts.
std::string debug_quote(std::string_view text);

}  // namespace brain_core
