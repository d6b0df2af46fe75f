#!/usr/bin/env python3
"""GET /health latency while long agent and persona jobs run, the peak
resident memory of the largest agent requests, and what one client's
requests cost another user.

Starts the given executable (a Release or RelWithDebInfo build) on a free
port of 127.0.0.1 and a temporary data folder, then measures:

  idle       /health alone (the reference, same run)
  runs       two protocol runs of 10,000 store steps each, with 16 clients
             looping GET /v1/agents beside them
  persona    24 clients posting large POST /v1/brain/experience bodies
  memory     VmHWM growth of a fresh process for the largest agent requests
             (each against its body size)
  search     another user's 3-result search alone (the reference, same
             run), then beside 8 client processes searching their own 20,000
             memories back to back with k = 5 and with k = 1,000. Goal: p99
             beside k = 1,000 at most 2x alone.
  slow       /health on a fresh connection each time, alone, then while 5,000
             connections each hold a bulk store whose body comes one byte
             every 10 s. Goal: p99 under 100 ms.

One client sends GET /health back to back on one keep-alive connection
while a load runs (a fresh connection per request in the slow case); p50,
p99 and the maximum are printed with the ratio of each p99 to the idle p99.
Goal: p99 under 100 ms while a long job runs.

usage: long_job_health.py <velmorinth executable> [memory|search|slow]   (one case only)
LONG_JOB_STEPS sets the steps of each run (default 10,000; every step stores
a zero vector, which the vector tiers handle slowly as the run grows),
PERSONA_ROUNDS the experiences each persona client posts (default 4),
SLOW_CONNECTIONS the slow bodies (default 5,000) and SLOW_SECONDS how long
they are measured (default 40, within the service's 60 s body deadline).
"""
import http.client
import json
import multiprocessing
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time


def dumps(value):
    return json.dumps(value, separators=(",", ":"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Service:
    def __init__(self, binary):
        self.dir = tempfile.TemporaryDirectory(prefix="velmorinth-long-job-health-")
        self.port = free_port()
        env = {
            "HOME": os.path.join(self.dir.name, "home"),
            "XDG_DATA_HOME": os.path.join(self.dir.name, "data"),
            "BRAIN_SECRET_KEY": "bench-secret-of-at-least-thirty-two-bytes",
            "NO_COLOR": "1",
            "PATH": "/usr/bin:/bin",
            "PORT": str(self.port),
            "BIND_ADDR": "127.0.0.1",
            "VELMORINTH_DISABLE_BACKGROUND_TASKS": "1",
        }
        self.log = open(os.path.join(self.dir.name, "out.log"), "wb")
        self.proc = subprocess.Popen([binary], env=env, cwd=self.dir.name, stdout=self.log, stderr=self.log)
        deadline = time.time() + 120
        while time.time() < deadline:
            try:
                # /health answers while the state still loads; readiness once it is built.
                if self.request("GET", "/v1/ready")[0] == 200:
                    break
                time.sleep(0.05)
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("service did not start")
        self.token = self.issue("bench")

    def issue(self, user):
        status, body = self.request("POST", "/auth/token", dumps({"user_id": user, "capabilities": ["read", "write"]}))
        return json.loads(body)["token"]

    def wait_for_durable_writes(self):
        """Until the stores' background writes to the tiers have drained."""
        while True:
            c = self.connection()
            c.request("GET", "/v1/metrics", headers={"Host": "127.0.0.1", "Accept": "application/json"})
            r = c.getresponse()
            pending = json.loads(r.read())["pending_writes"]
            c.close()
            if pending == 0:
                return
            time.sleep(0.2)

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wait_until_idle(self, share=0.05, timeout=300):
        """Until the process uses less than `share` of one core over a second
        (background work such as the semantic index's training is done)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            before = self.cpu_seconds()
            time.sleep(1)
            if self.cpu_seconds() - before < share:
                return

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=3600)

    def request(self, method, path, body=None, conn=None, token=None):
        c = conn or self.connection()
        headers = {"Host": "127.0.0.1"}
        if token:
            headers["Authorization"] = "Bearer " + token
        if body is not None:
            headers["Content-Type"] = "application/json"
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r.status, data

    def status_kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def vm_hwm_kib(self):
        return self.status_kib("VmHWM")

    def rss_kib(self):
        return self.status_kib("VmRSS")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.log.close()
        self.dir.cleanup()


def health_latencies(service, stop, out):
    conn = service.connection()
    while not stop.is_set():
        t = time.perf_counter()
        status, _ = service.request("GET", "/health", conn=conn)
        out.append(time.perf_counter() - t)
        if status != 200:
            raise RuntimeError(f"/health answered {status}")


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p))] if v else float("nan")


def report(name, lat, idle_p99, extra=""):
    p50, p99 = percentile(lat, 0.50), percentile(lat, 0.99)
    ratio = p99 / idle_p99 if idle_p99 else float("nan")
    print(f"{name:8s} health n={len(lat):6d}  p50 {p50 * 1e3:8.2f} ms  p99 {p99 * 1e3:8.2f} ms  "
          f"max {max(lat) * 1e3:8.2f} ms  p99/idle {ratio:7.1f}x  {extra}", flush=True)


def measure_while(service, load):
    """Runs `load` (a list of thread bodies) and measures /health until the
    first body returns (the long jobs) or all have."""
    stop = threading.Event()
    lat = []
    prober = threading.Thread(target=health_latencies, args=(service, stop, lat))
    prober.start()
    t0 = time.perf_counter()
    load(stop)
    elapsed = time.perf_counter() - t0
    stop.set()
    prober.join()
    return lat, elapsed


def protocol_body(n, tag):
    steps = [{"action": "store", "payload": f"{tag} step {i} of a long protocol run"} for i in range(n)]
    return dumps({"steps": steps})


STEPS = int(os.environ.get("LONG_JOB_STEPS", "10000"))
ROUNDS = int(os.environ.get("PERSONA_ROUNDS", "4"))


def run_agents(service, stop):
    ids = []
    for i in range(2):
        _, body = service.request("POST", "/v1/agents", dumps({"name": f"a{i}", "role": "r", "goal": "g"}),
                                  token=service.token)
        ids.append(json.loads(body)["id"])
    results = {}

    def run(i):
        results[i] = service.request("POST", f"/v1/agents/{ids[i]}/protocol", protocol_body(STEPS, f"run{i}"),
                                     token=service.token)[0]

    lists = [0]

    def lister():
        conn = service.connection()
        while not stop.is_set():
            service.request("GET", "/v1/agents", conn=conn, token=service.token)
            lists[0] += 1

    runners = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    listers = [threading.Thread(target=lister) for _ in range(16)]
    for t in runners + listers:
        t.start()
    for t in runners:
        t.join()
    stop.set()
    for t in listers:
        t.join()
    assert all(s == 200 for s in results.values()), results
    return lists[0]


def run_persona(service, stop, rounds=ROUNDS, content_bytes=1_500_000):
    words = "happy river lantern learn question sad good bad love think " * (content_bytes // 60)
    body = dumps({"app_id": "none", "content": words[:content_bytes], "person_id": "p", "person_name": "P"})
    statuses = []

    def poster():
        conn = service.connection()
        for _ in range(rounds):
            statuses.append(service.request("POST", "/v1/brain/experience", body, conn=conn, token=service.token)[0])

    posters = [threading.Thread(target=poster) for _ in range(24)]
    for t in posters:
        t.start()
    for t in posters:
        t.join()
    assert all(s == 200 for s in statuses), set(statuses)
    return len(statuses)


def memory_cases(binary):
    # A protocol of the most steps, each payload large enough that the
    # protocol is near its 1 MiB bound; one byte over it; a run one step over
    # the bound; a 2 MiB prompt.
    big_steps = dumps({"name": "n", "role": "r", "goal": "g",
                       "protocol": [{"action": "x", "payload": "p" * 75} for _ in range(10000)]})
    frame = len(dumps([{"action": "x", "payload": ""}]))
    over_protocol = dumps({"name": "n", "role": "r", "goal": "g",
                           "protocol": [{"action": "x", "payload": "p" * (2**20 + 1 - frame)}]})
    tiny_steps = dumps({"name": "n", "role": "r", "goal": "g",
                             "protocol": [{"action": "x"} for _ in range(10000)]})
    over = dumps({"steps": [{"action": "store"} for _ in range(10001)]})
    many_tiny = dumps({"steps": [{"action": ""} for _ in range(140000)]})
    prompt = dumps({"store": False, "prompt": "z" * 2_000_000})
    cases = [
        ("spawn 10k steps x 75 B payload", "spawn", big_steps),
        ("spawn 1 MiB + 1 protocol (422)", "spawn", over_protocol),
        ("spawn 10k tiny steps", "spawn", tiny_steps),
        ("run 10,001 steps (422)", "run", over),
        ("run 140k tiny steps (422)", "run", many_tiny),
        ("dream 2 MB prompt, x10", "dream", prompt),
    ]
    for name, kind, body in cases:
        s = Service(binary)
        try:
            _, created = s.request("POST", "/v1/agents", dumps({"name": "n", "role": "r", "goal": "g"}),
                                   token=s.token)
            agent = json.loads(created)["id"]
            base = s.vm_hwm_kib()
            repeat = 10 if kind == "dream" else 1
            for _ in range(repeat):
                path = {"spawn": "/v1/agents", "run": f"/v1/agents/{agent}/protocol",
                        "dream": f"/v1/agents/{agent}/dream"}[kind]
                status, reply = s.request("POST", path, body, token=s.token)
            if kind != "spawn":
                s.request("GET", "/v1/agents", token=s.token)
            grown = s.vm_hwm_kib() - base
            print(f"memory   {name:34s} body {len(body) / 2**20:6.2f} MiB  status {status}  "
                  f"VmHWM {base / 1024:7.1f} -> {(base + grown) / 1024:7.1f} MiB  "
                  f"growth/body {grown * 1024 / (len(body) * repeat):5.1f}x", flush=True)
        finally:
            s.stop()


# ---------------------------------------------------------------------------
# What one client's requests cost another user.

SEARCH_MEMORIES = 20000
SEARCH_CLIENTS = 8
VICTIM_SEARCHES = int(os.environ.get("VICTIM_SEARCHES", "1000"))


def text_of(i):
    # Words of their own, so a query's keywords match a few memories, not
    # every memory the hot buffer holds.
    return f"entry{i:06d} topic{i % 997:03d} shelf{i % 89:02d}"


def bulk_load(service, token, first, count):
    items = [{"content": text_of(i), "modality": "text", "embedding": [], "tags": []} for i in range(first, first + count)]
    status, body = service.request("POST", "/v1/memory/bulk", dumps({"memories": items}), token=token)
    if status != 200:
        raise RuntimeError(f"bulk store answered {status}: {body[:200]!r}")


def search_latencies(service, token, body, count):
    conn = service.connection()
    lat = []
    for _ in range(count):
        t = time.perf_counter()
        status, _ = service.request("POST", "/v1/memory/search", body, conn=conn, token=token)
        lat.append(time.perf_counter() - t)
        if status != 200:
            raise RuntimeError(f"search answered {status}")
    return lat


def wide_searcher(port, token, stop, counts, index, wide_k=1000):
    # A process of its own: the victim's client thread never waits for its
    # interpreter lock.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    headers = {"Host": "127.0.0.1", "Authorization": "Bearer " + token, "Content-Type": "application/json"}
    n = 0
    while not stop.is_set():
        conn.request("POST", "/v1/memory/search", body=dumps({"query": f"topic{n % 997:03d}", "k": wide_k}), headers=headers)
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            raise RuntimeError(f"wide search answered {r.status}")
        n += 1
    counts[index] = n


def search_beside(service, wide, victim, body, wide_k):
    """The victim's latencies while SEARCH_CLIENTS processes search with
    `wide_k`; and how many searches they made in how long."""
    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    counts = ctx.Array("l", SEARCH_CLIENTS)
    procs = [ctx.Process(target=wide_searcher, args=(service.port, wide, stop, counts, i, wide_k))
             for i in range(SEARCH_CLIENTS)]
    for p in procs:
        p.start()
    time.sleep(1)  # every wide client is searching
    t0 = time.perf_counter()
    beside = search_latencies(service, victim, body, VICTIM_SEARCHES)
    stop.set()
    for p in procs:
        p.join()
    return beside, sum(counts), time.perf_counter() - t0 + 1


def report_search(name, lat, alone_p99, extra=""):
    p50, p99 = percentile(lat, 0.50), percentile(lat, 0.99)
    print(f"search   {name:8s} n={len(lat):5d}  p50 {p50 * 1e3:7.2f} ms  p99 {p99 * 1e3:7.2f} ms  "
          f"max {max(lat) * 1e3:8.2f} ms  p99/alone {p99 / alone_p99:5.2f}x  {extra}", flush=True)


def search_case(binary):
    s = Service(binary)
    try:
        wide = s.issue("wide")
        victim = s.issue("victim")
        t0 = time.perf_counter()
        for first in range(0, SEARCH_MEMORIES, 10000):
            bulk_load(s, wide, first, min(10000, SEARCH_MEMORIES - first))
        bulk_load(s, victim, SEARCH_MEMORIES, 300)
        s.wait_for_durable_writes()
        s.wait_until_idle()
        print(f"search   loaded {SEARCH_MEMORIES} memories of one user and 300 of another in "
              f"{time.perf_counter() - t0:.1f} s", flush=True)
        body = dumps({"query": text_of(SEARCH_MEMORIES + 17), "k": 3})
        search_latencies(s, victim, body, 100)  # warm
        alone = search_latencies(s, victim, body, VICTIM_SEARCHES)
        alone_p99 = percentile(alone, 0.99)
        report_search("alone", alone, alone_p99)
        ratios = {}
        # k = 5 beside: what 8 busy clients cost at all; k = 1,000: what the
        # size of their searches adds.
        for wide_k in (5, 1000):
            beside, wide_searches, elapsed = search_beside(s, wide, victim, body, wide_k)
            report_search(f"k={wide_k}", beside, alone_p99,
                          f"(beside {SEARCH_CLIENTS} clients searching 20,000 memories with k = {wide_k}: "
                          f"{wide_searches} searches, {wide_searches / elapsed:.0f}/s)")
            ratios[wide_k] = percentile(beside, 0.99) / alone_p99
        print(f"search   goal: p99 beside 8 clients with k = 1,000 at most 2x alone: {ratios[1000]:.2f}x, "
              f"{'met' if ratios[1000] <= 2 else 'MISSED'}", flush=True)
    finally:
        s.stop()


SLOW_CONNECTIONS = int(os.environ.get("SLOW_CONNECTIONS", "5000"))
SLOW_SECONDS = float(os.environ.get("SLOW_SECONDS", "40"))


def fresh_health_latencies(service, stop, out):
    while not stop.is_set():
        t = time.perf_counter()
        status, _ = service.request("GET", "/health")
        out.append(time.perf_counter() - t)
        if status != 200:
            raise RuntimeError(f"/health answered {status}")


def slow_case(binary):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    s = Service(binary)
    held = []
    try:
        stop = threading.Event()
        idle = []
        prober = threading.Thread(target=fresh_health_latencies, args=(s, stop, idle))
        prober.start()
        time.sleep(3)
        stop.set()
        prober.join()
        idle_p99 = percentile(idle, 0.99)
        report("idle", idle, idle_p99, "(a fresh connection per request)")

        head = (f"POST /v1/memory/bulk HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {s.token}\r\n"
                f"Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{{").encode()
        rss_before = s.rss_kib()
        t0 = time.perf_counter()
        refused = 0
        for _ in range(SLOW_CONNECTIONS):
            c = socket.create_connection(("127.0.0.1", s.port))
            c.sendall(head)
            held.append(c)
        opened = time.perf_counter() - t0
        stop = threading.Event()
        lat = []
        prober = threading.Thread(target=fresh_health_latencies, args=(s, stop, lat))
        prober.start()
        t0 = time.perf_counter()
        next_byte = t0 + 10
        while time.perf_counter() - t0 < SLOW_SECONDS:
            time.sleep(0.2)
            if time.perf_counter() >= next_byte:
                next_byte += 10
                for c in held:
                    try:
                        c.send(b" ")
                    except OSError:
                        pass
        rss_during = s.rss_kib()
        stop.set()
        prober.join()
        for c in held:
            c.setblocking(False)
            try:
                if c.recv(4096).startswith(b"HTTP/1.1 503"):
                    refused += 1
            except OSError:
                pass
        report("slow", lat, idle_p99,
               f"({SLOW_CONNECTIONS} slow bulk bodies opened in {opened:.1f} s, {refused} answered 503; "
               f"RSS {rss_before / 1024:.0f} -> {rss_during / 1024:.0f} MiB)")
        p99 = percentile(lat, 0.99)
        print(f"slow     goal: /health p99 under 100 ms: {p99 * 1e3:.1f} ms, {'met' if p99 < 0.1 else 'MISSED'}",
              flush=True)
    finally:
        for c in held:
            c.close()
        s.stop()


def main():
    binary = os.path.abspath(sys.argv[1])
    if sys.argv[2:] == ["memory"]:
        return memory_cases(binary)
    if sys.argv[2:] == ["search"]:
        return search_case(binary)
    if sys.argv[2:] == ["slow"]:
        return slow_case(binary)
    s = Service(binary)
    try:
        idle, _ = measure_while(s, lambda stop: time.sleep(3))
        idle_p99 = percentile(idle, 0.99)
        report("idle", idle, idle_p99)
        lat, elapsed = measure_while(s, lambda stop: run_agents(s, stop))
        report("runs", lat, idle_p99, f"(2 runs x {STEPS} store steps + 16 listers, {elapsed:.1f} s)")
        lat, elapsed = measure_while(s, lambda stop: run_persona(s, stop))
        report("persona", lat, idle_p99, f"(24 clients x {ROUNDS} experiences of 1.5 MB, {elapsed:.1f} s)")
    finally:
        s.stop()
    memory_cases(binary)
    search_case(binary)
    slow_case(binary)


if __name__ == "__main__":
    main()
