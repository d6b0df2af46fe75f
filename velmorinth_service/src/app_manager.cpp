/*
 * Keeps a bounded table of client applications in memory, keyed by a generated id. Registration
 * checks its input and builds the whole record before it takes the exclusive lock, activity
 * updates change a record in place under that lock, and listing copies records out under a shared
 * one. The JSON functions work on such copies and need no lock.
 */
#include "app_manager.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/memory_id.hpp"

namespace velmorinth_service {

namespace {

// The registration line's opening characters are part of the operators' log
// format as it has always been written; kept byte for byte.
constexpr const char* kRegisteredPrefix = "\xC3\x83\xC2\xA2\xC3\x85\xE2\x80\x9C\xC3\xA2\xE2\x82\xAC\xC2\xA6";

// Returns the refusal text, or nothing when the value fits. The limit counts bytes, not
// characters, and a value of exactly `limit` bytes is accepted.
std::optional<std::string> field_too_long(std::string_view field, std::string_view value, size_t limit) {
  if (value.size() <= limit) return std::nullopt;
  return std::string(field) + " too long (limit " + std::to_string(limit) + ")";
}

}  // namespace

AppManager::AppManager(std::shared_ptr<const brain_core::Clock> clock) : clock_(std::move(clock)) {}

brain_core::Result<std::string> AppManager::register_app(std::string app_name, std::string context_mode) {
  if (auto refused = field_too_long("app_name", app_name, kMaxAppNameBytes)) return brain_core::fail(*refused);
  if (auto refused = field_too_long("context_mode", context_mode, kMaxContextModeBytes)) {
    return brain_core::fail(*refused);
  }
  AppConnection app;
  app.app_id = brain_core::MemoryId::random_v4().to_string();
  app.app_name = std::move(app_name);
  app.context_mode = std::move(context_mode);
  app.connected_at = clock_->now_secs();
  app.last_activity = app.connected_at;
  app.interaction_count = 0;
  app.is_active = true;
  // Copies for the log line and the return value, needed because `app` is moved into the table
  // before either is used.
  std::string id = app.app_id;
  std::string name = app.app_name;

  std::unique_lock<std::shared_mutex> hold(mutex_);
  // Checked under the same exclusive lock as the insertion, so registrations running at once
  // cannot together pass the limit.
  if (apps_.size() >= kMaxApps) {
    return brain_core::fail("too many applications (limit " + std::to_string(kMaxApps) + ")");
  }
  apps_.insert_or_assign(id, std::move(app));
  brain_core::module_logger(kAppManagerLogTarget)
      ->info("{} Application registered: {} ({})", kRegisteredPrefix, name, id);
  return id;
}

std::vector<AppConnection> AppManager::list_apps() const {
  std::shared_lock<std::shared_mutex> hold(mutex_);
  std::vector<AppConnection> out;
  out.reserve(apps_.size());
  for (const auto& [id, app] : apps_) {
    // The copies stay valid after the lock is released, whatever later happens to the table.
    if (app.is_active) out.push_back(app);
  }
  return out;
}

void AppManager::record_app_activity(std::string_view app_id) {
  const int64_t now = clock_->now_secs();
  std::unique_lock<std::shared_mutex> hold(mutex_);
  // The map is keyed by std::string with the default hash, so the lookup needs an owned string.
  auto it = apps_.find(std::string(app_id));
  if (it == apps_.end()) return;
  it->second.last_activity = now;
  ++it->second.interaction_count;  // wraps at 2^32
}

std::shared_ptr<AppManager> app_manager_new() { return std::make_shared<AppManager>(); }

void json_write(brain_core::JsonWriter& w, const AppConnection& app) {
  // The byte order of the keys comes from the order of these calls, so a new field has to be put
  // in its sorted place.
  w.begin_object();
  w.field("app_id", app.app_id);
  w.field("app_name", app.app_name);
  w.field("connected_at", app.connected_at);
  w.field("context_mode", app.context_mode);
  w.field("interaction_count", app.interaction_count);
  w.field("is_active", app.is_active);
  w.field("last_activity", app.last_activity);
  w.end_object();
}

std::string app_connection_json(const AppConnection& app) {
  brain_core::JsonWriter w;
  json_write(w, app);
  return w.take();
}

}  // namespace velmorinth_service
