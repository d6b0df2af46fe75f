#include "process/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "app_manager.hpp"
#include "config/load.hpp"
#include "core/env_switch.hpp"
#include "core/instance_lock.hpp"
#include "core/parallel_workers.hpp"
#include "database/state_db.hpp"
#include "events/event_hub.hpp"
#include "handlers/agents.hpp"
#include "handlers/service.hpp"
#include "http/pools.hpp"
#include "http/server.hpp"
#include "ingest/ingest_queue.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/engine.hpp"
#include "mas/workers/workers.hpp"
#include "persona/brain_controller.hpp"
#include "process/connection_limit.hpp"
#include "process/file_modes.hpp"
#include "process/host_guard.hpp"
#include "process/listen_address.hpp"
#include "process/logging.hpp"
#include "process/service_state.hpp"
#include "process/switches.hpp"
#include "security/secret.hpp"
#include "wal/wal_writer.hpp"

namespace velmorinth_service {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);

std::shared_ptr<spdlog::logger> service_log() { return service_logger("velmorinth_service"); }

int fail_with(const std::string& text) {
  std::string line = "Error: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

int fail_startup(const brain_core::BrainError& error) {
  std::string report = startup_error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

bool production_env() {
  auto v = brain_core::env_text("VELMORINTH_ENV");
  if (!v) return false;
  std::string lower = *v;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "production";
}

// SIGINT and SIGTERM, once serving, write one byte here; the main thread
// waits on the other end.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t w = ::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

bool install_stop_signals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

void wait_for_stop_signal() {
  char byte = 0;
  while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

// How long ago the kernel started this process: its start time in clock
// ticks since boot (/proc/self/stat, field 22) against the boot-time clock;
// zero when either cannot be read.
std::chrono::steady_clock::duration process_age() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  // Fields after the command name start with the third (state).
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  timespec now {};
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!(fields >> ticks) || per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return {};
  const double age = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
                     static_cast<double>(ticks) / static_cast<double>(per_second);
  if (age <= 0) return {};
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(age));
}

std::thread start_heartbeat(std::stop_token stop) {
  return std::thread([stop = std::move(stop)] {
    auto due = std::chrono::steady_clock::now();
    for (;;) {
      service_log()->info("velmorinth heartbeat: runtime alive");
      service_log()->flush();
      due += std::chrono::seconds(1);
      if (brain_core::wait_cancelled_until(stop, due)) return;
    }
  });
}

// The orderly stop, in the order the header gives.
void shut_down(http::Server& server, http::Pools& pools, ServiceParts& parts, std::stop_source& heartbeat_stop,
               std::thread& heartbeat, const std::function<void()>& after_serving) {
  service_log()->info("Velmorinth service stopping");
  const AppState& state = *parts.state;
  server.stop();
  state.events->close();
  parts.compaction_stop.request_stop();
  heartbeat_stop.request_stop();
  brain_core::mas_stop_workers(*state.mas);
  if (!state.ingest->close(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownLimit))) {
    service_log()->warn("the store worker's current job did not finish within {} s", kShutdownLimit.count());
  }
  server.wait();
  if (after_serving) after_serving();
  pools.stop();
  parts.compaction.join();
  if (heartbeat.joinable()) heartbeat.join();
  brain_core::mas_wait_pending_writes(*state.mas);
  if (auto synced = brain_core::wal_sync(**state.mas->wal.lock()); !synced.ok()) {
    service_log()->error("log sync at shut-down failed: {}", synced.error().text());
  }
  // Without the log's replay the next start reads the episodic store's own
  // files as they are saved here.
  if (auto saved = brain_core::mas_save_episodic_files(*state.mas); !saved.ok()) {
    service_log()->warn("episodic files at shut-down not saved: {}", saved.error());
  }
  // The next start loads the snapshots instead of replaying the whole log.
  if (auto saved = brain_core::mas_checkpoint_if_logged(*state.mas); !saved.ok()) {
    service_log()->warn("checkpoint at shut-down failed: {}", saved.error());
  }
  // The state database's rows written since its last checkpoint go into its
  // file now, not into the first commits of the next run.
  if (auto copied = brain_core::db_checkpoint_log(brain_core::brain_state_db()); !copied.ok()) {
    service_log()->warn("state database checkpoint at shut-down failed: {}", copied.error().display());
  }
  service_log()->info("Velmorinth service stopped");
  service_log()->flush();
}

}  // namespace

std::string startup_error_report(const brain_core::BrainError& error) {
  std::string out = "Error: " + error.display() + "\n";
  if (auto cause = error.source()) out += "\nCaused by:\n    " + cause->display + "\n";
  return out;
}

int run(const StartupOptions& options) {
  // Declared first, so it ends last: every engine and pool is gone by then.
  brain_core::JoinParallelWorkersOnExit parallel_workers;
  // Counted from the process's start, so the phases add up to what a client
  // waits for.
  brain_core::PhaseTimes phases(brain_core::PhaseTimes::Clock::now() - process_age());
  phases.done("process start to main");
  // A reader of standard output that goes away must not end the service: the
  // log line written then fails with EPIPE and is dropped.
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(kServiceUmask);
  startup_marker("main:enter");
  install_logging(log_settings_from_env());
  startup_marker("main:logging-ready");

  auto loaded = brain_core::load_config();
  if (!loaded.ok()) return fail_startup(loaded.error());
  brain_core::BrainConfig config = std::move(loaded).value();
  if (const std::string readable = readable_data_files_warning(data_paths_readable_by_others(config));
      !readable.empty()) {
    service_log()->warn("{}", readable);
  }
  // A queue of capacity 0 could accept no store at all; refuse it before anything is built.
  if (config.queue_limit.has_value() && *config.queue_limit == 0) {
    return fail_startup(brain_core::BrainError::config_error("queue_limit must be > 0"));
  }
  auto max_connections = max_connections_setting(brain_core::env_text("VELMORINTH_MAX_CONNECTIONS"));
  if (!max_connections.ok()) return fail_with(max_connections.error());
  if (auto registry_bytes =
          handlers::agent_registry_bytes_setting(brain_core::env_text(handlers::kAgentRegistryBytesVariable));
      !registry_bytes.ok()) {
    return fail_with(registry_bytes.error());
  }

  const bool fast_dev = fast_dev_enabled();
  const bool production = production_env();
  if (fast_dev && production) return fail_with("fast_mode is enabled in production. Set VELMORINTH_FAST_DEV=0");
  if (!fast_dev && production && !config.encrypt_at_rest) {
    service_log()->warn(
        "VELMORINTH_ENV=production but encrypt_at_rest is disabled; enable VELMORINTH_ENCRYPT_AT_REST=1 for durable "
        "storage encryption");
  }

  phases.done("logging and configuration");
  if (auto secret = brain_core::load_secret_key(); !secret.ok()) return fail_startup(secret.error());
  startup_marker("main:secret-ready");

  if (auto db = brain_core::init_database(config); !db.ok()) return fail_startup(db.error());
  startup_marker("main:database-ready");
  phases.done("signing secret and state database");

  const std::filesystem::path lock_path =
      brain_core::default_lock_path(brain_core::env_text("VELMORINTH_LOCK_PATH"), config.db_path);
  auto lock = brain_core::acquire_instance_lock(lock_path);
  if (!lock.ok()) return fail_with(lock.error());
  brain_core::InstanceLock instance_lock = std::move(lock).value();
  startup_marker("main:lock-acquired");

  auto brain = brain_core::make_brain_handle(brain_core::brain_controller_from_config(std::string(brain_core::kPersonaName)));
  startup_marker("main:brain-ready");
  std::shared_ptr<AppManager> app_manager = app_manager_new();
  startup_marker("main:app-manager-ready");
  phases.done("instance lock and persona");

  const uint16_t port = parse_port(brain_core::env_text("PORT")).value_or(kDefaultPort);
  const std::string host = brain_core::env_text("BIND_ADDR").value_or(std::string(kDefaultBindAddress));
  auto address = parse_listen_address(host, port);
  if (!address.ok()) return fail_with(address.error());

  http::Pools pools;
  if (options.with_pools) options.with_pools(pools);
  http::ServerOptions server_options;
  server_options.bind_address = address->ip;
  server_options.port = address->port;
  if (address->loopback()) server_options.screen = loopback_host_screen();
  server_options.max_connections = max_connections.value();
  server_options.when_full = connection_limit_reply;
  auto bound = http::Server::bind(http::Router{}, pools, server_options);
  if (!bound.ok()) return fail_with(brain_core::os_error_text(bound.error().code, bound.error().message));
  std::unique_ptr<http::Server> server = std::move(bound).value();
  startup_marker("main:listener-bound");
  service_log()->info("Velmorinth service listening on http://{}", address->text());
  if (!address->loopback()) {
    service_log()->warn(
        "listening on {}, not a loopback address: anyone who reaches it can obtain a token from /auth/token; bind to "
        "127.0.0.1 (BIND_ADDR) or put the service behind a proxy that guards /auth/token",
        address->text());
  }
  if (brain_core::env_switch_on("VELMORINTH_DEV_NOAUTH")) {
    service_log()->warn("VELMORINTH_DEV_NOAUTH is on: the API accepts requests without a valid token");
  }
  service_log()->flush();

  // Serve while the state loads (a long log replay): /health answers, every
  // other request is told the service is starting. Stop signals keep their
  // default action until the state is built, so a signal ends a long start at
  // once; the log is the truth and the next start reads it again.
  auto starting = std::make_shared<AppState>();
  starting->config = config;
  starting->started_at = std::chrono::steady_clock::now();
  starting->queue_limit = queue_capacity(config);
  server->set_router(handlers::starting_router(starting));
  server->start();
  phases.done("listener");
  if (options.while_starting) options.while_starting();

  startup_marker("main:create-router:start");
  ServiceParts parts =
      create_router_with_state(config, std::move(brain), std::move(app_manager), options.route_modules,
                               [&pools](std::function<void()> job) { return pools.long_pool().submit(std::move(job)); },
                               [&pools](std::function<void()> job) { return pools.short_pool().submit(std::move(job)); },
                               [&pools](std::function<void()> job) { return pools.bulk_pool().submit(std::move(job)); },
                               &phases, &instance_lock);
  startup_marker("main:create-router:done");

  std::stop_source heartbeat_stop;
  std::thread heartbeat;
  if (brain_core::env_switch_on("VELMORINTH_HEARTBEAT")) heartbeat = start_heartbeat(heartbeat_stop.get_token());

  if (!install_stop_signals()) {
    service_log()->error("installing the stop signal handlers failed");
  }
  startup_marker("main:serve:start");
  server->set_router(std::move(parts.router));
  phases.done("serving");
  service_log()->info("Velmorinth start-up: serving {:.0f} ms after the process started: {}", phases.total_ms(),
                      phases.summary());
  service_log()->info("Velmorinth service ready");
  wait_for_stop_signal();
  shut_down(*server, pools, parts, heartbeat_stop, heartbeat, options.after_serving);
  server.reset();
  instance_lock.release();
  return 0;
}

}  // namespace velmorinth_service
