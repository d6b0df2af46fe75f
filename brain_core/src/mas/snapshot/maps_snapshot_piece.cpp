// Layout of a piece's payload (the record encoding of core/encoding.hpp, as the
// full snapshot's; the piece header around it is mas/snapshot/delta_file.cpp's):
//
//   u32 version (1)
//   records: u64 n, then n times: 16-byte id, the MemoryRecord's fields as
//       the full snapshot lays them out; each replaces the id's record
//   near-duplicate entries added, in insertion order: u64 n, then n times:
//       16-byte id, one u64 band hash per band of the full snapshot's shape
//   idempotency keys added, in log order: as the full snapshot's
//   entry changes, ascending by id bytes: each u8 1, 16-byte id, then
//       u8 what: 0 kept, 1 put, 2 erased
//       put: the content bytes (u64 length, bytes)
//       kept or put: u8 embedding, one of
//         0                       the entry's stays (none when it had none)
//         1                       none
//         2, u64 count, f32s      these floats
//         3, u64 count, u32 CRC   the semantic state's vector of the id
//       kept or put: u64 u, then u times u64 count, u32 CRC, count f32s: a
//         named vector the semantic state no longer holds; an embedding the
//         entry names so becomes these floats (the first that matches)
//   then u8 0
//
// Nothing may follow the end marker.
#include "mas/snapshot/maps_snapshot_piece.hpp"

#include <string>

#include "core/encoding.hpp"

namespace brain_core::maps_file {
namespace {

constexpr uint32_t kMapsPieceVersion = 1;

// Turns a named embedding into the floats of the first unnamed vector that
// matches it.
void unname(EntryChange::Embedding& embedding, uint64_t count, uint32_t crc, Bytes& floats_le,
            const std::vector<EntryChange::Unnamed>& unnamed) {
  for (const EntryChange::Unnamed& u : unnamed) {
    if (u.count != count || u.crc != crc) continue;
    embedding = EntryChange::Embedding::kFloats;
    floats_le = u.floats_le;
    return;
  }
}

void put_floats_le(CodecWriter& w, ByteView le) { w.len(le.size() / 4).raw(le); }

void take_floats_le(CodecReader& r, Bytes& out) {
  uint64_t n = 0;
  if (!r.count(n, 4).ok()) return;
  out.assign(r.rest().begin(), r.rest().begin() + static_cast<std::ptrdiff_t>(n * 4));
  r.skip(n * 4);
}

}  // namespace

void compose_change(EntryChange& earlier, EntryChange&& later) {
  using What = EntryChange::What;
  using Embedding = EntryChange::Embedding;
  if (later.what == What::kErased) {
    earlier = EntryChange{};
    earlier.what = What::kErased;
    earlier.embedding = Embedding::kNone;
    return;
  }
  if (later.what == What::kKept && earlier.what == What::kErased) return;
  if (later.what == What::kPut) {
    earlier.what = What::kPut;
    earlier.content = std::move(later.content);
    // A put without an embedding keeps the one before (none after a forget).
    if (later.embedding != Embedding::kStays) {
      earlier.embedding = later.embedding;
      earlier.floats_le = std::move(later.floats_le);
      earlier.count = later.count;
      earlier.crc = later.crc;
      earlier.unnamed.clear();
    }
  }
  if (later.unnamed.empty()) return;
  if (earlier.embedding == Embedding::kNamed) {
    unname(earlier.embedding, earlier.count, earlier.crc, earlier.floats_le, later.unnamed);
  } else if (earlier.embedding == Embedding::kStays) {
    for (EntryChange::Unnamed& u : later.unnamed) earlier.unnamed.push_back(std::move(u));
  }
}

std::optional<EntryView> changed_entry(const MemoryId& id, const EntryView* base, const EntryChange* change) {
  if (change == nullptr) return base ? std::optional<EntryView>(*base) : std::nullopt;
  if (change->what == EntryChange::What::kErased) return std::nullopt;
  if (change->what == EntryChange::What::kKept && base == nullptr) return std::nullopt;
  EntryView out;
  out.id = id;
  out.content = change->what == EntryChange::What::kPut ? ByteView(change->content) : base->content;
  switch (change->embedding) {
    case EntryChange::Embedding::kStays:
      if (base != nullptr) {
        out.vector = base->vector;
        out.floats = base->floats;
        out.embedding = base->embedding;
        out.crc = base->crc;
        if (base->vector == EntryVector::kInSemanticState) {
          for (const EntryChange::Unnamed& u : change->unnamed) {
            if (u.count != base->floats || u.crc != base->crc) continue;
            out.vector = EntryVector::kFloats;
            out.embedding = u.floats_le;
            break;
          }
        }
      }
      break;
    case EntryChange::Embedding::kNone:
      break;
    case EntryChange::Embedding::kFloats:
      out.vector = EntryVector::kFloats;
      out.floats = change->floats_le.size() / 4;
      out.embedding = change->floats_le;
      break;
    case EntryChange::Embedding::kNamed:
      out.vector = EntryVector::kInSemanticState;
      out.floats = change->count;
      out.crc = change->crc;
      break;
  }
  return out;
}

Status merge_entries(EntryCursor* cursor, const EntryChanges& changes,
                     const std::function<Status(const EntryView&, const EntryView*, const EntryChange*)>& each) {
  std::optional<EntryView> b;
  auto advance = [&]() -> Status {
    b.reset();
    if (cursor == nullptr) return {};
    auto n = cursor->next();
    if (!n) return fail(n.error());
    b = *n;
    return {};
  };
  Status s = advance();
  auto c = changes.begin();
  auto hand = [&](const MemoryId& id, const EntryView* base, const EntryChange* change) -> Status {
    const std::optional<EntryView> entry = changed_entry(id, base, change);
    return entry ? each(*entry, base, change) : Status{};
  };
  while (s && (b || c != changes.end())) {
    if (c == changes.end() || (b && b->id < c->first)) {
      s = hand(b->id, &*b, nullptr);
      if (s) s = advance();
    } else if (!b || c->first < b->id) {
      s = hand(c->first, nullptr, &c->second);
      ++c;
    } else {
      s = hand(c->first, &*b, &c->second);
      ++c;
      if (s) s = advance();
    }
  }
  return s;
}

Bytes encode_piece(const Piece& piece) {
  CodecWriter w;
  w.u32(kMapsPieceVersion);
  w.len(piece.records.size());
  for (const auto& [id, r] : piece.records) {
    w.id(id);
    put_record(w, r);
  }
  w.len(piece.dedup_count).raw(piece.dedup);
  w.list(piece.keys, put_key);
  for (const auto& [id, c] : piece.entries) {
    w.u8(1).id(id).u8(c.what == EntryChange::What::kKept ? 0 : c.what == EntryChange::What::kPut ? 1 : 2);
    if (c.what == EntryChange::What::kErased) continue;
    if (c.what == EntryChange::What::kPut) w.bytes(c.content);
    switch (c.embedding) {
      case EntryChange::Embedding::kStays:
        w.u8(0);
        break;
      case EntryChange::Embedding::kNone:
        w.u8(1);
        break;
      case EntryChange::Embedding::kFloats:
        w.u8(2);
        put_floats_le(w, c.floats_le);
        break;
      case EntryChange::Embedding::kNamed:
        w.u8(3).len(c.count).u32(c.crc);
        break;
    }
    w.len(c.unnamed.size());
    for (const EntryChange::Unnamed& u : c.unnamed) {
      w.len(u.count).u32(u.crc);
      w.raw(u.floats_le);
    }
  }
  w.u8(0);
  return std::move(w).take();
}

Result<Piece> parse_piece(ByteView payload, uint64_t bands) {
  CodecReader r(payload);
  Piece out;
  uint32_t version = 0;
  r.u32(version);
  if (r.ok() && version != kMapsPieceVersion) return fail("maps piece version " + std::to_string(version));
  r.list(out.records, kCodecIdSize + 1, [](CodecReader& cr, std::pair<MemoryId, MemoryRecord>& e) {
    cr.id(e.first);
    get_record(cr, e.second);
  });
  const uint64_t entry_size = kCodecIdSize + 8 * bands;
  r.count(out.dedup_count, static_cast<size_t>(entry_size));
  if (r.ok()) {
    out.dedup.assign(r.rest().begin(), r.rest().begin() + static_cast<std::ptrdiff_t>(out.dedup_count * entry_size));
    r.skip(out.dedup_count * entry_size);
  }
  r.list(out.keys, 8 + kCodecIdSize + 8 + 1, get_key);
  std::optional<MemoryId> last;
  for (;;) {
    uint8_t tag = 0;
    r.u8(tag);
    if (!r.ok() || tag == 0) break;
    if (tag != 1) return fail("maps piece entry tag " + std::to_string(tag));
    MemoryId id;
    uint8_t what = 0;
    r.id(id).u8(what);
    if (!r.ok()) break;
    if (last && !(*last < id)) return fail("maps piece entries out of order");
    last = id;
    EntryChange c;
    if (what > 2) return fail("maps piece entry change " + std::to_string(what));
    c.what = what == 0 ? EntryChange::What::kKept : what == 1 ? EntryChange::What::kPut : EntryChange::What::kErased;
    if (c.what == EntryChange::What::kErased) {
      c.embedding = EntryChange::Embedding::kNone;
    } else {
      if (c.what == EntryChange::What::kPut) r.bytes(c.content);
      uint8_t embedding = 0;
      r.u8(embedding);
      switch (embedding) {
        case 0:
          break;
        case 1:
          c.embedding = EntryChange::Embedding::kNone;
          break;
        case 2:
          c.embedding = EntryChange::Embedding::kFloats;
          take_floats_le(r, c.floats_le);
          break;
        case 3:
          c.embedding = EntryChange::Embedding::kNamed;
          r.u64(c.count).u32(c.crc);
          break;
        default:
          if (r.ok()) return fail("maps piece entry embedding " + std::to_string(embedding));
      }
      uint64_t unnamed = 0;
      r.count(unnamed, 8 + 4);
      for (uint64_t i = 0; i < unnamed && r.ok(); ++i) {
        EntryChange::Unnamed u;
        r.u64(u.count).u32(u.crc);
        if (!r.ok() || u.count > r.remaining() / 4) {
          r.skip(r.remaining() + 1);
          break;
        }
        u.floats_le.assign(r.rest().begin(), r.rest().begin() + static_cast<std::ptrdiff_t>(u.count * 4));
        r.skip(u.count * 4);
        c.unnamed.push_back(std::move(u));
      }
    }
    out.entries.emplace(id, std::move(c));
  }
  if (!r.ok()) return fail("maps piece damaged: " + r.error().message());
  if (r.remaining() != 0) return fail("maps piece has bytes after its end");
  return out;
}

}  // namespace brain_core::maps_file
