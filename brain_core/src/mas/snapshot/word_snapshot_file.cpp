// Layout of "<log stem>.words.snap" (the record encoding of core/encoding.hpp:
// fixed widths little-endian, u64 before every length and count):
//
//   magic "VWORDSNP" (8 bytes), u32 version, 1
//   u64 watermark segment, u64 watermark offset: the log position up to
//       which the index holds every record
//   what shaped the entries (a file made otherwise is refused):
//       u8 pii_strip_l0, u8 personal data exists (an archive key or
//       passphrase is set), u8 encrypt_all, then the CRC-32 digests (u32
//       each) of the personal-data tag rule, the keyword rule, the stemmer
//       and the stand-in rule (mas/write/word_upkeep.hpp)
//   memories, ascending by id bytes: each u8 1, 16-byte id, u32 user number
//       (0: none), u8 marks (WordIndex::kWordsKeptOut, kStandInVector),
//       u64 k, then k u32 stem numbers, ascending
//   then u8 0
//   stems: u64 n, then n texts (u64 length, the bytes), numbered from 0
//   users: u64 n, then n texts, numbered from 1
//   footer (24 bytes): u64 the number of memories, u64 the offset of the
//       stems' count, magic "VWORDEND"
//
// The stems and users come after the memories so that a writer that streams
// the memories numbers them as they first come, and a file holds no stem or
// user that no memory names; a reader finds them through the footer.
// Nothing may follow the footer. The file is written as a sibling temporary,
// synced and renamed; the mark holds its length and CRC-32, so a torn or
// changed file is refused before any byte is used.
//
// A piece (the payload of a delta piece, mas/snapshot/delta_file.hpp), in the
// same encoding:
//
//   stems: u64 n, then n texts, numbered from 0
//   users: u64 n, then n texts, numbered from 1
//   u64 c, then c changes, ascending by id bytes, each id once:
//       16-byte id, then u8 0 (the entry erased) or u8 1 (the entry put),
//       and for a put: u8 marks, u32 user number (0: none), u64 k, then
//       k u32 stem numbers
//
// A piece names each stem and user once, so that it costs about what the
// full file costs for the memories it changes.
//
// Texts are the bytes as the index holds them (not checked as UTF-8).
#include "mas/snapshot/word_snapshot_file.hpp"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <array>

#include "core/digest.hpp"
#include "core/endian.hpp"
#include "mas/snapshot/snapshot_stream.hpp"

namespace brain_core::words_file {
namespace {

namespace fs = std::filesystem;

constexpr std::array<uint8_t, 8> kMagic{'V', 'W', 'O', 'R', 'D', 'S', 'N', 'P'};
constexpr std::array<uint8_t, 8> kEndMagic{'V', 'W', 'O', 'R', 'D', 'E', 'N', 'D'};
constexpr uint32_t kVersion = 1;
constexpr size_t kFooter = 24;
// The writer hands the file this much at a time.
constexpr size_t kWriteChunk = size_t{1} << 20;
// The least a memory takes: tag, id, user, marks, stem count.
constexpr size_t kMemoryAtLeast = 1 + 16 + 4 + 1 + 8;

std::string read_failure(const char* what, const CodecReader& in) {
  return std::string(what) + ": " + in.error().message() + " at byte " + std::to_string(in.position());
}

// A text as the layout lays it out, copied or viewed; no UTF-8 check.
template <class Text>
void take_text(CodecReader& in, Text& out) {
  uint64_t n = 0;
  if (!in.count(n, 1).ok()) return;
  const ByteView bytes = in.rest().first(n);
  out = Text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  in.skip(n);
}

void put_text(CodecWriter& w, std::string_view text) {
  w.len(text.size()).raw(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

template <class Text>
void take_texts(CodecReader& in, std::vector<Text>& out) {
  uint64_t n = 0;
  if (!in.count(n, 8).ok()) return;
  out.resize(n);
  for (Text& text : out) {
    take_text(in, text);
    if (!in.ok()) return;
  }
}

void put_header(CodecWriter& w, const Header& h) {
  w.fixed(kMagic).u32(kVersion).u64(h.watermark.segment).u64(h.watermark.offset);
  w.boolean(h.shape.pii_strip_l0).boolean(h.shape.personal_data).boolean(h.shape.encrypt_all);
  w.u32(h.shape.personal_tags).u32(h.shape.keywords).u32(h.shape.stemmer).u32(h.shape.stand_in);
}

}  // namespace

Bytes encode_piece(std::span<const Change> changes) {
  // The stems and users each once, numbered as they first come.
  std::vector<std::string_view> stems, users;
  boost::unordered_flat_map<std::string_view, uint32_t> stem_of, user_of;
  auto number = [](std::vector<std::string_view>& texts, boost::unordered_flat_map<std::string_view, uint32_t>& of,
                   std::string_view text, uint32_t first) {
    auto [it, added] = of.try_emplace(text, static_cast<uint32_t>(texts.size()) + first);
    if (added) texts.push_back(text);
    return it->second;
  };
  for (const Change& c : changes) {
    if (c.erased) continue;
    if (c.user) number(users, user_of, *c.user, 1);
    for (const std::string& stem : c.stems) number(stems, stem_of, stem, 0);
  }
  return codec_encode([&](CodecWriter& w) {
    w.len(stems.size());
    for (std::string_view stem : stems) put_text(w, stem);
    w.len(users.size());
    for (std::string_view user : users) put_text(w, user);
    w.len(changes.size());
    for (const Change& c : changes) {
      w.id(c.id);
      if (c.erased) {
        w.u8(0);
        continue;
      }
      w.u8(1).u8(c.marks).u32(c.user ? user_of.find(*c.user)->second : 0).len(c.stems.size());
      for (const std::string& stem : c.stems) w.u32(stem_of.find(stem)->second);
    }
  });
}

Result<NumberedPiece> parse_piece_numbered(ByteView payload) {
  CodecReader in(payload);
  NumberedPiece out;
  take_texts(in, out.stems);
  take_texts(in, out.users);
  uint64_t n = 0;
  if (!in.count(n, 17).ok()) return fail(read_failure("word index piece", in));
  out.changes.resize(n);
  for (size_t i = 0; i < out.changes.size(); ++i) {
    NumberedPiece::Entry& c = out.changes[i];
    uint8_t what = 0;
    in.id(c.id).u8(what);
    if (!in.ok()) return fail(read_failure("word index piece", in));
    if (i > 0 && !(out.changes[i - 1].id < c.id)) return fail("word index piece: its ids are not ascending");
    if (what > 1) return fail("word index piece: change " + std::to_string(what));
    c.erased = what == 0;
    if (c.erased) continue;
    uint64_t k = 0;
    in.u8(c.marks).u32(c.user).count(k, 4);
    if (!in.ok()) return fail(read_failure("word index piece", in));
    if (c.user > out.users.size()) return fail("word index piece: user number " + std::to_string(c.user));
    c.first = static_cast<uint32_t>(out.numbers.size());
    c.count = static_cast<uint32_t>(k);
    const ByteView raw = in.rest().first(k * 4);
    for (size_t s = 0; s < k; ++s) {
      const uint32_t number = load_le32(raw.data() + 4 * s);
      if (number >= out.stems.size()) return fail("word index piece: stem number " + std::to_string(number));
      out.numbers.push_back(number);
    }
    in.skip(k * 4);
  }
  if (!in.ok()) return fail(read_failure("word index piece", in));
  if (in.remaining() != 0) return fail("word index piece: bytes after its last change");
  return out;
}

Result<std::vector<Change>> parse_piece(ByteView payload) {
  auto piece = parse_piece_numbered(payload);
  if (!piece) return fail(piece.error());
  std::vector<Change> out(piece->changes.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const NumberedPiece::Entry& e = piece->changes[i];
    Change& c = out[i];
    c.id = e.id;
    c.erased = e.erased;
    if (c.erased) continue;
    c.marks = e.marks;
    if (e.user != 0) c.user = std::string(piece->users[e.user - 1]);
    c.stems.reserve(e.count);
    for (uint32_t k = 0; k < e.count; ++k) c.stems.emplace_back(piece->stems[piece->numbers[e.first + k]]);
  }
  return out;
}

Result<Parsed> parse(ByteView file) {
  CodecReader in(file);
  Parsed out;
  std::array<uint8_t, 8> magic{};
  uint32_t version = 0;
  in.fixed(magic).u32(version);
  if (!in.ok() || magic != kMagic) return fail("not a word index file");
  if (version != kVersion) return fail("word index file version " + std::to_string(version));
  Header& h = out.header;
  in.u64(h.watermark.segment).u64(h.watermark.offset);
  in.boolean(h.shape.pii_strip_l0).boolean(h.shape.personal_data).boolean(h.shape.encrypt_all);
  in.u32(h.shape.personal_tags).u32(h.shape.keywords).u32(h.shape.stemmer).u32(h.shape.stand_in);
  if (!in.ok()) return fail(read_failure("word index header", in));
  const size_t body = in.position();
  if (file.size() < body + 1 + kFooter) return fail("word index file torn: " + std::to_string(file.size()) + " bytes");
  const ByteView footer = file.last(kFooter);
  if (!std::equal(kEndMagic.begin(), kEndMagic.end(), footer.begin() + 16)) return fail("word index file torn: no footer");
  out.memories = load_le64(footer.data());
  const uint64_t stems_at = load_le64(footer.data() + 8);
  if (stems_at <= body || stems_at > file.size() - kFooter) return fail("word index footer names no stems");
  out.memory_bytes = file.subspan(body, stems_at - body);
  if (out.memories > out.memory_bytes.size() / kMemoryAtLeast) return fail("word index footer counts too many memories");
  CodecReader tables(file.subspan(stems_at, file.size() - kFooter - stems_at));
  take_texts(tables, out.stems);
  take_texts(tables, out.users);
  if (!tables.ok()) return fail(read_failure("word index stems and users", tables));
  if (tables.remaining() != 0) return fail("word index file: bytes between its users and its footer");
  if (out.users.size() >= UINT32_MAX || out.stems.size() >= UINT32_MAX) return fail("word index file: too many names");
  return out;
}

Result<std::optional<MemoryView>> MemoryCursor::next() {
  auto damaged = [&](const std::string& why) {
    return fail("word index memory " + std::to_string(seen_ + 1) + ": " + why);
  };
  uint8_t tag = 0;
  if (!in_.u8(tag).ok()) return damaged(in_.error().message());
  if (tag == 0) {
    if (in_.remaining() != 0) return damaged("bytes after the end tag");
    if (seen_ != parsed_.memories) {
      return damaged("the file holds " + std::to_string(seen_) + " memories, its footer says " +
                     std::to_string(parsed_.memories));
    }
    return std::optional<MemoryView>();
  }
  if (tag != 1) return damaged("tag " + std::to_string(tag));
  MemoryView m;
  uint64_t k = 0;
  in_.id(m.id).u32(m.user).u8(m.marks).count(k, 4);
  if (!in_.ok()) return damaged(in_.error().message());
  if (last_ && !(*last_ < m.id)) return damaged("its id is not above the one before");
  if (m.user > parsed_.users.size()) return damaged("user number " + std::to_string(m.user));
  stems_.resize(k);
  const ByteView raw = in_.rest().first(k * 4);
  for (size_t i = 0; i < k; ++i) {
    stems_[i] = load_le32(raw.data() + 4 * i);
    if (stems_[i] >= parsed_.stems.size()) return damaged("stem number " + std::to_string(stems_[i]));
    if (i > 0 && stems_[i] <= stems_[i - 1]) return damaged("its stems are not ascending");
  }
  in_.skip(k * 4);
  m.stems = stems_;
  last_ = m.id;
  ++seen_;
  return std::optional<MemoryView>(m);
}

Status restore(const Parsed& parsed, std::span<const NumberedPiece> pieces, WordIndex& index) {
  // The last change of each id the pieces make, ascending by id.
  struct Last {
    MemoryId id;
    uint32_t piece = 0;
    uint32_t change = 0;
  };
  std::vector<Last> last;
  size_t changes = 0;
  for (const NumberedPiece& p : pieces) changes += p.changes.size();
  last.reserve(changes);
  for (uint32_t p = 0; p < pieces.size(); ++p) {
    for (uint32_t c = 0; c < pieces[p].changes.size(); ++c) last.push_back(Last{pieces[p].changes[c].id, p, c});
  }
  tbb::parallel_sort(last.begin(), last.end(), [](const Last& a, const Last& b) {
    return a.id != b.id ? a.id < b.id : a.piece > b.piece;
  });
  last.erase(std::unique(last.begin(), last.end(), [](const Last& a, const Last& b) { return a.id == b.id; }),
             last.end());
  auto entry = [&](const Last& l) -> const NumberedPiece::Entry& { return pieces[l.piece].changes[l.change]; };

  // The file's memories and the changes merged by id: a changed memory is
  // the change's, an erased one is left out.
  auto merge = [&](auto&& from_file, auto&& from_piece) -> Status {
    MemoryCursor cursor(parsed);
    size_t i = 0;
    for (;;) {
      auto m = cursor.next();
      if (!m) return fail(m.error());
      for (; i < last.size() && (!*m || last[i].id < (*m)->id); ++i) {
        if (!entry(last[i]).erased) from_piece(last[i]);
      }
      if (!*m) return {};
      if (i < last.size() && last[i].id == (*m)->id) {
        if (!entry(last[i]).erased) from_piece(last[i]);
        ++i;
        continue;
      }
      from_file(**m);
    }
  };
  // Room for the file's memories and the pieces' changes, at most that many
  // (a change may replace or erase a memory of the file).
  index.begin_restore(parsed.stems, parsed.users, parsed.memories + last.size());
  // Each piece's numbers as the index numbers its stems and users.
  std::vector<std::vector<uint32_t>> stem_of(pieces.size()), user_of(pieces.size());
  for (size_t p = 0; p < pieces.size(); ++p) {
    stem_of[p].reserve(pieces[p].stems.size());
    for (std::string_view stem : pieces[p].stems) stem_of[p].push_back(index.restore_stem(stem));
    user_of[p].push_back(0);
    for (std::string_view user : pieces[p].users) user_of[p].push_back(index.restore_user(user));
  }
  std::vector<uint32_t> stems;
  auto restored = merge(
      [&](const MemoryView& m) { index.restore_memory(m.id, m.user, m.marks, m.stems); },
      [&](const Last& l) {
        const NumberedPiece& piece = pieces[l.piece];
        const NumberedPiece::Entry& e = piece.changes[l.change];
        stems.clear();
        for (uint32_t k = 0; k < e.count; ++k) stems.push_back(stem_of[l.piece][piece.numbers[e.first + k]]);
        std::sort(stems.begin(), stems.end());
        stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
        index.restore_memory(e.id, user_of[l.piece][e.user], e.marks, stems);
      });
  if (!restored) {
    index.clear();
    return restored;
  }
  index.end_restore();
  return {};
}

Writer::Writer() : buf_(kWriteChunk + kWriteChunk / 4), crc_(crc32_init()) {}

Status Writer::open(const fs::path& path, const Header& header) {
  path_ = path;
  auto file = AtomicFileWriter::open(path);
  if (!file) return fail(file.error());
  file_.emplace(std::move(*file));
  put_header(buf_, header);
  return spill();
}

Status Writer::spill(bool force) {
  return spill_described(buf_, kWriteChunk, force, size_, crc_, [this](ByteView bytes) { return file_->append(bytes); });
}

uint32_t Writer::stem(std::string_view text) {
  if (auto it = stems_.find(text); it != stems_.end()) return it->second;
  stem_texts_.emplace_back(text);
  const auto n = static_cast<uint32_t>(stem_texts_.size() - 1);
  stems_.emplace(std::string_view(stem_texts_.back()), n);
  return n;
}

uint32_t Writer::user(const std::optional<std::string_view>& text) {
  if (!text) return 0;
  if (auto it = users_.find(*text); it != users_.end()) return it->second;
  user_texts_.emplace_back(*text);
  const auto n = static_cast<uint32_t>(user_texts_.size());
  users_.emplace(std::string_view(user_texts_.back()), n);
  return n;
}

Status Writer::memory(const MemoryId& id, uint32_t user, uint8_t marks, std::vector<uint32_t>& stems) {
  if (last_ && !(*last_ < id)) return fail("word index file: memory " + id.to_string() + " out of order");
  last_ = id;
  std::sort(stems.begin(), stems.end());
  buf_.u8(1).id(id).u32(user).u8(marks).len(stems.size());
  for (uint32_t n : stems) buf_.u32(n);
  ++memories_;
  return spill();
}

Result<SnapshotFile> Writer::finish() {
  buf_.u8(0);
  const uint64_t stems_at = size_ + buf_.size();
  buf_.len(stem_texts_.size());
  for (const std::string& text : stem_texts_) {
    put_text(buf_, text);
    if (auto s = spill(); !s) return fail(s.error());
  }
  buf_.len(user_texts_.size());
  for (const std::string& text : user_texts_) put_text(buf_, text);
  buf_.u64(memories_).u64(stems_at).fixed(kEndMagic);
  if (auto s = spill(true); !s) return fail(s.error());
  finished_ = true;
  return SnapshotFile{path_.filename().string(), size_, crc_};
}

Status Writer::commit() {
  if (!finished_) return fail("word index file not finished");
  return file_->commit();
}

}  // namespace brain_core::words_file
