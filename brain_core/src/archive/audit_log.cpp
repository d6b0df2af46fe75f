// audit.log and audit.chain.
//
// AuditEntry in the record encoding, fields in this order:
//   timestamp  u64, microseconds ("STORE": the memory's archiving time; "READ",
//              "DELETE": the current time)
//   op         text
//   id         UUID value (u64 16, then the 16 id bytes)
//   checksum   u32, CRC-32 (IEEE) of this entry encoded with checksum 0
// 44 bytes plus the length of op: 49 for "STORE", 48 for "READ", 50 for "DELETE".
//
// A frame of audit.log (little-endian; frames follow each other with nothing
// between them, no file header), n + 44 bytes:
//   0       4   AUDIT_MAGIC
//   4       4   n, the length of the encoded entry
//   8       n   the encoded entry, checksum filled in
//   8 + n   4   the checksum again
//   12 + n  32  the chain head after this frame
//
// The chain starts from 32 zero bytes; the head after a frame is SHA-256 of
// the previous head, the n entry bytes and the 4 checksum bytes. audit.chain
// holds exactly the 32 bytes of the current head; it is replaced by writing
// audit.tmp and renaming it over audit.chain, so a reader sees the old or the
// new head, never a mix. It is not synced: the log it describes is not synced
// either, and syncing it would put two disk syncs into every archive read.
// Nor is it replaced after every frame: at the first frame 100 ms (monotonic)
// after its last save, once 1,024 frames wait unsaved, when the engine's
// durable writes run out of work, and at close. A file rename per frame cost
// more than the frame itself.
//
// Each frame is written with one write, and a failed write is cut back, so a
// killed process leaves whole frames. It can die between writing a frame and
// renaming audit.tmp, leaving audit.chain one or more frames behind the log;
// the next open then walks back from the end of the log to the frame that
// follows the saved head, checks the chain forward from it and takes the
// log's last head, so the chain continues from the last complete frame. An
// audit.chain of the wrong length is not trusted at all: the chain then
// starts again from zero and the log is not consulted.
#include "archive/audit_log.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdio>
#include <vector>

#include "archive/archive.hpp"
#include "core/file_io.hpp"
#include "core/text/text_codec.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFrameHeaderSize = 8;              // magic and n
constexpr size_t kFrameTrailerSize = 4 + 32;        // checksum and head
constexpr size_t kEntryFixedSize = 8 + 8 + 24 + 4;  // timestamp, op length, id, checksum
// Entries hold one short operation name; anything longer is damage.
constexpr size_t kMaxEntrySize = 1024;
// How far back from the end of the log the open looks for the saved head.
constexpr size_t kCatchUpFrames = 4096;
constexpr std::array<std::string_view, 3> kOps = {"STORE", "READ", "DELETE"};
constexpr size_t kLongestFrameSize = kFrameHeaderSize + kEntryFixedSize + 6 + kFrameTrailerSize;  // "DELETE"

std::string at_offset(uint64_t offset, std::string_view what) {
  return "audit.log: frame at offset " + std::to_string(offset) + ": " + std::string(what);
}

// Forward-only reads of a file in large pieces.
class ChunkedReader {
 public:
  ChunkedReader(const File& file, uint64_t size) : file_(file), size_(size) {}

  // The `n` bytes at `offset`; offsets never move backwards.
  Result<ByteView> view(uint64_t offset, size_t n) {
    if (offset > size_ || n > size_ - offset) return fail(std::string("unexpected end of file"));
    if (offset < buf_offset_ || offset + n > buf_offset_ + buf_.size()) {
      const uint64_t want = std::min<uint64_t>(size_ - offset, std::max<size_t>(n, kChunk));
      buf_.resize(static_cast<size_t>(want));
      Status s = file_.pread_exact(offset, buf_.data(), buf_.size());
      if (!s.ok()) return fail(std::move(s).error());
      buf_offset_ = offset;
    }
    return ByteView(buf_).subspan(static_cast<size_t>(offset - buf_offset_), n);
  }

 private:
  static constexpr size_t kChunk = 1u << 20;
  const File& file_;
  uint64_t size_;
  Bytes buf_;
  uint64_t buf_offset_ = 0;
};

}  // namespace

Bytes encode_audit_entry(const AuditEntry& e) {
  return codec_encode([&](CodecWriter& w) { w.u64(e.timestamp).str(e.op).uuid(e.id).u32(e.checksum); });
}

Decoded<AuditEntry> decode_audit_entry(ByteView bytes) {
  return codec_decode<AuditEntry>(
      bytes, [](CodecReader& r, AuditEntry& e) { r.u64(e.timestamp).str(e.op).uuid(e.id).u32(e.checksum); });
}

Digest32 audit_next_head(const Digest32& previous, ByteView entry, uint32_t checksum) {
  Sha256 h;
  h.update(previous);
  h.update(entry);
  CodecWriter w(4);
  w.u32(checksum);
  h.update(w.view());
  return h.finish();
}

Result<AuditFrame> parse_audit_frame(ByteView bytes) {
  if (bytes.size() < kFrameHeaderSize) return fail("torn frame (" + std::to_string(bytes.size()) + " bytes)");
  CodecReader header(bytes.first(kFrameHeaderSize));
  uint32_t magic = 0, n = 0;
  header.u32(magic).u32(n);
  if (magic != AUDIT_MAGIC) return fail(std::string("bad magic"));
  if (n < kEntryFixedSize || n > kMaxEntrySize) return fail("implausible entry length " + std::to_string(n));
  const size_t size = kFrameHeaderSize + n + kFrameTrailerSize;
  if (bytes.size() < size)
    return fail("torn frame (" + std::to_string(bytes.size()) + " of " + std::to_string(size) + " bytes)");

  AuditFrame frame;
  frame.size = size;
  frame.entry_bytes = bytes.subspan(kFrameHeaderSize, n);
  auto entry = decode_audit_entry(frame.entry_bytes);
  if (!entry.ok()) return fail("undecodable entry: " + entry.error().message());
  frame.entry = std::move(*entry);
  CodecReader trailer(bytes.subspan(kFrameHeaderSize + n, kFrameTrailerSize));
  trailer.u32(frame.checksum).fixed(frame.head);

  // The checksum is the entry's last field: the CRC covers the entry with those 4 bytes zeroed.
  Bytes zeroed(frame.entry_bytes.begin(), frame.entry_bytes.end());
  std::fill(zeroed.end() - 4, zeroed.end(), uint8_t{0});
  const uint32_t crc = crc32(zeroed);
  if (frame.entry.checksum != crc || frame.checksum != crc) return fail(std::string("checksum mismatch"));
  return frame;
}

Result<AuditChainCheck> audit_verify_chain(const fs::path& folder) {
  auto log = File::open(folder / AUDIT_LOG_FILE, O_RDONLY);
  if (!log.ok()) return fail(std::move(log).error());
  auto size = log->size();
  if (!size.ok()) return fail(std::move(size).error());

  AuditChainCheck check;
  ChunkedReader reader(*log, *size);
  uint64_t offset = 0;
  while (offset < *size) {
    const size_t left =
        static_cast<size_t>(std::min<uint64_t>(*size - offset, kFrameHeaderSize + kMaxEntrySize + kFrameTrailerSize));
    auto bytes = reader.view(offset, left);
    if (!bytes.ok()) return fail(at_offset(offset, bytes.error()));
    auto frame = parse_audit_frame(*bytes);
    if (!frame.ok()) return fail(at_offset(offset, frame.error()));
    check.head = audit_next_head(check.head, frame->entry_bytes, frame->checksum);
    if (check.head != frame->head) return fail(at_offset(offset, "chain head does not follow from the frame before"));
    ++check.frames;
    offset += frame->size;
  }

  auto saved = read_file(folder / AUDIT_CHAIN_FILE);
  if (!saved.ok()) return fail(std::move(saved).error());
  if (saved->size() != check.head.size()) {
    return fail("audit.chain holds " + std::to_string(saved->size()) + " bytes instead of 32");
  }
  if (!std::equal(saved->begin(), saved->end(), check.head.begin())) {
    return fail("audit.chain " + hex_encode(*saved) + " is not the head after the last frame of audit.log (" +
                hex_encode(check.head) + ")");
  }
  return check;
}

Status Archive::audit_append(std::string_view op, const MemoryId& id, uint64_t time_micros) {
  AuditEntry entry{time_micros, std::string(op), id, 0};
  entry.checksum = crc32(encode_audit_entry(entry));
  const Bytes entry_bytes = encode_audit_entry(entry);
  const Digest32 head = audit_next_head(chain_head_, entry_bytes, entry.checksum);

  CodecWriter frame(kFrameHeaderSize + entry_bytes.size() + kFrameTrailerSize);
  frame.u32(AUDIT_MAGIC).u32(static_cast<uint32_t>(entry_bytes.size())).raw(entry_bytes);
  frame.u32(entry.checksum).fixed(head);
  const ByteView parts[] = {frame.view()};
  auto written = audit_file_.append_bytes(parts);
  // A failed write is cut back off the log: the head stays where it was.
  if (!written.ok()) return fail(std::move(written).error());
  chain_head_ = head;
  ++unsaved_frames_;
  const int64_t now = options_.clock->monotonic_nanos();
  if (!chain_saved_at_ || unsaved_frames_ >= ARCHIVE_CHAIN_SAVE_MAX_FRAMES ||
      now - *chain_saved_at_ >= options_.chain_save_interval_nanos) {
    audit_chain_save();
  }
  return {};
}

void Archive::audit_chain_flush() {
  if (unsaved_frames_ > 0) audit_chain_save();
}

void Archive::audit_chain_save() {
  // Counted as saved even when the write fails: the next save is tried at
  // the next interval, not at every frame.
  unsaved_frames_ = 0;
  chain_saved_at_ = options_.clock->monotonic_nanos();
  const fs::path tmp = path_of(AUDIT_TMP_FILE);
  {
    auto f = File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!f.ok()) return;
    if (!f->pwrite_all(0, chain_head_).ok()) return;
    if (!f->close().ok()) return;
  }
  std::error_code ec;
  fs::rename(tmp, path_of(AUDIT_CHAIN_FILE), ec);
}

void Archive::load_chain_head() {
  chain_head_ = Digest32{};
  auto saved = read_file_if_exists(path_of(AUDIT_CHAIN_FILE));
  if (!saved.ok()) return;
  if (saved->has_value()) {
    if ((*saved)->size() != chain_head_.size()) return;
    std::copy((*saved)->begin(), (*saved)->end(), chain_head_.begin());
  }

  const uint64_t size = audit_file_.size();
  if (size == 0) return;
  if (size >= chain_head_.size()) {
    Digest32 last{};
    if (audit_file_.read_exact(size - last.size(), last.data(), last.size()).ok() && last == chain_head_) return;
  }

  // The log ends past the saved head: find the frame that follows it.
  const uint64_t window_start = size - std::min<uint64_t>(size, kCatchUpFrames * kLongestFrameSize);
  Bytes window(static_cast<size_t>(size - window_start));
  if (!audit_file_.read_exact(window_start, window.data(), window.size()).ok()) return;
  std::vector<AuditFrame> newer;  // newest first
  size_t pos = window.size();
  bool anchored = false;
  while (pos > 0 && !anchored) {
    std::optional<AuditFrame> found;
    for (std::string_view op : kOps) {
      const size_t frame_size = kFrameHeaderSize + kEntryFixedSize + op.size() + kFrameTrailerSize;
      if (frame_size > pos) continue;
      auto frame = parse_audit_frame(ByteView(window).subspan(pos - frame_size));
      if (frame.ok() && frame->size == frame_size && frame->entry.op == op) {
        found = std::move(*frame);
        break;
      }
    }
    if (!found) break;
    pos -= found->size;
    newer.push_back(std::move(*found));
    const bool at_log_start = window_start + pos == 0;
    anchored = at_log_start ? chain_head_ == Digest32{}
                            : pos >= chain_head_.size() && std::equal(chain_head_.begin(), chain_head_.end(),
                                                                      window.begin() + (pos - chain_head_.size()));
    if (at_log_start) break;
  }
  if (!anchored) {
    log_->warn("audit.chain is not the head of the last frame in audit.log; the chain continues from audit.chain");
    return;
  }
  Digest32 head = chain_head_;
  for (auto it = newer.rbegin(); it != newer.rend(); ++it) {
    head = audit_next_head(head, it->entry_bytes, it->checksum);
    if (head != it->head) {
      log_->warn("audit.log frames after the head in audit.chain do not chain; the chain continues from audit.chain");
      return;
    }
  }
  log_->warn("audit.chain was {} frame(s) behind audit.log; the chain continues from the last frame", newer.size());
  chain_head_ = head;
  audit_chain_save();
}

}  // namespace brain_core
