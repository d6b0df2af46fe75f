// Hostile traffic over the wire against the built service: mutated and random
// requests, requests cut short, oversized heads, clients that send a byte a
// second, and thousands of connections opened at once. Through all of it a
// probe opens a fresh connection for GET /health every 250 ms: the service must
// answer every probe, never exit, and afterwards hold about the resident
// memory and open files it held before.
//
// Run alone (make bench-http):   VELMORINTH_BINARY=... node wire_fuzz.mjs
// WIRE_FUZZ_SECONDS (default 60), WIRE_FUZZ_CONNECTIONS (default 10000, bounded
// by this process's open-file limit), WIRE_FUZZ_SEED (default: the clock);
// VELMORINTH_SANITIZED=1 skips the resident-memory check (a sanitizer keeps
// freed memory in quarantine).
// The test suite runs a short pass through runWireFuzz.
import { readFileSync, readdirSync } from 'node:fs';
import { connect } from 'node:net';
import { request as httpRequest } from 'node:http';
import { pathToFileURL } from 'node:url';
import { issueToken, removeFolder, startService, tempFolder } from '../tests/e2e/lib/service.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// mulberry32: a seeded generator, so a finding can be replayed with its seed.
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  const bytes = (n) => { const b = Buffer.alloc(n); for (let i = 0; i < n; i++) b[i] = int(256); return b; };
  const pick = (list) => list[int(list.length)];
  return { next, int, bytes, pick };
}

export function processFigures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rssKiB = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
  const threads = Number(/Threads:\s+(\d+)/.exec(status)?.[1] ?? 0);
  return { rssMiB: rssKiB / 1024, threads, openFiles: readdirSync(`/proc/${pid}/fd`).length };
}

export function openFileLimit() {
  const line = readFileSync('/proc/self/limits', 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  return Number(line?.split(/\s+/)[3] ?? 1024);
}

// Sends `chunks` (written in turn, `gapMs` apart) on a fresh connection and
// collects what comes back until the server closes or `waitMs` passes.
function exchange(port, chunks, { waitMs = 1000, gapMs = 0, endAfter = false } = {}) {
  return new Promise((resolve) => {
    const sock = connect({ port, host: '127.0.0.1' });
    const got = [];
    let closedByServer = false;
    let done = false;
    const finish = (how) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.destroy();
      resolve({ reply: Buffer.concat(got).toString('latin1'), closedByServer, how });
    };
    const timer = setTimeout(() => finish('timeout'), waitMs);
    sock.on('data', (d) => got.push(d));
    sock.on('end', () => { closedByServer = true; finish('end'); });
    sock.on('error', () => { closedByServer = true; finish('error'); });
    sock.on('connect', async () => {
      for (const c of chunks) {
        if (done) return;
        sock.write(c);
        if (gapMs) await sleep(gapMs);
      }
      if (endAfter && !done) sock.end();
    });
  });
}

// GET /health on a new connection; the time it took, or an error text.
function probe(port) {
  return new Promise((resolve) => {
    const started = Date.now();
    const req = httpRequest({ host: '127.0.0.1', port, path: '/health', agent: false, timeout: 5000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode === 200 ? { ms: Date.now() - started } : { error: `status ${res.statusCode}` }));
    });
    req.on('timeout', () => { req.destroy(); resolve({ error: 'no reply within 5 s' }); });
    req.on('error', (e) => resolve({ error: String(e.code ?? e) }));
    req.end();
  });
}

function corpus(token) {
  const body = JSON.stringify({ content: 'a note about the harbour at dusk', modality: 'text', tags: ['a', 'b'] });
  const auth = `Authorization: Bearer ${token}\r\n`;
  return [
    'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n',
    `POST /v1/memory HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`,
    `POST /v1/memory/search HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}Content-Type: application/json\r\nContent-Length: 27\r\n\r\n{"query":"harbour","k":5 }`,
    `GET /v1/memory/search?query=harbour&k=3&tags=a,b HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}\r\n`,
    `POST /v1/memory/context HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}Content-Type: application/json\r\nContent-Length: 19\r\n\r\n{"query":"harbour"}`,
    'POST /auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 41\r\n\r\n{"user_id":"f","capabilities":["read"]}  ',
    `POST /v1/memory/bulk HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n5\r\n{"mem\r\n0\r\n\r\n`,
    `POST /v1/memory HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}Expect: 100-continue\r\nContent-Length: 10\r\n\r\n`,
    `GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}\r\n`,
    'HEAD /v1/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n',
    `DELETE /v1/memory/00000000-0000-4000-8000-000000000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}\r\n`,
    'GET /metrics HTTP/1.0\r\nAccept: text/plain\r\n\r\n',
  ];
}

// One damaged request: bytes flipped, inserted, cut, repeated, or header
// values swapped for hostile ones.
function mutate(rng, text) {
  let b = Buffer.from(text, 'latin1');
  const rounds = 1 + rng.int(4);
  for (let r = 0; r < rounds; r++) {
    const at = rng.int(b.length + 1);
    switch (rng.int(7)) {
      case 0: if (b.length) b[Math.min(at, b.length - 1)] = rng.int(256); break;
      case 1: b = Buffer.concat([b.subarray(0, at), rng.bytes(1 + rng.int(64)), b.subarray(at)]); break;
      case 2: b = b.subarray(0, at); break;
      case 3: b = Buffer.concat([b.subarray(0, at), b.subarray(rng.int(b.length + 1))]); break;
      case 4: b = Buffer.from(b.toString('latin1').replace(/Content-Length: \d+/,
        `Content-Length: ${rng.pick(['-1', '18446744073709551616', '99999999999', '1, 2', '0x10', ''])}`), 'latin1'); break;
      case 5: b = Buffer.from(b.toString('latin1').replace('\r\n\r\n',
        rng.pick(['\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n', '\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n',
          '\r\nX: \u0000\u00ff\r\n\r\n', '\n\n', '\r\n \r\n\r\n', '\r\nAuthorization: Bearer \u0080\r\n\r\n'])), 'latin1'); break;
      default: b = Buffer.concat([b, b.subarray(0, rng.int(b.length + 1))]); break;
    }
  }
  return b;
}

// Runs `worker` on `parallel` lanes until `untilMs` (an absolute time).
async function lanes(parallel, untilMs, worker) {
  let count = 0;
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (Date.now() < untilMs) { await worker(); count++; }
  }));
  return count;
}

export async function runWireFuzz(service, { seconds = 60, connections = 10000, seed = Date.now() >>> 0,
  checkMemory = true, log = () => {} } = {}) {
  const rng = generator(seed);
  const port = service.port;
  const pid = service.child.pid;
  const findings = [];
  const counts = {};
  const started = Date.now();
  const token = (await issueToken(service, 'fuzz', ['read', 'write'])).token;
  const base = corpus(token);

  // Warm the allocator with ordinary traffic before the baseline is taken.
  for (let i = 0; i < 50; i++) {
    await exchange(port, [base[i % 2].replace('Host: 127.0.0.1\r\n', 'Host: 127.0.0.1\r\nConnection: close\r\n')], { waitMs: 2000 });
  }
  const before = processFigures(pid);
  log(`seed ${seed}; baseline ${before.rssMiB.toFixed(1)} MiB, ${before.threads} threads, ${before.openFiles} open files`);

  let probing = true;
  const probes = { count: 0, maxMs: 0 };
  const prober = (async () => {
    while (probing) {
      const p = await probe(port);
      probes.count++;
      if (p.error) findings.push(`health probe failed: ${p.error} (${Math.round((Date.now() - started) / 1000)} s in)`);
      else probes.maxMs = Math.max(probes.maxMs, p.ms);
      await sleep(250);
    }
  })();

  const phaseMs = (share) => Math.max(500, seconds * 1000 * share);
  const tally = (name, r) => {
    const status = /^HTTP\/1\.[01] (\d{3})/.exec(r.reply)?.[1] ?? (r.closedByServer ? 'closed' : 'silent');
    const key = `${name} ${status}`;
    counts[key] = (counts[key] ?? 0) + 1;
  };

  // Slow clients: a byte a second of a request head, held while the rest
  // runs. A head still unfinished after 30 s is the server's to close, which
  // a pass of 50 s or more checks.
  const slowCount = Math.min(200, Math.max(10, Math.floor(connections / 50)));
  const slowMs = seconds >= 50 ? 40000 : phaseMs(0.5);
  const slowHead = 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ' + 'z'.repeat(200);
  const slow = Array.from({ length: slowCount }, () =>
    exchange(port, slowHead.split(''), { waitMs: slowMs, gapMs: 1000 }));

  // 1. Mutated requests, and a fifth of pure random bytes.
  let until = Date.now() + phaseMs(0.55);
  await lanes(16, until, async () => {
    if (rng.int(5) === 0) tally('random', await exchange(port, [rng.bytes(1 + rng.int(rng.pick([16, 512, 70000])))], { waitMs: 500 }));
    else tally('mutated', await exchange(port, [mutate(rng, rng.pick(base))], { waitMs: 500 }));
  });

  // 2. Requests cut short: the client stops (or half-closes) mid-request.
  until = Date.now() + phaseMs(0.15);
  await lanes(16, until, async () => {
    const full = Buffer.from(rng.pick(base), 'latin1');
    tally('cut', await exchange(port, [full.subarray(0, rng.int(full.length))], { waitMs: 300, endAfter: rng.int(2) === 0 }));
  });

  // 3. Oversized heads: long header values, many headers, a long target.
  const huge = [
    `GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ${'a'.repeat(17 * 1024)}\r\n\r\n`,
    `GET /v1/memory/search?query=${'q'.repeat(100 * 1024)} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`,
    `GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n${'X-H: v\r\n'.repeat(5000)}\r\n`,
    `POST /v1/memory HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${'t'.repeat(1024 * 1024)}\r\n\r\n`,
    `POST /v1/memory HTTP/1.1\r\nHost: 127.0.0.1\r\nIdempotency-Key: ${'k'.repeat(1024 * 1024)}\r\nContent-Length: 2\r\n\r\n{}`,
  ];
  until = Date.now() + phaseMs(0.1);
  await lanes(4, until, async () => tally('huge', await exchange(port, [rng.pick(huge)], { waitMs: 2000 })));

  // 4. Many connections opened at once and held, then dropped together.
  const want = Math.max(100, Math.min(connections, openFileLimit() - slowCount - 300));
  const held = [];
  let opened = 0;
  let refused = 0;
  await Promise.all(Array.from({ length: want }, () => new Promise((resolve) => {
    const s = connect({ port, host: '127.0.0.1' });
    held.push(s);
    const timer = setTimeout(() => resolve(), 10000);
    s.on('connect', () => { opened++; clearTimeout(timer); resolve(); });
    s.on('error', () => { refused++; clearTimeout(timer); resolve(); });
  })));
  const during = processFigures(pid);
  const probeWhileHeld = await probe(port);
  if (probeWhileHeld.error) findings.push(`health probe with ${opened} connections held: ${probeWhileHeld.error}`);
  log(`${opened} of ${want} connections open at once (${refused} refused); service ${during.rssMiB.toFixed(1)} MiB, ` +
    `${during.openFiles} open files; a probe meanwhile: ${probeWhileHeld.error ?? `${probeWhileHeld.ms} ms`}`);
  for (const s of held) s.destroy();

  const slowResults = await Promise.all(slow);
  for (const r of slowResults) tally('slow', r);
  if (slowMs > 35000) {
    const open = slowResults.filter((r) => !r.closedByServer).length;
    if (open) findings.push(`${open} of ${slowCount} byte-a-second clients were still connected after ${slowMs / 1000} s`);
  }

  probing = false;
  await prober;

  // Afterwards: alive, answering, and back near the baseline.
  await sleep(1000);
  const last = await probe(port);
  if (last.error) findings.push(`health after the pass: ${last.error}`);
  if (service.exited) findings.push(`the service exited: ${JSON.stringify(service.exited)}`);
  let after = processFigures(pid);
  for (let i = 0; i < 20 && after.openFiles > before.openFiles + 8; i++) { await sleep(500); after = processFigures(pid); }
  log(`after: ${after.rssMiB.toFixed(1)} MiB, ${after.threads} threads, ${after.openFiles} open files; ` +
    `${probes.count} probes, slowest ${probes.maxMs} ms; ${((Date.now() - started) / 1000).toFixed(1)} s`);
  if (after.openFiles > before.openFiles + 8) findings.push(`open files ${before.openFiles} before, ${after.openFiles} after`);
  if (checkMemory && after.rssMiB > Math.max(before.rssMiB * 1.5, before.rssMiB + 64)) {
    findings.push(`resident memory ${before.rssMiB.toFixed(1)} MiB before, ${after.rssMiB.toFixed(1)} MiB after`);
  }
  return { seed, seconds: (Date.now() - started) / 1000, counts, probes, opened, before, during, after, findings };
}

async function main() {
  const seconds = Number(process.env.WIRE_FUZZ_SECONDS ?? 60);
  const connections = Number(process.env.WIRE_FUZZ_CONNECTIONS ?? 10000);
  const seed = process.env.WIRE_FUZZ_SEED ? Number(process.env.WIRE_FUZZ_SEED) : Date.now() >>> 0;
  const folder = tempFolder();
  const service = await startService({ folder });
  let result;
  try {
    result = await runWireFuzz(service, { seconds, connections, seed, checkMemory: !process.env.VELMORINTH_SANITIZED,
      log: (m) => console.log(`wire fuzz: ${m}`) });
  } finally {
    const exit = await service.stop();
    if (exit.code !== 0) {
      console.log(`wire fuzz: exit ${JSON.stringify(exit)} after SIGTERM\n${service.output.slice(-4000)}`);
      process.exitCode = 1;
    }
    removeFolder(folder);
  }
  console.log('wire fuzz: replies by kind and status:');
  for (const [k, v] of Object.entries(result.counts).sort()) console.log(`  ${k.padEnd(20)} ${v}`);
  if (result.findings.length) {
    console.log(`wire fuzz: ${result.findings.length} finding(s):\n  ${result.findings.join('\n  ')}`);
    process.exitCode = 1;
  } else {
    console.log(`wire fuzz: no finding in ${result.seconds.toFixed(1)} s (seed ${result.seed})`);
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) await main();
