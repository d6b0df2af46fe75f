// Process entry and the ordered start-up of the service, then serving and
// the orderly shut-down.
//
// The main phase runs straight through, each step named by a "main:" marker
// on standard error (shown with VELMORINTH_STARTUP_DEBUG): logging,
// configuration, mode checks, signing secret, state database, instance lock,
// persona, application registry, listen address and binding; then the
// shared-state phase (process/service_state.hpp) and serving. A failure of the main
// phase writes "Error: <text>" and exits 1.
//
// From binding until the state is built, the server answers with the
// start-up router (handlers/service.hpp): /health, a not-ready /v1/ready and
// 503 STARTING for the rest.
//
// Before anything else the process ignores SIGPIPE (a closed standard output
// drops log lines instead of ending the service) and sets its umask to 077
// (process/file_modes.hpp). A listener bound to a loopback address routes
// only requests whose Host names the loopback (process/host_guard.hpp).
//
// A signal during start-up ends the process at once (the log is the truth;
// the next start rebuilds). Once serving, SIGINT and SIGTERM stop the service
// in order: stop accepting, close event streams, cancel and join the
// maintenance, compaction and heartbeat tasks, answer store jobs still queued
// with 503 QUEUE_CLOSED, let in-flight requests and the store worker's
// current job finish (10 s at most), drain the engine's durable writes, sync
// the log, save the episodic store's own files when the log does not refill
// it, take a checkpoint of the tiers (so the next start loads snapshots and
// replays no log), release the lock file and exit 0.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "routes.hpp"

namespace velmorinth_service {

namespace http {
class Pools;
}

struct StartupOptions {
  // The endpoint modules the router is built from.
  std::vector<RouteModule> route_modules = service_route_modules();
  // Runs while the start-up router serves, before the state is built (tests
  // hold the start there).
  std::function<void()> while_starting;
  // Runs once the blocking pools exist, before anything is served (the test
  // service holds and watches the long-job pool through it).
  std::function<void(http::Pools&)> with_pools;
  // Runs at the orderly stop once the server has let go of every
  // connection, before the pools finish the jobs still queued on them (the
  // test service releases the jobs it held there).
  std::function<void()> after_serving;
};

// Runs start-up, serves until a stop signal, and returns the exit status.
int run(const StartupOptions& options = {});

// The report of a failed start-up: "Error: " and the display text, then each
// cause under "Caused by:". Ends with a line feed.
std::string startup_error_report(const brain_core::BrainError& error);

}  // namespace velmorinth_service
