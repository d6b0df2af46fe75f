#include "wal/wal_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/endian.hpp"
#include "wal/wal_segments.hpp"

namespace brain_core {

namespace fs = std::filesystem;

// The reader's way into the log's state.
struct WalReaderAccess {
  static File& file(WriteAheadLog& l) { return l.file_; }
  static const std::optional<DataKey>& key(const WriteAheadLog& l) { return l.key_; }
  static WalVerified& verified(WriteAheadLog& l) { return l.verified_; }
  static spdlog::logger& log(WriteAheadLog& l) { return *l.log_; }
  static const Clock& clock(const WriteAheadLog& l) { return *l.clock_; }
  // A repair cut the live file back to `length`.
  static void live_cut_to(WriteAheadLog& l, uint64_t length) { l.size_ = length; }
};

namespace {

using Access = WalReaderAccess;

constexpr size_t kReadChunk = size_t{1} << 20;

// Serves byte ranges of one file from a read-ahead buffer, so a walk over
// many small records costs one pread per chunk instead of several per record.
class WalChunkReader {
 public:
  explicit WalChunkReader(const File& file) : file_(file) {
    ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  // The bytes [offset, offset + n), fewer when the file (of length `file_len`)
  // ends first. Valid until the next call.
  WalResult<ByteView> view(uint64_t offset, uint64_t n, uint64_t file_len) {
    if (offset >= file_len || n == 0) return ByteView();
    const uint64_t want = std::min(n, file_len - offset);
    if (offset >= buf_offset_ && offset + want <= buf_offset_ + buf_len_) {
      return ByteView(buf_).subspan(offset - buf_offset_, want);
    }
    const size_t read_len = static_cast<size_t>(std::max<uint64_t>(want, std::min<uint64_t>(kReadChunk, file_len - offset)));
    if (buf_.size() < read_len) buf_.resize(read_len);
    auto got = file_.pread_some(offset, buf_.data(), read_len);
    if (!got.ok()) {
      buf_len_ = 0;
      return wal_os_fail(std::move(got).error());
    }
    buf_offset_ = offset;
    buf_len_ = *got;
    return ByteView(buf_).subspan(0, std::min<uint64_t>(want, buf_len_));
  }

 private:
  const File& file_;
  Bytes buf_;
  uint64_t buf_offset_ = 0;
  size_t buf_len_ = 0;
};

// Where a torn tail starts, and what the warning shows.
struct Damage {
  const char* what;        // "CRC mismatch", "truncated payload bytes", ...
  uint64_t shown_offset;   // the offset the warning shows
  uint64_t record_start;   // S: where the file is cut back to
  uint64_t damaged_end;    // end of the damaged record (the file's end when it is cut short)
  uint64_t file_len;
};

// How reading one file ended: at its end (`end`), or at a torn tail.
struct FileEnd {
  uint64_t end = 0;
  std::optional<Damage> damage;
};

WalResult<bool> all_zero(WalChunkReader& in, uint64_t from, uint64_t to) {
  for (uint64_t at = from; at < to;) {
    auto v = in.view(at, std::min<uint64_t>(kReadChunk, to - at), to);
    if (!v.ok()) return fail(std::move(v).error());
    if (v->empty()) return false;
    if (std::any_of(v->begin(), v->end(), [](uint8_t b) { return b != 0; })) return false;
    at += v->size();
  }
  return true;
}

// What the bytes at S hold: a whole record whose lengths and CRC check out
// (`record`, its `total` length), or a torn tail (`damage`). Hard errors come
// back as errors. L is the file's length.
struct Inspected {
  ByteView record;  // valid until the reader's next view
  uint64_t total = 0;
  std::optional<Damage> damage;
};

WalResult<Inspected> inspect_record(WalChunkReader& in, uint64_t S, uint64_t L) {
  Inspected out;
  auto torn = [&](const char* what, uint64_t shown, uint64_t damaged_end) {
    out.damage = Damage{what, shown, S, damaged_end, L};
    return out;
  };
  auto words = in.view(S, kWalLengthWordsSize, L);
  if (!words.ok()) return fail(std::move(words).error());
  if (words->size() < 4) return torn("truncated payload length", S, L);
  const uint32_t payload_len = load_le32(words->data());
  if (payload_len > MAX_PAYLOAD_LEN) {
    return wal_fail(WalErrorKind::kInvalidData, "payload_len (" + std::to_string(payload_len) +
                                                    ") exceeds MAX_PAYLOAD_LEN (" + std::to_string(MAX_PAYLOAD_LEN) + ")");
  }
  if (words->size() < kWalLengthWordsSize) return torn("truncated header length", S + 4, L);
  const uint32_t header_len = load_le32(words->data() + 4);
  if (header_len > MAX_HEADER_LEN) {
    return wal_fail(WalErrorKind::kInvalidData, "header_len (" + std::to_string(header_len) +
                                                    ") exceeds MAX_HEADER_LEN (" + std::to_string(MAX_HEADER_LEN) + ")");
  }

  const uint64_t header_end = kWalLengthWordsSize + header_len;
  const uint64_t payload_end = header_end + payload_len;
  out.total = payload_end + kWalCrcSize;
  auto whole = in.view(S, out.total, L);
  if (!whole.ok()) return fail(std::move(whole).error());
  const ByteView rec = *whole;
  if (rec.size() < header_end) return torn("truncated header bytes", S + kWalLengthWordsSize, L);
  if (header_len != kWalHeaderSize) {
    WalError bad = wal_header_parse(rec.subspan(kWalLengthWordsSize, header_len)).error();
    // Zeros to the end of the file are a file extended but never written
    // (what a power loss can leave): a torn tail, not a bad record.
    auto zeros = all_zero(in, S, L);
    if (!zeros.ok()) return fail(std::move(zeros).error());
    if (!*zeros) return fail(std::move(bad));
    return torn("zero-filled tail", S, L);
  }
  if (rec.size() < payload_end) return torn("truncated payload bytes", S + header_end, L);
  if (rec.size() < out.total) return torn("truncated CRC", S + payload_end, L);
  const uint32_t crc = wal_record_crc(rec.first(kWalLengthWordsSize), rec.subspan(kWalLengthWordsSize, header_len),
                                      rec.subspan(header_end, payload_len));
  if (crc != load_le32(rec.data() + payload_end)) return torn("CRC mismatch", S + out.total, S + out.total);
  out.record = rec;
  return out;
}

// Reads the records of one file from `start` on, up to `stop` (a record
// boundary) or the file's end.
WalResult<FileEnd> read_file_records(const File& file, const fs::path& path, uint64_t start,
                                     const std::optional<DataKey>& key, const WalRecordSink& sink,
                                     uint64_t stop = UINT64_MAX) {
  WalChunkReader in(file);
  auto file_length = [&file]() -> WalResult<uint64_t> {
    auto n = file.size();
    if (!n.ok()) return wal_os_fail(std::move(n).error());
    return *n;
  };
  auto len = file_length();
  if (!len.ok()) return fail(std::move(len).error());
  uint64_t L = *len;
  uint64_t S = start;
  Bytes opened;
  for (;;) {
    if (S >= stop) return FileEnd{S, std::nullopt};
    if (S >= L) {
      // Read the length again before calling this the end.
      auto again = file_length();
      if (!again.ok()) return fail(std::move(again).error());
      if (*again <= S) return FileEnd{S, std::nullopt};
      L = *again;
    }
    auto found = inspect_record(in, S, L);
    if (!found.ok()) return fail(std::move(found).error());
    if (found->damage) {
      // The file may have grown since its length was read: look again before
      // calling the tail torn.
      auto again = file_length();
      if (!again.ok()) return fail(std::move(again).error());
      if (*again != L) {
        L = *again;
        continue;
      }
      return FileEnd{S, found->damage};
    }

    const ByteView rec = found->record;
    auto header = wal_header_parse(rec.subspan(kWalLengthWordsSize, kWalHeaderSize));
    if (!header.ok()) return fail(std::move(header).error());
    ByteView payload = rec.subspan(kWalLengthWordsSize + kWalHeaderSize, found->total - kWalFrameOverhead);
    if (key) {
      auto plain = wal_decrypt_payload(payload, *key);
      if (!plain.ok()) return fail(std::move(plain).error());
      opened = std::move(plain).value();
      payload = opened;
    }
    if (sink) sink(WalRecordView{path, S, *header, payload, S + found->total});
    S += found->total;
  }
}

std::string damage_warning(const Damage& d) {
  return fmt::format("WAL {} at offset {} - truncating tail", d.what, d.shown_offset);
}

// Copies [from, to) of the live file into a new quarantine file, durably.
Status save_cut_bytes(const File& live, uint64_t from, uint64_t to, const fs::path& dest) {
  fs::path tmp = dest;
  tmp += ".tmp";
  auto out = File::open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!out.ok()) return fail(std::move(out).error());
  Bytes buf(static_cast<size_t>(std::min<uint64_t>(kReadChunk, to - from)));
  Status s;
  for (uint64_t at = from; at < to && s.ok();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - at));
    s = live.pread_exact(at, buf.data(), n);
    if (s.ok()) s = out->append(ByteView(buf.data(), n));
    at += n;
  }
  if (s.ok()) s = out->sync();
  if (s.ok()) s = out->close();
  if (s.ok() && ::rename(tmp.c_str(), dest.c_str()) != 0) s = fail(io_error_text("rename", tmp, errno));
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  return fsync_dir(dest.parent_path().empty() ? fs::path(".") : dest.parent_path());
}

// Cuts the live file back to the damaged record's start, keeping the cut bytes.
WalStatus repair_live_tail(WriteAheadLog& log, const Damage& d) {
  spdlog::logger& out = Access::log(log);
  out.warn("{}", damage_warning(d));
  fs::path quarantine = log.path();
  quarantine += ".cut-" + std::to_string(d.record_start) + "-" + std::to_string(Access::clock(log).now_micros());
  File& live = Access::file(log);
  Status saved = save_cut_bytes(live, d.record_start, d.file_len, quarantine);
  if (!saved.ok()) {
    return wal_os_fail("wal repair left the log as it was: the bytes to cut could not be saved: " + saved.error());
  }
  if (d.damaged_end < d.file_len) {
    out.error("WAL repair cut {} bytes after the damaged record at offset {}; they may hold good records and are kept in {}",
              d.file_len - d.damaged_end, d.record_start, quarantine.string());
  } else {
    out.warn("WAL repair cut {} bytes at offset {}; they are kept in {}", d.file_len - d.record_start, d.record_start,
             quarantine.string());
  }
  Status cut = live.truncate(d.record_start);
  if (!cut.ok()) return wal_os_fail(std::move(cut).error());
  Access::live_cut_to(log, d.record_start);
  return {};
}

WalResult<WalFileId> file_id(const File& f) {
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) return wal_os_fail(io_error_text("stat", f.path(), errno));
  return WalFileId{st.st_dev, st.st_ino};
}

// The key the walk opens payloads with: none when the caller opens them.
const std::optional<DataKey>& key_of_walk(const WriteAheadLog& log, WalWalk walk) {
  static const std::optional<DataKey> kNone;
  return walk == WalWalk::kEveryRecordSealed ? kNone : Access::key(log);
}

// Reads one segment's records from `start`: damage is logged at ERROR and
// the rest of that file skipped (segments are never cut).
WalStatus read_segment(WriteAheadLog& log, WalWalk walk, const WalSegment& seg, const File& file, uint64_t start,
                       const WalRecordSink& sink) {
  auto end = read_file_records(file, seg.path, start, key_of_walk(log, walk), sink);
  if (!end.ok()) {
    WalError e = std::move(end).error();
    e.message = "WAL segment " + seg.path.string() + ": " + e.message;
    return fail(std::move(e));
  }
  if (end->damage) {
    const Damage& d = *end->damage;
    Access::log(log).error(
        "WAL segment {} is damaged: {} at offset {}; its last {} bytes, from offset {}, are skipped and the file is "
        "left as it is",
        seg.path.string(), d.what, d.shown_offset, d.file_len - d.record_start, d.record_start);
  }
  return {};
}

WalStatus walk_segments(WriteAheadLog& log, WalWalk walk, const WalRecordSink& sink) {
  auto segments = wal_list_segments(log.path());
  if (!segments.ok()) return wal_os_fail(std::move(segments).error());
  WalVerified& verified = Access::verified(log);
  // Forget segments that are gone.
  std::erase_if(verified.segments, [&](const auto& entry) {
    return std::none_of(segments->begin(), segments->end(), [&](const WalSegment& s) { return s.path == entry.first; });
  });
  for (const WalSegment& seg : *segments) {
    auto file = File::open(seg.path, O_RDONLY);
    if (!file.ok()) return wal_os_fail(std::move(file).error());
    auto id = file_id(*file);
    if (!id.ok()) return fail(std::move(id).error());
    auto size = file->size();
    if (!size.ok()) return wal_os_fail(std::move(size).error());
    auto known = verified.segments.find(seg.path);
    if (walk == WalWalk::kNewBytesOnly && known != verified.segments.end() && known->second.id == *id &&
        known->second.size == *size) {
      continue;
    }
    if (WalStatus read = read_segment(log, walk, seg, *file, 0, sink); !read.ok()) return read;
    verified.segments[seg.path] = WalVerified::Segment{*id, *size};
  }
  return {};
}

// `repair` false: a torn tail is reported, never cut; the verified offset
// stops at the damaged record so the next verification looks at it again.
// `from` (a record boundary) starts the read there; the file is then not
// remembered as verified, since its bytes before `from` were not read.
WalStatus walk_live(WriteAheadLog& log, WalWalk walk, const WalRecordSink& sink, bool repair,
                    std::optional<uint64_t> from = std::nullopt) {
  File& live = Access::file(log);
  // Only a failed rotation that could not be undone leaves no live file.
  if (!live.is_open()) return {};
  WalVerified& verified = Access::verified(log);
  auto id = file_id(live);
  if (!id.ok()) return fail(std::move(id).error());
  auto len = live.size();
  if (!len.ok()) return wal_os_fail(std::move(len).error());
  uint64_t start = from.value_or(0);
  if (walk == WalWalk::kNewBytesOnly && verified.live_id == *id && verified.live_end <= *len) {
    start = verified.live_end;
  }
  auto end = read_file_records(live, log.path(), start, key_of_walk(log, walk), sink);
  if (!end.ok()) return fail(std::move(end).error());
  const bool remembered = start == 0 || !from;
  if (end->damage && !repair) {
    const Damage& d = *end->damage;
    verified.live_id = *id;
    verified.live_end = d.record_start;
    return wal_fail(WalErrorKind::kInvalidData,
                    fmt::format("WAL {} at offset {} (left as it is; start-up repairs it)", d.what, d.shown_offset));
  }
  if (end->damage) {
    WalStatus repaired = repair_live_tail(log, *end->damage);
    if (!repaired.ok()) return repaired;
  }
  if (remembered) {
    verified.live_id = *id;
    verified.live_end = end->end;
  }
  return {};
}

// Whether a whole record starts at `offset` of `file`, or `offset` is its end.
WalResult<bool> record_starts_at(const File& file, uint64_t offset) {
  auto len = file.size();
  if (!len.ok()) return wal_os_fail(std::move(len).error());
  if (offset == *len) return true;
  if (offset > *len) return false;
  WalChunkReader in(file);
  auto found = inspect_record(in, offset, *len);
  if (!found.ok()) return false;  // lengths beyond the limits: no record starts there
  return !found->damage;
}

}  // namespace

Result<std::vector<WalRangeFile>> wal_open_range(const WriteAheadLog& log, const WalPosition& from,
                                                 const WalPosition& to) {
  auto segments = wal_list_segments(log.path());
  if (!segments) return fail(segments.error());
  const uint64_t live = segments->empty() ? 1 : segments->back().number + 1;
  if (to.segment > live) return fail("position " + to_string(to) + " lies past the log");
  std::vector<WalRangeFile> out;
  auto add = [&](uint64_t number, const fs::path& path) -> Status {
    auto file = File::open(path, O_RDONLY);
    if (!file) return fail(file.error());
    out.push_back(WalRangeFile{number, path, std::move(*file)});
    return {};
  };
  for (const WalSegment& seg : *segments) {
    if (seg.number < from.segment || seg.number > to.segment) continue;
    if (auto s = add(seg.number, seg.path); !s) return fail(s.error());
  }
  if (to.segment == live) {
    if (auto s = add(live, log.path()); !s) return fail(s.error());
  }
  return out;
}

WalStatus wal_read_range(const std::vector<WalRangeFile>& files, const WalPosition& from, const WalPosition& to,
                         const WalRecordSink& sink) {
  static const std::optional<DataKey> kSealed;
  for (const WalRangeFile& f : files) {
    const uint64_t start = f.number == from.segment ? from.offset : 0;
    const uint64_t stop = f.number == to.segment ? to.offset : UINT64_MAX;
    auto end = read_file_records(f.file, f.path, start, kSealed, sink, stop);
    if (!end.ok()) return fail(std::move(end).error());
    if (end->damage || (f.number == to.segment && end->end != to.offset)) {
      return wal_fail(WalErrorKind::kInvalidData,
                      fmt::format("WAL {} does not read to {}", f.path.string(), to_string(to)));
    }
  }
  return {};
}

WalResult<Bytes> wal_decrypt_payload(ByteView sealed, const DataKey& key) {
  auto plain = open_sealed_payload(key, sealed, kWalSealTexts);
  if (!plain.ok()) return fail(WalError{WalErrorKind::kInvalidData, std::move(plain).error(), true});
  return std::move(plain).value();
}

WalResult<Bytes> wal_open_payload(const WriteAheadLog& log, ByteView payload) {
  const std::optional<DataKey>& key = Access::key(log);
  if (!key) return Bytes(payload.begin(), payload.end());
  return wal_decrypt_payload(payload, *key);
}

void wal_forget_verification(WriteAheadLog& log) { Access::verified(log) = WalVerified{}; }

WalStatus wal_walk(WriteAheadLog& log, WalWalk walk, const WalRecordSink& sink) {
  WalStatus s = walk_segments(log, walk, sink);
  if (!s.ok()) return s;
  return walk_live(log, walk, sink, /*repair=*/true);
}

WalWalkFrom wal_walk_from(WriteAheadLog& log, const WalPosition& from, const WalRecordSink& sink) {
  auto not_a_boundary = [&](std::string why) {
    return WalWalkFrom{wal_fail(WalErrorKind::kInvalidData, "no record starts at " + to_string(from) + ": " + why), true};
  };
  auto segments = wal_list_segments(log.path());
  if (!segments.ok()) return WalWalkFrom{wal_os_fail(std::move(segments).error())};
  const uint64_t live_number = segments->empty() ? 1 : segments->back().number + 1;
  const WalWalk walk = WalWalk::kEveryRecordSealed;
  if (from.segment == live_number) {
    if (!Access::file(log).is_open()) return not_a_boundary("the live file is not open");
    auto starts = record_starts_at(Access::file(log), from.offset);
    if (!starts.ok()) return WalWalkFrom{fail(std::move(starts).error())};
    if (!*starts) return not_a_boundary("the live file holds no record there");
    return WalWalkFrom{walk_live(log, walk, sink, /*repair=*/true, from.offset)};
  }
  auto first = std::find_if(segments->begin(), segments->end(), [&](const WalSegment& s) { return s.number == from.segment; });
  if (first == segments->end()) return not_a_boundary("the log has no such segment");
  WalVerified& verified = Access::verified(log);
  for (auto seg = first; seg != segments->end(); ++seg) {
    auto file = File::open(seg->path, O_RDONLY);
    if (!file.ok()) return WalWalkFrom{wal_os_fail(std::move(file).error())};
    const uint64_t start = seg == first ? from.offset : 0;
    if (seg == first) {
      auto starts = record_starts_at(*file, start);
      if (!starts.ok()) return WalWalkFrom{fail(std::move(starts).error())};
      if (!*starts) return not_a_boundary("segment " + seg->path.string() + " holds no record there");
    }
    if (WalStatus read = read_segment(log, walk, *seg, *file, start, sink); !read.ok()) return WalWalkFrom{read};
    if (start == 0) {
      auto id = file_id(*file);
      auto size = file->size();
      if (id.ok() && size.ok()) verified.segments[seg->path] = WalVerified::Segment{*id, *size};
    }
  }
  return WalWalkFrom{walk_live(log, walk, sink, /*repair=*/true)};
}

WalStatus wal_scan_repair(WriteAheadLog& log) {
  WalStatus s = wal_walk(log, WalWalk::kNewBytesOnly, nullptr);
  if (!s.ok()) return s;
  return log.check_not_poisoned();
}

WalStatus wal_verify_new_bytes(WriteAheadLog& log) {
  WalStatus s = walk_segments(log, WalWalk::kNewBytesOnly, nullptr);
  if (!s.ok()) return s;
  s = walk_live(log, WalWalk::kNewBytesOnly, nullptr, /*repair=*/false);
  if (!s.ok()) return s;
  return log.check_not_poisoned();
}

}  // namespace brain_core
