// Starts the built service as a child process on a fresh data folder and a
// free port of 127.0.0.1, and talks to it over plain HTTP. Nothing here is
// shared with the service's own code.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const BINARY = process.env.VELMORINTH_BINARY;
// How long a test waits for what the service is bound to do (become healthy,
// answer, stop): only a bound that keeps a broken service from hanging the
// run; nothing counts on it happening sooner, however slow the machine.
export const SERVICE_WAIT_MS = 300_000;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function tempFolder() {
  return mkdtempSync(join(tmpdir(), 'velmorinth-e2e-'));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Service {
  constructor(child, port, folder) {
    this.child = child;
    this.port = port;
    this.folder = folder;
    this.output = '';
    this.exited = null;
    child.stdout.on('data', (d) => { this.output += d; });
    child.stderr.on('data', (d) => { this.output += d; });
    this.exit = new Promise((resolve) => {
      child.on('exit', (code, signal) => { this.exited = { code, signal }; resolve(this.exited); });
      // A binary that cannot be started gives no 'exit' event.
      child.on('error', (err) => {
        this.output += `\n${err}`;
        this.exited = { code: null, signal: null, error: String(err) };
        resolve(this.exited);
      });
    });
  }

  url(path) { return `http://127.0.0.1:${this.port}${path}`; }

  // One request; the reply's body is read whole as text (and parsed when JSON).
  async call(method, path, { body, headers = {}, token } = {}) {
    const h = { ...headers };
    if (token) h.Authorization = `Bearer ${token}`;
    let payload = body;
    if (body !== undefined && typeof body !== 'string') {
      payload = JSON.stringify(body);
      if (!Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['Content-Type'] = 'application/json';
    }
    const res = await fetch(this.url(path), { method, headers: h, body: payload });
    const text = await res.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: res.status, headers: res.headers, text, json };
  }

  async waitHealthy() {
    const deadline = Date.now() + SERVICE_WAIT_MS;
    while (Date.now() < deadline) {
      if (this.exited) return false;
      try {
        // /health answers while the state still loads; an unknown path
        // answers 404 only once the service's own routes serve.
        const r = await fetch(this.url('/v1/service-readiness-probe'));
        await r.arrayBuffer();
        if (r.status === 404) return true;
      } catch { /* not listening yet */ }
      await sleep(100);
    }
    return false;
  }

  // An abrupt end: nothing acknowledged may be lost by it.
  async kill() {
    if (!this.exited) this.child.kill('SIGKILL');
    return this.exit;
  }

  // SIGTERM and wait for the orderly exit; the exit status is returned.
  async stop() {
    if (!this.exited) this.child.kill('SIGTERM');
    // A stop that never ends is killed (and then reported by its signal).
    const timer = setTimeout(() => { if (!this.exited) this.child.kill('SIGKILL'); }, SERVICE_WAIT_MS);
    const result = await this.exit;
    clearTimeout(timer);
    return result;
  }
}

// Starts the service on `folder` (a new temporary one when absent). A start
// that loses its port to another process or meets a stale lock is retried
// once on a new port.
export async function startService({ folder = tempFolder(), env = {} } = {}) {
  if (!BINARY) throw new Error('VELMORINTH_BINARY is not set');
  let last = '';
  for (let attempt = 0; attempt < 2; attempt++) {
    const port = await freePort();
    const child = spawn(BINARY, [], {
      cwd: folder,
      env: {
        PATH: process.env.PATH,
        HOME: join(folder, 'home'),
        XDG_DATA_HOME: join(folder, 'data'),
        PORT: String(port),
        BIND_ADDR: '127.0.0.1',
        BRAIN_SECRET_KEY: 'e2e-signing-secret-0123456789abcdefghijklmnopqrs', // 48 bytes
        NO_COLOR: '1',
        VELMORINTH_DISABLE_BACKGROUND_TASKS: '1',
        // Access tokens that live 30 days: a test may hold one across a
        // phase as long as the machine needs (a restart, many requests).
        VELMORINTH_SECURITY__ACCESS_TOKEN_TTL_SECS: '2592000',
        ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
        ...(process.env.UBSAN_OPTIONS ? { UBSAN_OPTIONS: process.env.UBSAN_OPTIONS } : {}),
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const service = new Service(child, port, folder);
    if (await service.waitHealthy()) return service;
    await service.stop();
    last = service.output;
    if (!/lock|bind|address already in use|Another Velmorinth/i.test(last)) break;
  }
  throw new Error(`the service did not become healthy:\n${last}`);
}

export function removeFolder(folder) {
  rmSync(folder, { recursive: true, force: true });
}

export async function issueToken(service, userId, capabilities, extra = {}) {
  const r = await service.call('POST', '/auth/token', { body: { user_id: userId, capabilities, ...extra } });
  if (r.status !== 200) throw new Error(`token issue failed: ${r.status} ${r.text}`);
  return r.json;
}
