// semantic_payloads.dat is a plain sequence of records, nothing before,
// between or after them:
//
//   length  u32 little-endian, L
//   bytes   L bytes: a sealed payload (12-byte nonce, AES-256-GCM ciphertext,
//           16-byte tag, no associated data) when the store has a data key,
//           the content itself otherwise
//
// Records are only ever appended. semantic_payloads.idx maps the 16 bytes of
// a memory id to 8 bytes: the little-endian u64 offset of the length word of
// the id's latest record. A record that no index entry points at (an older
// copy, a deleted or pruned id, the torn tail of a failed write) is dead and
// disappears at the next compaction.
#include "semantic/payload_log.hpp"

#include <fcntl.h>
#include <sys/uio.h>

#include <array>

#include "core/endian.hpp"
#include "core/kv_index.hpp"

namespace brain_core {

namespace {

constexpr size_t kLengthSize = 4;
constexpr size_t kOffsetSize = 8;

ByteView key_of(const MemoryId& id) { return ByteView(id.bytes.data(), id.bytes.size()); }

}  // namespace

PayloadLog::PayloadLog() = default;
PayloadLog::PayloadLog(PayloadLog&&) noexcept = default;
PayloadLog& PayloadLog::operator=(PayloadLog&&) noexcept = default;
PayloadLog::~PayloadLog() = default;

PayloadLog::PayloadLog(File file, std::unique_ptr<KvIndex> index) : file_(std::move(file)), index_(std::move(index)) {}

Result<PayloadLog> PayloadLog::open(const std::filesystem::path& file, const std::filesystem::path& index, Mode mode) {
  // O_APPEND: every record lands at the end, wherever an earlier failed
  // write left the file.
  int flags = O_RDWR | O_CREAT | O_APPEND;
  if (mode == Mode::kTruncate) flags |= O_TRUNC;
  auto f = File::open(file, flags, 0644);
  if (!f.ok()) return fail(std::move(f).error());
  auto kv = KvIndex::open(index);
  if (!kv.ok()) return fail(std::move(kv).error());
  return PayloadLog(std::move(*f), std::move(*kv));
}

Status PayloadLog::append(const MemoryId& id, ByteView content, const std::optional<DataKey>& key) {
  if (!is_open()) return fail("semantic payload log is closed");
  Bytes sealed;
  ByteView stored = content;
  if (key) {
    auto s = seal_payload(*key, content, kSemanticSealTexts);
    if (!s.ok()) return fail(std::move(s).error());
    sealed = std::move(*s);
    stored = sealed;
  }
  if (stored.size() > kMaxPayloadRecord) return fail("semantic payload too large: " + std::to_string(content.size()));

  auto offset = file_.size();
  if (!offset.ok()) return fail(std::move(offset).error());
  std::array<uint8_t, kLengthSize> length;
  store_le32(length.data(), static_cast<uint32_t>(stored.size()));
  const std::array<struct iovec, 2> parts{
      {{length.data(), length.size()}, {const_cast<uint8_t*>(stored.data()), stored.size()}}};
  Status written = file_.append(parts);
  if (!written.ok()) return written;

  std::array<uint8_t, kOffsetSize> value;
  store_le64(value.data(), *offset);
  // A stored id's entry moves to its newest record.
  return index_->put(key_of(id), value);
}

Result<std::optional<Bytes>> PayloadLog::read(const MemoryId& id, const std::optional<DataKey>& key) const {
  if (!is_open()) return fail("semantic payload log is closed");
  auto value = index_->get(key_of(id));
  if (!value.ok()) return fail(std::move(value).error());
  if (!value->has_value()) return std::optional<Bytes>();
  if ((*value)->size() != kOffsetSize) return fail("invalid offset length");
  const uint64_t offset = load_le64((*value)->data());

  std::array<uint8_t, kLengthSize> length;
  Status s = file_.pread_exact(offset, length.data(), length.size());
  if (!s.ok()) return fail(std::move(s).error());
  const uint64_t n = load_le32(length.data());
  // The length word is checked against the file before anything is
  // allocated for it: a damaged word must not cost gigabytes.
  auto size = file_.size();
  if (!size.ok()) return fail(std::move(size).error());
  if (offset + kLengthSize > *size || n > *size - offset - kLengthSize) {
    return fail("read " + file_.path().string() + ": unexpected end of file");
  }
  Bytes stored(static_cast<size_t>(n));
  s = file_.pread_exact(offset + kLengthSize, stored.data(), stored.size());
  if (!s.ok()) return fail(std::move(s).error());
  if (!key) return std::optional<Bytes>(std::move(stored));

  auto opened = open_sealed_payload(*key, stored, kSemanticSealTexts);
  if (!opened.ok()) return fail(std::move(opened).error());
  return std::optional<Bytes>(std::move(*opened));
}

Result<bool> PayloadLog::remove(const MemoryId& id) {
  if (!is_open()) return fail("semantic payload log is closed");
  auto old = index_->remove(key_of(id));
  if (!old.ok()) return fail(std::move(old).error());
  return old->has_value();
}

Status PayloadLog::sync() {
  if (!is_open()) return fail("semantic payload log is closed");
  Status s = file_.datasync();
  if (!s.ok()) return s;
  return index_->flush();
}

Result<uint64_t> PayloadLog::size() const {
  if (!is_open()) return fail("semantic payload log is closed");
  return file_.size();
}

void PayloadLog::close() {
  if (index_) (void)index_->close();
  index_.reset();
  (void)file_.close();
}

}  // namespace brain_core
