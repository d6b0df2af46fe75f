/*
 * Answers the service's own endpoints: health, readiness, metrics, the debug page, the audit view
 * and the event stream. `add_service_routes` binds the handlers to the shared `AppState`;
 * `starting_router` offers a reduced set that reports the service as starting. Handlers pick their
 * source of figures at each request: the fast development store when that mode is on, else the
 * engine, with fallbacks when there is no engine. Collecting values is kept apart from writing
 * them, so `ready_reply`, `audit_view_text` and `prometheus_text` work on plain arguments without
 * an `AppState`. The audit view keeps a digest from one request to the next, so its requests run
 * through `SerialJobs`.
 */
#include "handlers/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "api/api_error.hpp"
#include "api/json_writer.hpp"
#include "api/query.hpp"
#include "api/requests_query.hpp"
#include "auth/auth_layer.hpp"
#include "config/load.hpp"
#include "core/digest.hpp"
#include "core/env_switch.hpp"
#include "core/kv_index.hpp"
#include "core/text/json_text.hpp"
#include "core/text/text_codec.hpp"
#include "core/text/utf8.hpp"
#include "database/state_db.hpp"
#include "events/event_hub.hpp"
#include "events/event_stream_source.hpp"
#include "handlers/audit_view.hpp"
#include "handlers/memory_stream.hpp"
#include "handlers/replies.hpp"
#include "http/request_context.hpp"
#include "http/stream.hpp"
#include "ingest/fast_dev_store.hpp"
#include "mas/engine.hpp"
#include "mas/probes.hpp"
#include "process/metrics_registry.hpp"
#include "process/switches.hpp"
#include "security/token.hpp"

namespace velmorinth_service::handlers {

namespace fs = std::filesystem;

namespace {

constexpr size_t kAuditTailBytes = 4096;

// Adapts a function of state and request to a synchronous handler. The handler holds its own
// copies of the state handle and of `f`, so neither has to outlive the call that registers the
// route.
template <class F>
http::Handler with_state(const AppStateHandle& state, F f) {
  return http::sync_handler([state, f](http::Request& req) { return f(*state, req); });
}

http::Response plain_text(int status, std::string body) {
  http::Response r(status);
  r.set_header("Content-Type", "text/plain");
  r.set_body(std::move(body));
  return r;
}

size_t fast_dev_count() {
  return fast_dev_store().with([](const FastDevData& d) { return d.count(); });
}

// ---------------------------------------------------------------------------
// Health and readiness

http::Response health_handler(const AppState& state, http::Request&) {
  startup_debug_event("health:enter");
  uint64_t total_stores = 0;
  uint64_t live = 0;
  bool wal_ok = false;
  bool db_ok = false;
  uint64_t queue_depth = 0;
  uint64_t queue_limit = 0;
  if (fast_dev_enabled()) {
    // Development records stand for both the live and the total count, and no engine or database
    // is probed; the queue figures keep their initial 0.
    total_stores = live = fast_dev_count();
    wal_ok = db_ok = true;
  } else {
    // Without an engine the counts stay 0 and `wal_ok` stays false, but the database is still
    // checked and the queue figures are still reported.
    if (state.mas) {
      brain_core::MasEngine& engine = *state.mas;
      total_stores = brain_core::mas_metrics_snapshot(engine.metrics).total_stores;
      live = brain_core::mas_live_memory_count(engine.records);
      wal_ok = brain_core::mas_wal_check(engine.wal).ok();
    }
    db_ok = brain_core::mas_db_health(brain_core::brain_state_db()).ok();
    queue_depth = state.queue_depth();
    queue_limit = state.queue_limit;
  }
  const auto uptime = state.uptime_seconds();

  api::ReplyWriter w(api::JsonForm::kValue);
  w.begin_object();
  w.key("status");
  w.string("ok");
  w.key("version");
  w.string("0.3.3");
  w.key("git_sha");
  w.string("unknown");
  w.key("current_memory_count");
  w.uint64(live);
  w.key("total_stores_ever");
  w.uint64(total_stores);
  w.key("db_ok");
  w.boolean(db_ok);
  w.key("wal_ok");
  w.boolean(wal_ok);
  w.key("embedding_dim");
  w.uint64(brain_core::configured_embedding_dim());
  w.key("last_compaction_ts");
  // 0 stands for a missing timestamp cell, so the key is present in any case.
  w.int64(state.last_compaction_ts ? state.last_compaction_ts->load() : 0);
  w.key("queue_depth");
  w.uint64(queue_depth);
  w.key("queue_limit");
  w.uint64(queue_limit);
  w.key("uptime_seconds");
  // The uptime is signed; clamping before the cast keeps a negative value from wrapping, as -1
  // would become 18446744073709551615.
  w.uint64(static_cast<uint64_t>(std::max<int64_t>(uptime, 0)));
  w.end_object();
  startup_debug_event("health:exit");
  return http::Response::json(200, w.take());
}

// Runs the checks in a fixed order, which is also their order in the reply. Without an engine its
// four checks are listed as failed rather than left out, so the reply has the same five names
// either way and cannot come out as ready.
std::vector<ProbeResult> run_readiness_probes(const AppState& state) {
  std::vector<ProbeResult> out;
  const bool db = brain_core::mas_db_health(brain_core::brain_state_db()).ok();
  out.push_back({"db", db});
  if (!state.mas) {
    for (std::string_view name : {"wal", "semantic", "episodic", "graph"}) out.push_back({name, false});
    return out;
  }
  brain_core::MasEngine& engine = *state.mas;
  // The vector checks take the dimension from this engine's own config, whereas health reports the
  // globally configured one.
  const uint64_t dim = engine.config.embedding_dim;
  out.push_back({"wal", brain_core::mas_wal_check(engine.wal).ok()});
  out.push_back({"semantic", brain_core::mas_semantic_ready(engine.semantic, dim).ok()});
  out.push_back({"episodic", brain_core::mas_episodic_ready(engine.episodic, dim).ok()});
  out.push_back({"graph", brain_core::mas_graph_ready(engine.graph).ok()});
  return out;
}

// Writes one complete object at the writer's current position and does not take the text, so the
// same code serves as the whole body of a ready reply and as the value of "details" in a failing
// one.
void write_readiness(api::ReplyWriter& w, const std::vector<ProbeResult>& probes, bool ready, size_t queue_depth,
                     size_t queue_limit, bool encrypt_at_rest) {
  w.begin_object();
  w.key("status");
  w.string(ready ? "ready" : "not_ready");
  w.key("checks");
  w.begin_object();
  for (const ProbeResult& p : probes) {
    w.key(p.name);
    w.boolean(p.passed);
  }
  w.end_object();
  w.key("queue_depth");
  w.uint64(queue_depth);
  w.key("queue_limit");
  w.uint64(queue_limit);
  w.key("encrypt_at_rest");
  w.boolean(encrypt_at_rest);
  w.end_object();
}

http::Response ready_handler(const AppState& state, http::Request&) {
  return ready_reply(run_readiness_probes(state), state.queue_depth(), state.queue_limit,
                     state.config.encrypt_at_rest);
}

// ---------------------------------------------------------------------------
// Audit view

// The whole file, or the operating system's message.
brain_core::Result<std::string> read_whole_file(const fs::path& path) {
  // Gives, for error 2 on Linux, "No such file or directory (os error 2)".
  auto os_text = [](int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return brain_core::fail(os_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; what has been gathered so far stays
      // valid, so the read is simply repeated.
      if (errno == EINTR) continue;
      // Saved first, because `close` may overwrite `errno` and the message would then name the
      // wrong error.
      const int err = errno;
      ::close(fd);
      return brain_core::fail(os_text(err));
    }
    // Zero bytes means end of file. Short reads are normal and just go round again, so the size is
    // not needed beforehand.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The audit view's running digest, and its requests taking turns: a request
// that waits holds no pool thread.
struct AuditView {
  // Changed by `audit_reply` through a reference and without a lock of its own here: use it from a
  // job of `turns`, as the handler does.
  AuditLogDigest digest;
  SerialJobs turns;
};

// Must run as one of the view's turns, since it updates the shared digest. The two files are
// treated differently: an unreadable log fails the request with 500, while an unreadable chain
// file still gives 200 with the chain shown as "unavailable".
http::Response audit_reply(const AppState& state, AuditLogDigest& digest) {
  // The environment is read at each request, so the log's location is decided afresh each time;
  // the chain file is then looked for in the same folder as the log.
  const fs::path log_path = audit_log_path(brain_core::env_text("VELMORINTH_ARCHIVE_PATH"), state.config.archive_path);
  auto log = digest.read(log_path, kAuditTailBytes);
  if (!log.ok()) return plain_text(500, "failed to read audit log: " + log.error());
  const fs::path chain_path = log_path.parent_path() / "audit.chain";
  auto chain = read_whole_file(chain_path);
  return plain_text(200, audit_view_text(*log, chain.ok() ? std::optional<std::string>(*chain) : std::nullopt));
}

http::Handler debug_audit_handler(const AppStateHandle& state) {
  // Made once, when the route is registered, and shared by the requests of this handler; a view
  // made per request would neither keep the running digest nor put requests in turn.
  auto view = std::make_shared<AuditView>();
  return [state, view](http::Request&, http::Responder respond) {
    // The reply is sent from the queued job, possibly after this handler has returned, so the job
    // owns what it needs: the state, the view and the responder. The shared pointer lets the job
    // be copied without copying the responder.
    auto shared = std::make_shared<http::Responder>(std::move(respond));
    view->turns.run([state, view, shared] { (*shared)(audit_reply(*state, view->digest)); });
  };
}

// ---------------------------------------------------------------------------
// Metrics

std::string metrics_summary_json(const AppState& state) {
  // Dereferences the engine unchecked: the caller must have made sure that there is one, as
  // `metrics_handler` does.
  brain_core::MasEngine& engine = *state.mas;
  const brain_core::MasMetricsSnapshot snap = brain_core::mas_metrics_snapshot(engine.metrics);
  // This summary's "queue_depth" and "queue_limit" come from the engine's embeddings and config,
  // whereas health and readiness take theirs from the application state, so the two need not
  // agree.
  const auto [embedded, queue_limit] = brain_core::mas_memory_count_and_queue_limit(engine.embeddings, engine.config);
  const size_t live = brain_core::mas_live_memory_count(engine.records);

  api::ReplyWriter w(api::JsonForm::kValue);
  w.begin_object();
  w.key("total_stores");
  w.uint64(snap.total_stores);
  w.key("total_retrievals");
  w.uint64(snap.total_retrievals);
  w.key("memory_total");
  w.uint64(live);
  w.key("queue_depth");
  w.uint64(embedded);
  w.key("queue_limit");
  w.uint64(queue_limit);
  w.key("store_avg_ms");
  w.f64(snap.store_avg_ms);
  w.key("store_p95_ms");
  // The averages come ready in the snapshot; the 95th percentiles are computed here from the
  // latencies it holds.
  w.f64(brain_core::latency_p95(snap.store_latencies_ms));
  w.key("retrieve_avg_ms");
  w.f64(snap.retrieve_avg_ms);
  w.key("retrieve_p95_ms");
  w.f64(brain_core::latency_p95(snap.retrieve_latencies_ms));
  w.key("hot_buffer_evictions");
  w.uint64(snap.hot_buffer_evictions);
  w.key("compaction_reclaimed");
  w.uint64(snap.compaction_reclaimed);
  w.key("errors_total");
  w.uint64(snap.errors_total);
  w.key("error_counts");
  w.begin_object();
  for (const auto& [k, v] : snap.error_counts) {
    w.key(k);
    w.uint64(v);
  }
  w.end_object();
  w.key("layer_access_counts");
  w.begin_array();
  for (uint64_t c : snap.layer_access_counts) w.uint64(c);
  w.end_array();
  // The durable-write backlog: its size now, its peak, and the stores that
  // waited for room in it (how long in all and at most).
  w.key("pending_writes");
  // Read live, later than the snapshot, so under load it may not match the moment of the peak and
  // wait figures beside it.
  w.uint64(engine.pending_writes.load());
  w.key("backlog_peak");
  w.uint64(snap.backlog_peak);
  w.key("backlog_waits");
  w.uint64(snap.backlog_waits);
  w.key("backlog_wait_ms");
  w.f64(snap.backlog_wait_ms);
  w.key("backlog_wait_max_ms");
  w.f64(snap.backlog_wait_max_ms);
  w.end_object();
  return w.take();
}

// The engine's backlog figures as gauges of the registry, read at each
// scrape (they belong to the engine, not to a request path).
void export_backlog_gauges(const AppState& state) {
  // Leaves the registry as it was when either side is missing; the scrape then goes on with
  // whatever gauges it holds.
  if (!state.mas || !state.metrics) return;
  const brain_core::MasMetricsSnapshot snap = brain_core::mas_metrics_snapshot(state.mas->metrics);
  MetricsRegistry& registry = *state.metrics;
  registry.set_gauge("brain_pending_writes", static_cast<double>(state.mas->pending_writes.load()));
  registry.set_gauge("brain_backlog_peak", static_cast<double>(snap.backlog_peak));
  registry.set_gauge("brain_backlog_waits", static_cast<double>(snap.backlog_waits));
  registry.set_gauge("brain_backlog_wait_ms", snap.backlog_wait_ms);
  registry.set_gauge("brain_backlog_wait_max_ms", snap.backlog_wait_max_ms);
  // Since the process started, by key-value store (its folder's name): the
  // lookups that had to read a table file's filter or index block.
  for (const auto& [store, misses] : brain_core::kv_index_block_misses_by_store()) {
    registry.set_gauge("brain_kv_filter_block_misses", static_cast<double>(misses.filter), {{"store", store}});
    registry.set_gauge("brain_kv_index_block_misses", static_cast<double>(misses.index), {{"store", store}});
  }
}

// Builds one of two stubs with different keys. The first has the engine summary's keys up to the
// layer counts, without the backlog figures, and also serves a process with no engine, with `n` 0.
// The second adds the median latencies and "wal_entries" but has no error or layer breakdown. With
// `n` 3, "memory_total" and "total_stores" are 3 in both.
std::string fast_dev_metrics_json(size_t n, bool json_stub) {
  api::ReplyWriter w(api::JsonForm::kValue);
  auto zero_ms = [&](const char* key) {
    w.key(key);
    w.f64(0.0);
  };
  auto count = [&](const char* key, uint64_t v) {
    w.key(key);
    w.uint64(v);
  };
  w.begin_object();
  if (json_stub) {
    count("compaction_reclaimed", 0);
    w.key("error_counts");
    w.begin_object();
    w.end_object();
    count("errors_total", 0);
    count("hot_buffer_evictions", 0);
    w.key("layer_access_counts");
    w.begin_array();
    for (int i = 0; i < 5; ++i) w.uint64(0);
    w.end_array();
    count("memory_total", n);
    count("queue_depth", 0);
    count("queue_limit", 0);
    zero_ms("retrieve_avg_ms");
    zero_ms("retrieve_p95_ms");
    zero_ms("store_avg_ms");
    zero_ms("store_p95_ms");
    count("total_stores", n);
  } else {
    count("errors_total", 0);
    count("memory_total", n);
    zero_ms("p95_store_ms");
    count("queue_depth", 0);
    count("queue_limit", 0);
    zero_ms("retrieve_p50_ms");
    zero_ms("retrieve_p95_ms");
    zero_ms("store_p50_ms");
    zero_ms("store_p95_ms");
    count("total_stores", n);
    count("wal_entries", n);
  }
  w.end_object();
  return w.take();
}

// The development mode is tested first and replies in JSON whatever was asked for; there the
// Accept header merely picks the stub. Otherwise a client accepting JSON gets the engine summary,
// and the rest get the Prometheus text.
http::Response metrics_handler(const AppState& state, http::Request& req) {
  const bool json = accepts_json(req.header("Accept"));
  if (fast_dev_enabled()) {
    // The store's lock is held while the stub is built, as one read.
    return fast_dev_store().with([&](const FastDevData& d) {
      return http::Response::json(200, fast_dev_metrics_json(d.count(), json));
    });
  }
  if (json) return http::Response::json(200, state.mas ? metrics_summary_json(state) : fast_dev_metrics_json(0, true));
  // Must come before the registry is rendered below, or the scrape would show the backlog figures
  // of the previous one.
  export_backlog_gauges(state);
  http::Response r(200);
  r.set_header("Content-Type", "text/plain; version=0.0.4");
  r.set_header("Cache-Control", "no-store");
  // Without a registry the scrape still succeeds, with an empty body.
  r.set_body(state.metrics ? prometheus_text(*state.metrics) : std::string());
  return r;
}

// ---------------------------------------------------------------------------
// Events

http::Response events_handler(const AppState& state, http::Request& req) {
  // A URL without a query is passed on as no value, kept distinct from a query that is present but
  // empty.
  auto filter = api::read_query<api::StreamFilter>(req.has_query() ? std::optional<std::string_view>(req.query())
                                                                   : std::nullopt);
  if (!filter.ok()) return rejection_reply(filter.error());
  // The selection depends on the filter and on the request's token, so it is settled before
  // subscribing; a refusal is returned as the reply and no subscription is made.
  auto selection = stream_selection(filter.value(), request_token(req));
  if (!selection.ok()) return std::move(selection).error();
  // Each event the subscription lets through becomes one unnamed server-sent event.
  return http::Response::event_stream(event_stream_source(
      state.events->subscribe(std::move(selection).value()),
      [](const PublishedEvent& e) { return "data: " + e.json + "\n\n"; }));
}

}  // namespace

// Ready means that no probe failed, so an empty list counts as ready. With "db" passed and "wal"
// failed the reply is 503, "failing" is ["wal"], and "details" repeats the full readiness object
// with both checks, the queue figures and the encryption flag.
http::Response ready_reply(const std::vector<ProbeResult>& probes, size_t queue_depth, size_t queue_limit,
                           bool encrypt_at_rest) {
  const bool ready = std::all_of(probes.begin(), probes.end(), [](const ProbeResult& p) { return p.passed; });
  api::ReplyWriter w(api::JsonForm::kValue);
  if (ready) {
    write_readiness(w, probes, true, queue_depth, queue_limit, encrypt_at_rest);
    return http::Response::json(200, w.take());
  }
  w.begin_object();
  w.key("status");
  w.string("not_ready");
  w.key("failing");
  w.begin_array();
  for (const ProbeResult& p : probes) {
    if (!p.passed) w.string(p.name);
  }
  w.end_array();
  w.key("details");
  write_readiness(w, probes, false, queue_depth, queue_limit, encrypt_at_rest);
  w.end_object();
  return http::Response::json(503, w.take());
}

// The byte counts in the heading are those of the raw tail and the whole log, taken before
// decoding, so the text shown may differ in length from the first number.
std::string audit_view_text(const AuditLogSnapshot& log, const std::optional<std::string>& chain) {
  std::string out = "-- AUDIT TAIL (" + std::to_string(log.tail.size()) + " bytes of " + std::to_string(log.size) +
                    " total) --\n";
  // The tail is cut at a byte, possibly in the middle of a character, and the log may hold invalid
  // UTF-8; lossy decoding keeps the reply valid text.
  out += brain_core::utf8_lossy(log.tail);
  out += "\n-- SHA256 ";
  out += brain_core::hex_encode(brain_core::ByteView(log.digest.data(), log.digest.size()));
  out += " --\n-- CHAIN ";
  // The chain file must hold exactly 32 raw bytes, shown as 64 hex digits; a missing, shorter or
  // longer value, even one with a trailing newline, reads as unavailable.
  if (chain && chain->size() == 32) {
    out += brain_core::hex_encode(brain_core::as_bytes(*chain));
  } else {
    out += "unavailable";
  }
  out += " --";
  return out;
}

// Same view from a log held in memory. The digest covers the whole log, not just the tail: for
// 10000 bytes the tail starts at offset 5904 and has 4096 bytes, while a log of 100 bytes is shown
// whole.
std::string audit_view_text(std::string_view log, const std::optional<std::string>& chain) {
  const size_t tail_len = std::min(log.size(), kAuditTailBytes);
  return audit_view_text(
      AuditLogSnapshot{std::string(log.substr(log.size() - tail_len)), log.size(), brain_core::sha256(brain_core::as_bytes(log))},
      chain);
}

// Picks the log by precedence: the environment value, then an existing file in the old relative
// folder, then the configured folder. The result need not exist; reading it reports that.
fs::path audit_log_path(const std::optional<std::string>& archive_path_env, const fs::path& configured_archive_folder) {
  if (archive_path_env) {
    fs::path p(*archive_path_env);
    std::error_code ec;
    // A folder gets the file name appended; another value is taken as the log file itself, even if
    // nothing is there yet. The `error_code` forms here and below turn a failed lookup into false
    // instead of an exception.
    if (fs::is_directory(p, ec)) return p / "audit.log";
    return p;
  }
  // Relative to the process's working directory, so starting the service elsewhere can change
  // which log is found.
  const fs::path legacy = fs::path("mas_archive") / "audit.log";
  std::error_code ec;
  if (fs::exists(legacy, ec)) return legacy;
  return configured_archive_folder / "audit.log";
}

bool accepts_json(std::optional<std::string_view> accept) {
  if (!accept) return false;
  for (const char ch : *accept) {
    const auto c = static_cast<unsigned char>(ch);
    // One byte outside tab and printable ASCII makes the whole header count as not accepting JSON,
    // even if a valid entry comes before it.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  std::string_view rest = *accept;
  for (;;) {
    const size_t comma = rest.find(',');
    // With no comma left `comma` is `npos`, and `substr` then takes all the rest, so the last
    // entry needs no special case.
    std::string_view part = rest.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() >= 16) {
      std::string lower(part.substr(0, 16));
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower == "application/json") return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string prometheus_text(const MetricsRegistry& registry) {
  std::string out;
  // Points into the names held by `samples`, which therefore has to stay alive and unchanged
  // throughout the loop.
  std::string_view last_name;
  const std::vector<MetricSample> samples = registry.snapshot();
  for (const MetricSample& s : samples) {
    // The type line is written when the name changes, so samples of one name must be adjacent in
    // the snapshot for it to appear once per metric, as the text format requires.
    if (s.name != last_name) {
      out += "# TYPE " + s.name + (s.kind == MetricKind::kCounter ? " counter\n" : " gauge\n");
      last_name = s.name;
    }
    out += s.name;
    if (!s.labels.empty()) {
      out += '{';
      for (size_t i = 0; i < s.labels.size(); ++i) {
        if (i > 0) out += ',';
        out += s.labels[i].first + "=\"";
        for (const char c : s.labels[i].second) {
          // Label values are quoted, so a backslash or quote gets a backslash before it, and a
          // line break becomes the two characters \n; a raw one would end the sample line early.
          if (c == '\\' || c == '"') out += '\\';
          if (c == '\n') {
            out += "\\n";
            continue;
          }
          out += c;
        }
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    // Counters are printed as integers and so keep all their digits. Gauges are doubles, and NaN
    // and the infinities, which JSON number text cannot express, are spelled out in the format's
    // own words.
    if (s.kind == MetricKind::kCounter) {
      out += std::to_string(s.counter);
    } else if (std::isnan(s.gauge)) {
      out += "NaN";
    } else if (std::isinf(s.gauge)) {
      out += s.gauge > 0 ? "+Inf" : "-Inf";
    } else {
      out += brain_core::json_f64_text(s.gauge);
    }
    out += '\n';
  }
  return out;
}

// Routes to serve while the service is starting. Health answers as usual; readiness has a single
// failed probe named "starting", which makes it 503 without touching engine or database; unmatched
// requests get a 503 asking the client to retry after 5 seconds.
http::Router starting_router(const AppStateHandle& state) {
  http::RouteOptions pool;
  pool.exec = http::Exec::short_pool;
  http::Router router;
  router.add(http::Method::Get, "/health", with_state(state, health_handler), pool);
  router.add(http::Method::Get, "/v1/ready", with_state(state, [](const AppState& s, http::Request&) {
               return ready_reply({{"starting", false}}, 0, s.queue_limit, s.config.encrypt_at_rest);
             }));
  router.unmatched([] {
    ErrorReply reply = api_error_response(503, "STARTING", "service is starting");
    reply.headers.emplace_back("Retry-After", "5");
    return to_response(reply);
  });
  router.layer(http::request_context_middleware());
  return router;
}

void add_service_routes(http::Router& api, http::Router& v1_service, http::Router& root_service,
                        const AppStateHandle& state) {
  http::RouteOptions pool;
  // Health, readiness and metrics query the engine and database, and the audit view reads files,
  // so these routes run on the pool rather than on an I/O thread.
  pool.exec = http::Exec::short_pool;

  root_service.add(http::Method::Get, "/health", with_state(state, health_handler), pool);
  root_service.add(http::Method::Get, "/metrics", with_state(state, metrics_handler), pool);
  root_service.add(http::Method::Get, "/debug", http::sync_handler([](http::Request&) {
                     http::Response r(200);
                     r.set_header("Content-Type", "text/html");
                     r.set_body(std::string(debug_page_html()));
                     return r;
                   }));
  // This call creates the audit view's shared digest and queue; registering the handler a second
  // time would give that route a separate pair.
  root_service.add(http::Method::Get, "/debug/audit", debug_audit_handler(state), pool);

  v1_service.add(http::Method::Get, "/metrics", with_state(state, metrics_handler), pool);
  v1_service.add(http::Method::Get, "/ready", with_state(state, ready_handler), pool);

  // Subscribing is a few pointer moves: the I/O thread answers at once.
  http::RouteOptions events;
  // `events_handler` hands the request's token to `stream_selection`, so this layer has to run
  // ahead of it.
  events.layers.push_back(authentication_layer(state));
  api.add(http::Method::Get, "/events", with_state(state, events_handler), events);
}

}  // namespace velmorinth_service::handlers
