// The application registry (`AppManager`): the client applications that have
// registered with the service, when each was last active and how often.
//
// An in-memory table from app id to `AppConnection` behind one blocking
// read/write lock. Entries are only ever added (nothing removes or
// deactivates one) and the table is not saved: it is empty again after a
// restart. Any token may register, so the table is bounded: names, modes and
// the number of records each have a limit, and a registration beyond one is
// refused whole. The lock is a leaf: nothing else is locked while it is
// held, and it is never held across a wait; the registration log line is
// written while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/text/json_text.hpp"

namespace velmorinth_service {

// The logger target of the registration line.
inline constexpr const char* kAppManagerLogTarget = "velmorinth_service::app_manager";

// The registry's bounds: bytes of a name, bytes of a mode, records.
inline constexpr size_t kMaxAppNameBytes = 256;
inline constexpr size_t kMaxContextModeBytes = 64;
inline constexpr size_t kMaxApps = 10'000;

struct AppConnection {
  std::string app_id;  // random version-4 UUID, hyphenated lower-case; also the key
  std::string app_name;
  std::string context_mode;  // stored and reported, never interpreted
  int64_t connected_at = 0;  // Unix seconds
  int64_t last_activity = 0;  // Unix seconds; equals connected_at at first
  uint32_t interaction_count = 0;  // wraps at 2^32
  bool is_active = true;  // nothing clears it
  bool operator==(const AppConnection&) const = default;
};

class AppManager {
 public:
  explicit AppManager(std::shared_ptr<const brain_core::Clock> clock = brain_core::system_clock());
  AppManager(const AppManager&) = delete;
  AppManager& operator=(const AppManager&) = delete;

  // Registers an application under a new id and logs the registration at
  // INFO; returns the id. Two registrations of one name are two records.
  // Refused, with nothing registered or logged: a name or mode over its
  // limit ("app_name too long (limit 256)", "context_mode too long (limit
  // 64)") and any registration once the registry holds its limit of records
  // ("too many applications (limit 10000)").
  brain_core::Result<std::string> register_app(std::string app_name, std::string context_mode);

  // Copies of the active records, in the table's (unspecified) order.
  std::vector<AppConnection> list_apps() const;

  // Stamps the application's last activity with the current second and counts
  // one interaction. An id that is not registered changes nothing.
  void record_app_activity(std::string_view app_id);

 protected:
  // Tests reach the table through a subclass.
  std::shared_ptr<const brain_core::Clock> clock_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, AppConnection> apps_;
};

// An empty registry on the system clock, shared by handle.
std::shared_ptr<AppManager> app_manager_new();

// The JSON form of a record in the application list: an object whose keys
// are in byte order ("app_id", "app_name", "connected_at", "context_mode",
// "interaction_count", "is_active", "last_activity").
void json_write(brain_core::JsonWriter& w, const AppConnection& app);
std::string app_connection_json(const AppConnection& app);

}  // namespace velmorinth_service
