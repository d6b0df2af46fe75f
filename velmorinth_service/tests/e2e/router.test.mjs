// What the router and the body decoder answer before any handler runs, and
// the difference between the "/v1" tree and the root copies.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { issueToken, removeFolder, startService } from './lib/service.mjs';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('router', () => {
  let svc;
  let writer;
  before(async () => {
    svc = await startService({ env: { VELMORINTH_EMBEDDING_DIM: '8' } });
    writer = (await issueToken(svc, 'u1', ['read', 'write'])).token;
  });
  after(async () => {
    if (!svc) return;
    const exit = await svc.stop();
    removeFolder(svc.folder);
    assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
  });

  test('unknown paths answer 404 with an empty body and the request headers', async () => {
    const seen = new Set();
    for (const [method, path] of [['GET', '/v1/nowhere'], ['GET', '/nowhere'], ['GET', '/v1/health'], ['GET', '/ready'],
      ['GET', '/v1/debug'], ['POST', '/v1/auth/token'], ['GET', '/memory/'], ['GET', '/v1/memory/a/b/c/d']]) {
      const r = await svc.call(method, path, { token: writer });
      assert.equal(r.status, 404, `${method} ${path}`);
      assert.equal(r.text, '', `${method} ${path}`);
      assert.match(r.headers.get('x-request-id') ?? '', UUID_V4, `${method} ${path}`);
      assert.equal(r.headers.get('x-embedding-dim'), '8', `${method} ${path}`);
      seen.add(r.headers.get('x-request-id'));
    }
    assert.equal(seen.size, 8, 'a fresh id per request');
    // A client's own id is never taken over.
    const own = await svc.call('GET', '/v1/nowhere', { headers: { 'X-Request-ID': 'mine' } });
    assert.notEqual(own.headers.get('x-request-id'), 'mine');
  });

  test('served at both prefixes or only one', async () => {
    const cases = [
      ['/health', 200], ['/v1/ready', 200], ['/metrics', 200], ['/v1/metrics', 200],
      ['/v1/brain/status', 200], ['/brain/status', 200],
    ];
    for (const [path, status] of cases) {
      const r = await svc.call('GET', path, { token: writer });
      assert.equal(r.status, status, `${path}: ${r.text}`);
    }
    // X-Embedding-Dim comes with the request context: under /v1, not on the root copies.
    const v1 = await svc.call('GET', '/v1/brain/status', { token: writer });
    assert.equal(v1.headers.get('x-embedding-dim'), '8');
    const root = await svc.call('GET', '/brain/status', { token: writer });
    assert.equal(root.headers.get('x-embedding-dim'), null);
    assert.equal(root.headers.get('x-request-id'), null);
  });

  // Allow lists the methods in registration order, comma-joined; GET brings HEAD.
  test('a known path with a method it does not serve answers 405 with Allow, before authentication', async () => {
    const cases = [
      ['POST', '/v1/brain/status', 'GET,HEAD'],
      ['PUT', '/v1/memory/00000000-0000-4000-8000-000000000000', 'GET,HEAD,DELETE'],
      ['GET', '/v1/memory/user/u1', 'DELETE'],
      ['GET', '/auth/token', 'POST'],
      ['POST', '/health', 'GET,HEAD'],
    ];
    for (const [method, path, allow] of cases) {
      const r = await svc.call(method, path); // no token at all
      assert.equal(r.status, 405, `${method} ${path}: ${r.text}`);
      assert.equal(r.headers.get('allow'), allow, `${method} ${path}`);
      assert.equal(r.text, '', `${method} ${path}`);
    }
  });

  test('a route registered with GET then POST lists them in that order', async () => {
    for (const path of ['/v1/memory/search', '/v1/mas/search', '/memory/search']) {
      const r = await svc.call('DELETE', path);
      assert.equal(r.status, 405);
      assert.equal(r.headers.get('allow'), 'GET,HEAD,POST', path);
    }
  });

  test('body rejections are plain text and never rewritten', async () => {
    const cases = [
      { name: 'wrong content type', headers: { 'Content-Type': 'text/plain' }, body: '{"content":"x","modality":"text"}',
        status: 415, text: 'Expected request with `Content-Type: application/json`' },
      { name: 'no content type', headers: {}, body: '{"content":"x","modality":"text"}',
        status: 415, text: 'Expected request with `Content-Type: application/json`' },
      { name: 'empty body', headers: { 'Content-Type': 'application/json' }, body: '',
        status: 400, text: 'Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0' },
      { name: 'missing content', headers: { 'Content-Type': 'application/json' }, body: '{"modality":"text"}',
        status: 422, text: 'Failed to deserialize the JSON body into the target type: missing field `content` at line 1 column 19' },
    ];
    for (const c of cases) {
      for (const prefix of ['/v1', '']) {
        const r = await svc.call('POST', `${prefix}/memory`, { headers: c.headers, body: c.body, token: writer });
        assert.equal(r.status, c.status, `${c.name} ${prefix}: ${r.text}`);
        assert.equal(r.text, c.text, `${c.name} ${prefix}`);
        assert.match(r.headers.get('content-type') ?? '', /^text\/plain/, c.name);
      }
    }
    const dup = await svc.call('POST', '/v1/memory', { headers: { 'Content-Type': 'application/json' },
      body: '{"content":"a","content":"b","modality":"text"}', token: writer });
    assert.equal(dup.status, 422, dup.text);
    assert.match(dup.text, /^Failed to deserialize the JSON body into the target type: duplicate field `content`/);
  });

  test('a body over 2 MiB is refused on /memory while the bulk route takes more', async () => {
    const big = JSON.stringify({ content: 'x'.repeat(2 * 1024 * 1024 + 10), modality: 'text' });
    const r = await svc.call('POST', '/v1/memory', { headers: { 'Content-Type': 'application/json' }, body: big, token: writer });
    assert.equal(r.status, 413);
    const items = Array.from({ length: 30 }, (_, i) => ({ content: `bulk item ${i} ${'y'.repeat(100 * 1024)}`, modality: 'text', embedding: [], tags: [] }));
    const bulk = await svc.call('POST', '/v1/memory/bulk', { body: { memories: items }, token: writer });
    assert.equal(bulk.status, 200, bulk.text.slice(0, 300));
    assert.deepEqual(Object.keys(bulk.json), ['ids', 'stored', 'unique_ids']);
    assert.equal(bulk.json.stored, 30);
    assert.equal(bulk.json.unique_ids, 30);
    assert.equal((await svc.call('GET', '/health')).status, 200);
  });

  test('handler errors under /v1 carry request_id equal to the header, keys sorted', async () => {
    const r = await svc.call('GET', '/v1/memory/not-a-uuid', { token: writer });
    assert.equal(r.status, 400, r.text);
    assert.match(r.json.message, /^invalid uuid: /);
    assert.deepEqual(Object.keys(r.json), ['error_code', 'message', 'request_id']);
    assert.equal(r.json.request_id, r.headers.get('x-request-id'));
    const root = await svc.call('GET', '/memory/not-a-uuid', { token: writer });
    assert.equal(root.status, 400);
    assert.deepEqual(Object.keys(root.json), ['error_code', 'message']);
  });
});
