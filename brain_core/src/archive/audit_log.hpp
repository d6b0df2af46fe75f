// The archive's audit log: one frame per successful store, read and delete,
// each carrying a small entry (time, operation, memory id), its CRC-32 and
// the new head of a SHA-256 hash chain over every frame since the chain
// began. The head is also kept in audit.chain beside the log. Layouts are
// described in audit_log.cpp; appending is a member of `Archive`.
//
// `audit_verify_chain` walks a log from its start and checks every frame and
// the chain up to the head in audit.chain, so a changed, removed or inserted
// byte anywhere in the log is found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "core/encoding.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"

namespace brain_core {

// The first four bytes of every frame (54 44 55 41 on disk).
inline constexpr uint32_t AUDIT_MAGIC = 0x41554454;

struct AuditEntry {
  uint64_t timestamp = 0;  // microseconds
  std::string op;          // "STORE", "READ" or "DELETE"
  MemoryId id;
  uint32_t checksum = 0;  // CRC-32 of this entry encoded with checksum 0

  bool operator==(const AuditEntry&) const = default;
};

Bytes encode_audit_entry(const AuditEntry& entry);
Decoded<AuditEntry> decode_audit_entry(ByteView bytes);

// The chain head after a frame: SHA-256 of the previous head, the entry bytes
// (checksum filled in) and the checksum as 4 little-endian bytes.
Digest32 audit_next_head(const Digest32& previous, ByteView entry, uint32_t checksum);

// One frame of the log, as read back.
struct AuditFrame {
  AuditEntry entry;
  ByteView entry_bytes;  // into the bytes the frame was parsed from
  uint32_t checksum = 0;
  Digest32 head{};
  size_t size = 0;  // bytes of the whole frame
};

// Parses the frame at the start of `bytes`: its magic, length, entry, both
// checksums (which must agree with the CRC-32 of the entry) and head. The
// chain itself is not checked. Fails with a text saying what is wrong.
Result<AuditFrame> parse_audit_frame(ByteView bytes);

struct AuditChainCheck {
  uint64_t frames = 0;
  Digest32 head{};  // the head after the last frame (zero for an empty log)
};

// Checks audit.log in `folder` from its first byte to its last: every frame
// whole and well formed, each head the chain of the one before (from 32 zero
// bytes), and the last head equal to audit.chain. Fails with a text naming
// the offset of the first fault.
Result<AuditChainCheck> audit_verify_chain(const std::filesystem::path& folder);

}  // namespace brain_core
