// Forget: log record first, then the tombstone, the maps and the chosen tier
// purges, the state-database row and the log line.
#include "mas/change/forget.hpp"

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "database/memory_index.hpp"
#include "mas/engine.hpp"
#include "mas/write/word_upkeep.hpp"
#include "wal/wal_payload.hpp"

namespace brain_core {
namespace {

constexpr std::string_view kUserDeleteReason = "user_delete";

// Appends the forget record and sets the tombstone, both under one hold of
// the log, so that changes of one memory reach the log in the order they
// reach the maps. Nothing changes when the append fails.
Status write_tombstone(MasEngine& engine, const MemoryId& id, const std::string& reason,
                       const MasForgetOptions& options, int64_t now) {
  auto log = engine.wal.lock();
  MemoryRecord tombstone;
  {
    auto records = engine.records.lock();
    auto it = records->find(id);
    if (it == records->end()) return fail("memory not found");
    if (is_pinned(it->second)) return fail("cannot forget pinned memory");
    tombstone = it->second;
  }
  tombstone.flags |= kFlagDeleted;
  tombstone.updated_at = now;
  if (options.write_wal) {
    MasWalPayloadV2 payload;
    payload.op = static_cast<uint32_t>(WalOp::kForget);
    payload.reason = reason;
    const WalHeader header = wal_header_of(tombstone, id, WalOp::kForget);
    if (auto appended = wal_append(**log, header, encode_mas_wal_payload(payload)); !appended) {
      return fail("wal append failed: " + appended.error().text());
    }
  }
  auto records = engine.records.lock();
  // Other fields may have moved since the copy (an access count, a
  // superseding store): only the two the forget owns are set.
  MemoryRecord& live = records->try_emplace(id, std::move(tombstone)).first->second;
  records->set_flags(live, live.flags | kFlagDeleted);
  live.updated_at = now;
  return {};
}

Status forget_one(MasEngine& engine, const MemoryId& id, std::string reason, const MasForgetOptions& options,
                  bool batch_semantic) {
  const int64_t now = engine.clock->now_micros();
  // A tier write of this memory still on its way would bring a purged copy
  // back; one that starts after this wait purges itself (settle_tier_writes).
  engine.in_flight.wait_idle(id);
  // Open from the append until the tiers are purged (a checkpoint waits); a
  // batch that leaves the semantic delete to its end holds its own change
  // open until then.
  const LoggedChange change(engine.logged_changes);
  if (Status s = write_tombstone(engine, id, reason, options, now); !s) return s;
  engine.contents.lock()->erase(id);
  engine.embeddings.lock()->erase(id);
  unindex_memory(engine, id);
  purge_tiers(engine, id, options, !batch_semantic);
  (void)delete_memory_row(brain_state_db(), id);
  module_logger("brain_core::mas::store")->info("MAS.forget: {} ({})", id.to_string(), reason);
  (void)engine.change_events.send(MemoryForgottenEvent{id});
  return {};
}

}  // namespace

Status mas_forget(MasEngine& engine, const MemoryId& id, std::string reason, const MasForgetOptions& options) {
  return forget_one(engine, id, std::move(reason), options, false);
}

Status mas_forget_default(MasEngine& engine, const MemoryId& id, std::string reason) {
  return mas_forget(engine, id, std::move(reason), MasForgetOptions{});
}

uint64_t mas_forget_many(MasEngine& engine, std::span<const MemoryId> ids, std::string_view reason) {
  // Open from the first append until the semantic deletes: a checkpoint
  // whose watermark follows a forget waits for the memory to leave every tier.
  const LoggedChange change(engine.logged_changes);
  std::vector<MemoryId> forgotten;
  for (const MemoryId& id : ids) {
    if (forget_one(engine, id, std::string(reason), MasForgetOptions{}, true)) forgotten.push_back(id);
  }
  if (!forgotten.empty()) {
    mas_test_point(engine, MasTestPoint::kBatchedForgetLogged, forgotten.front());
    auto semantic = engine.semantic.lock();
    // One index rebuild for the batch; when it stops part-way, the rest go one by one.
    if (!(*semantic)->semantic_delete_many(forgotten)) {
      for (const MemoryId& id : forgotten) (void)(*semantic)->semantic_delete(id);
    }
  }
  return forgotten.size();
}

uint64_t mas_forget_user(MasEngine& engine, const std::string& user_id) {
  const std::vector<MemoryId> ids = collect_user_memory_ids(*engine.records.lock(), user_id);
  const uint64_t count = mas_forget_many(engine, ids, kUserDeleteReason);
  // Also the rows of pinned memories that stayed.
  (void)delete_user_rows(brain_state_db(), user_id);
  return count;
}

std::vector<MemoryId> collect_user_memory_ids(const RecordMap& records, std::string_view user_id) {
  std::vector<MemoryId> ids;
  for (const auto& [id, rec] : records) {
    if (rec.user_id && *rec.user_id == user_id && !is_tombstone(rec)) ids.push_back(id);
  }
  return ids;
}

}  // namespace brain_core
