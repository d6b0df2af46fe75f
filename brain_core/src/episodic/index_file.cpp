// episodic.idx, the episodic store's entry list, in the record encoding:
//
//   u64 entry count, then per entry (36 bytes):
//     16 bytes  memory id, raw
//     u32       slot
//     u32       payload length
//     f32       emotion score
//     i64       last access, microseconds since the Unix epoch
//
// All little-endian, no header: the file is 8 + 36 x count bytes, and an empty
// list is eight zero bytes. The store replaces the file atomically (sibling
// temporary, fsync, rename), so a reader sees the old list or the new one.
//
// A piece of the list's delta file (episodic.snap.idx.delta; the piece's own
// header is the delta file's, mas/snapshot/delta_file.cpp) says what changed
// since the list before it:
//
//   u64 entry count n after the piece
//   u64 k, the entries that follow
//   k times: u64 position (ascending, below n), then the entry at that
//            position, 36 bytes as above
//
// The list after the piece is the list before it cut or extended to n
// entries, with each listed position set to its entry. Every position from
// the earlier count to n is listed (an entry appended since); positions a
// removal moved an entry into are listed like any other change.
#include "episodic/index_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/endian.hpp"
#include "core/file_io.hpp"

namespace brain_core {

namespace {

void encode_index_entry(const EpisodicIndexEntry& e, uint8_t* p) {
  std::copy(e.memory_id.bytes.begin(), e.memory_id.bytes.end(), p);
  store_le32(p + 16, e.slot);
  store_le32(p + 20, e.len);
  store_le_f32(p + 24, e.emotion_score);
  store_le64(p + 28, static_cast<uint64_t>(e.last_accessed));
}

constexpr size_t kEntriesPieceItem = 8 + EPISODIC_INDEX_ENTRY_SIZE;

}  // namespace

Bytes encode_episodic_index(const std::vector<EpisodicIndexEntry>& entries) {
  Bytes out(8 + EPISODIC_INDEX_ENTRY_SIZE * entries.size());
  uint8_t* p = out.data();
  store_le64(p, entries.size());
  p += 8;
  for (const auto& e : entries) {
    encode_index_entry(e, p);
    p += EPISODIC_INDEX_ENTRY_SIZE;
  }
  return out;
}


Bytes encode_episodic_entries_piece(const std::vector<EpisodicIndexEntry>& entries,
                                    std::span<const uint32_t> positions) {
  Bytes out(16 + kEntriesPieceItem * positions.size());
  uint8_t* p = out.data();
  store_le64(p, entries.size());
  store_le64(p + 8, positions.size());
  p += 16;
  for (uint32_t pos : positions) {
    store_le64(p, pos);
    encode_index_entry(entries[pos], p + 8);
    p += kEntriesPieceItem;
  }
  return out;
}

Status apply_episodic_entries_piece(std::vector<EpisodicIndexEntry>& entries, ByteView payload) {
  if (payload.size() < 16) return fail("the piece is shorter than its header");
  const uint64_t count = load_le64(payload.data()), listed = load_le64(payload.data() + 8);
  if (listed > (payload.size() - 16) / kEntriesPieceItem || payload.size() != 16 + listed * kEntriesPieceItem) {
    return fail("the piece's length does not match its entries");
  }
  // Checked whole before the list changes: positions ascending and below
  // the count, every appended position listed.
  const uint64_t before = entries.size();
  uint64_t appended = 0;
  for (uint64_t i = 0; i < listed; ++i) {
    const uint64_t pos = load_le64(payload.data() + 16 + i * kEntriesPieceItem);
    if (pos >= count || (i > 0 && pos <= load_le64(payload.data() + 16 + (i - 1) * kEntriesPieceItem))) {
      return fail("the piece lists a position out of order or past its count");
    }
    if (pos >= before) ++appended;
  }
  if (count > before && appended != count - before) return fail("the piece leaves appended entries unset");
  entries.resize(count);
  for (uint64_t i = 0; i < listed; ++i) {
    const uint8_t* item = payload.data() + 16 + i * kEntriesPieceItem;
    size_t at = 0;
    entries[load_le64(item)] = *decode_episodic_index_entry(ByteView(item + 8, EPISODIC_INDEX_ENTRY_SIZE), &at);
  }
  return {};
}

Result<EpisodicIndexEntry> decode_episodic_index_entry(ByteView bytes, size_t* pos) {
  if (bytes.size() - *pos < EPISODIC_INDEX_ENTRY_SIZE) return fail("end of input");
  const uint8_t* p = bytes.data() + *pos;
  EpisodicIndexEntry e;
  e.memory_id = MemoryId::from_bytes(p);
  e.slot = load_le32(p + 16);
  e.len = load_le32(p + 20);
  e.emotion_score = load_le_f32(p + 24);
  e.last_accessed = static_cast<int64_t>(load_le64(p + 28));
  *pos += EPISODIC_INDEX_ENTRY_SIZE;
  return e;
}

Result<std::vector<EpisodicIndexEntry>> decode_episodic_index(ByteView bytes) {
  if (bytes.size() < 8) return fail("end of input");
  uint64_t count = load_le64(bytes.data());
  size_t pos = 8;
  std::vector<EpisodicIndexEntry> entries;
  // A damaged count must not reserve more than the bytes present can hold.
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, (bytes.size() - 8) / EPISODIC_INDEX_ENTRY_SIZE)));
  for (uint64_t i = 0; i < count; ++i) {
    auto e = decode_episodic_index_entry(bytes, &pos);
    if (!e.ok()) return fail(std::move(e).error());
    entries.push_back(*e);
  }
  return entries;
}

Result<std::vector<EpisodicIndexEntry>> load_episodic_index(const std::filesystem::path& path) {
  auto data = read_file_if_exists(path);
  if (!data.ok()) return fail(std::move(data).error());
  if (!data->has_value()) return std::vector<EpisodicIndexEntry>{};
  auto entries = decode_episodic_index(**data);
  if (!entries.ok()) return fail("invalid episodic index " + path.string() + ": " + entries.error());
  return entries;
}

Status check_episodic_index_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(io_error_text("stat", path, errno));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < 8) return fail(std::to_string(size) + " bytes, shorter than its entry count");
  auto file = File::open(path, O_RDONLY);
  if (!file.ok()) return fail(std::move(file).error());
  uint8_t count_bytes[8];
  if (Status read = file->pread_exact(0, count_bytes, sizeof count_bytes); !read.ok()) return read;
  const uint64_t count = load_le64(count_bytes);
  if (count > (size - 8) / EPISODIC_INDEX_ENTRY_SIZE) {
    return fail(std::to_string(size) + " bytes, too short for the " + std::to_string(count) +
                " entries its count names");
  }
  return {};
}

}  // namespace brain_core
