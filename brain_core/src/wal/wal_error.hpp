// Errors of the write-ahead log: a kind and a message.
//
// The text of an error is its message; the memory engine puts its own words
// in front ("wal append failed: ", "wal replay failed: "). One failure has a
// mark of its own: a sealed payload that no longer opens under the log's key
// (the passphrase or the installation salt changed). A start-up rebuild runs
// the verifying scan first and stops on that mark before it resets any tier.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace brain_core {

enum class WalErrorKind : uint8_t {
  kInvalidInput,  // the caller asked for something the log cannot hold
  kInvalidData,   // the file holds bytes that are not a record
  kOther,         // sealing failed, or the log refuses appends (after a failed sync)
  kOs,            // the operating system refused a file operation
};

struct WalError {
  WalErrorKind kind = WalErrorKind::kOther;
  std::string message;
  // Set only for "wal payload too short" and "wal decrypt failed".
  bool payload_does_not_open = false;

  const std::string& text() const { return message; }
};

template <class T>
using WalResult = Result<T, WalError>;
using WalStatus = Result<void, WalError>;

inline Unexpected<WalError> wal_fail(WalErrorKind kind, std::string message) {
  return Unexpected<WalError>{WalError{kind, std::move(message), false}};
}

// An operating-system failure reported by the file layer as text.
inline Unexpected<WalError> wal_os_fail(std::string message) {
  return wal_fail(WalErrorKind::kOs, std::move(message));
}

}  // namespace brain_core
