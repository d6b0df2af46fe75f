#!/usr/bin/env python3
"""GET /health latency while long agent and persona jobs run, and the peak
resident memory of the largest agent requests.

Starts the given executable (a Release or RelWithDebInfo build) on a free
port of 127.0.0.1 and a temporary data folder, then measures:

  idle       /health alone (the reference, same run)
  runs       two protocol runs of 10,000 store steps each, with 16 clients
             looping GET /v1/agents beside them
  persona    24 clients posting large POST /v1/brain/experience bodies
  memory     VmHWM growth of a fresh process for the largest agent requests
             (each against its body size)

One client sends GET /health back to back on one keep-alive connection
while a load runs; p50, p99 and the maximum are printed with the ratio of
each p99 to the idle p99. Goal: p99 under 100 ms while a long job runs.

usage: long_job_health.py <velmorinth executable> [memory]   (memory: the memory cases only)
LONG_JOB_STEPS sets the steps of each run (default 10,000; every step stores
a zero vector, which the vector tiers handle slowly as the run grows) and
PERSONA_ROUNDS the experiences each persona client posts (default 4).
"""
import http.client
import json
import os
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
                if self.request("GET", "/health")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("service did not start")
        status, body = self.request("POST", "/auth/token",
                                    dumps({"user_id": "bench", "capabilities": ["read", "write"]}))
        self.token = json.loads(body)["token"]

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

    def vm_hwm_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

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
    # A protocol of the most steps, each payload large enough that the body is
    # near the 2 MiB limit; a run one step over the bound; a 2 MiB prompt.
    big_steps = dumps({"name": "n", "role": "r", "goal": "g",
                            "protocol": [{"action": "x", "payload": "p" * 170} for _ in range(10000)]})
    tiny_steps = dumps({"name": "n", "role": "r", "goal": "g",
                             "protocol": [{"action": "x"} for _ in range(10000)]})
    over = dumps({"steps": [{"action": "store"} for _ in range(10001)]})
    many_tiny = dumps({"steps": [{"action": ""} for _ in range(140000)]})
    prompt = dumps({"store": False, "prompt": "z" * 2_000_000})
    cases = [
        ("spawn 10k steps x 170 B payload", "spawn", big_steps),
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


def main():
    binary = os.path.abspath(sys.argv[1])
    if sys.argv[2:] == ["memory"]:
        return memory_cases(binary)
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


if __name__ == "__main__":
    main()
