// A tag list as the archive holds it in memory (Archive::TagListEntry), and
// the long lists it keeps there between changes (Archive::TagMembers).
//
// A forget takes its memory out of each of its tags' lists, and a user's tag
// lists every memory of the user: read whole at every change, a list made a
// forget cost as much as the user's memories. A kept list is changed in
// memory as its change is written, so a change of it reads nothing of
// archive_tags.dat; what is written is what the change of a list read whole
// writes (tag_lists.cpp).
#include <algorithm>

#include "archive/archive.hpp"

namespace brain_core {

namespace {

// Bytes an id takes in an entry's list.
constexpr uint64_t kTagMemberIdSize = 16;

}  // namespace

std::vector<MemoryId> Archive::TagListEntry::listed() const {
  std::vector<MemoryId> out;
  out.reserve(count());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!gone[i]) out.push_back(ids[i]);
  }
  return out;
}

size_t Archive::TagListEntry::part_at(size_t position) const {
  const auto after = std::upper_bound(parts.begin(), parts.end(), position,
                                      [](size_t pos, const Part& p) { return pos < p.first; });
  return static_cast<size_t>(after - parts.begin()) - 1;
}

bool Archive::TagListEntry::names_entry(uint64_t offset) const {
  return std::any_of(parts.begin(), parts.end(), [&](const Part& p) { return p.offset == offset; });
}

size_t Archive::TagListEntry::removed() const {
  size_t n = 0;
  for (const Part& p : parts) n += p.removed;
  return n;
}

uint64_t Archive::TagListEntry::live_size() const {
  uint64_t live = 0;
  for (const Part& p : parts) live += p.size - std::min(p.size, kTagMemberIdSize * p.removed);
  return live;
}

std::vector<MemoryId> Archive::TagListEntry::removals_leaving(size_t kept_parts) const {
  std::vector<MemoryId> out;
  if (kept_parts == 0 || stale_removals > 0) {
    for (const auto& [id, offset] : removal_keys) {
      bool kept = false;
      for (size_t i = 0; i < kept_parts && !kept; ++i) kept = parts[i].offset == offset;
      if (!kept) out.push_back(id);
    }
    return out;
  }
  // Every removal key names an entry: those of the replaced entries took
  // ids out of them, so they are among the replaced entries' gone ids.
  for (size_t p = kept_parts; p < parts.size(); ++p) {
    const size_t end = p + 1 < parts.size() ? parts[p + 1].first : ids.size();
    for (size_t i = parts[p].first; i < end; ++i) {
      if (!gone[i]) continue;
      const auto r = removal_keys.find(ids[i]);
      if (r != removal_keys.end() && r->second == parts[p].offset) out.push_back(ids[i]);
    }
  }
  return out;
}

void Archive::TagListEntry::add_entry(uint64_t offset, uint64_t size, std::span<const MemoryId> entry_ids) {
  Part part{offset, size, ids.size(), 0, 0};
  ids.reserve(ids.size() + entry_ids.size());
  for (const MemoryId& id : entry_ids) {
    const auto r = removal_keys.find(id);
    bool listed = false;
    if (r != removal_keys.end() && r->second == offset) {
      ++part.removed;
    } else if (!at.emplace(id, ids.size()).second) {
      repeated = true;
    } else {
      listed = true;
      ++part.live;
    }
    ids.push_back(id);
    gone.push_back(!listed);
  }
  parts.push_back(part);
}

void Archive::TagListEntry::rewrite(uint64_t offset, uint64_t size, std::span<const MemoryId> entry_ids) {
  TagListEntry fresh;
  fresh.at.reserve(entry_ids.size());
  fresh.add_entry(offset, size, entry_ids);
  *this = std::move(fresh);
}

void Archive::TagListEntry::replace_entries_from(size_t from, uint64_t offset, uint64_t size,
                                                 std::span<const MemoryId> entry_ids) {
  for (const MemoryId& id : removals_leaving(from)) removal_keys.erase(id);
  stale_removals = 0;
  const size_t base = from < parts.size() ? parts[from].first : ids.size();
  for (size_t i = base; i < ids.size(); ++i) {
    if (!gone[i]) at.erase(ids[i]);
  }
  ids.resize(base);
  gone.resize(base);
  parts.resize(from);
  add_entry(offset, size, entry_ids);
}

void Archive::TagListEntry::remove(const MemoryId& id) {
  const auto it = at.find(id);
  if (it == at.end()) return;
  const size_t position = it->second;
  Part& part = parts[part_at(position)];
  const auto r = removal_keys.find(id);
  // The key the removal overwrites applied to nothing.
  if (r != removal_keys.end() && !names_entry(r->second)) --stale_removals;
  removal_keys.insert_or_assign(id, part.offset);
  gone[position] = true;
  at.erase(it);
  --part.live;
  ++part.removed;
}

Archive::TagListEntry* Archive::TagMembers::find(const Digest32& key) {
  const auto it = lists_.find(key);
  if (it == lists_.end()) return nullptr;
  if (it->second.moved) {
    weight_ -= it->second.weight;
    lists_.erase(it);
    return nullptr;
  }
  it->second.used = ++clock_;
  return &it->second.list;
}

Archive::TagListEntry* Archive::TagMembers::keep(const Digest32& key, TagListEntry&& list) {
  if (list.parts.empty() || list.count() < min_ids_ || list.weight() > max_ids_) return nullptr;
  drop(key);
  Kept& kept = lists_[key];
  kept.list = std::move(list);
  kept.weight = kept.list.weight();
  kept.used = ++clock_;
  weight_ += kept.weight;
  fit(&key);
  return &kept.list;
}

void Archive::TagMembers::changed(const Digest32& key) {
  const auto it = lists_.find(key);
  if (it == lists_.end()) return;
  if (it->second.list.parts.empty()) {
    drop(key);
    return;
  }
  weight_ = weight_ - it->second.weight + it->second.list.weight();
  it->second.weight = it->second.list.weight();
  fit(nullptr);
}

void Archive::TagMembers::drop(const Digest32& key) {
  const auto it = lists_.find(key);
  if (it == lists_.end()) return;
  weight_ -= it->second.weight;
  lists_.erase(it);
}

void Archive::TagMembers::clear() {
  lists_.clear();
  weight_ = 0;
}

void Archive::TagMembers::mark_moved() {
  for (auto& [key, kept] : lists_) kept.moved = true;
}

Archive::TagListEntry* Archive::TagMembers::moved(const Digest32& key) {
  const auto it = lists_.find(key);
  if (it == lists_.end() || !it->second.moved) return nullptr;
  it->second.moved = false;
  return &it->second.list;
}

void Archive::TagMembers::drop_moved() {
  std::erase_if(lists_, [&](const auto& entry) {
    if (!entry.second.moved) return false;
    weight_ -= entry.second.weight;
    return true;
  });
}

void Archive::TagMembers::fit(const Digest32* keep) {
  while (weight_ > max_ids_ && !lists_.empty()) {
    // The list changed longest ago; the one just taken in goes last.
    auto oldest = lists_.end();
    for (auto it = lists_.begin(); it != lists_.end(); ++it) {
      if (keep != nullptr && it->first == *keep && lists_.size() > 1) continue;
      if (oldest == lists_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    weight_ -= oldest->second.weight;
    lists_.erase(oldest);
  }
}

}  // namespace brain_core
