// Fast development mode: the memory routes work on the in-process store,
// while the text store and the bulk store still reach the engine.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { issueToken, removeFolder, startService } from './lib/service.mjs';

describe('fast development mode', () => {
  let svc;
  let token;
  before(async () => {
    svc = await startService({ env: { VELMORINTH_FAST_DEV: '1' } });
    token = (await issueToken(svc, 'u1', ['read', 'write'])).token;
  });
  after(async () => {
    if (!svc) return;
    const exit = await svc.stop();
    removeFolder(svc.folder);
    assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
  });

  test('store, get, history, search and views on the development store', async () => {
    const r = await svc.call('POST', '/v1/memory', { token, body: { content: 'Tea with Ann', modality: 'text', session_id: 's1' } });
    assert.equal(r.status, 201, r.text);
    assert.equal(r.json.primary_emotion, 'None');
    assert.match(r.text, /"valence":0\.0,"arousal":0\.0,"importance":0\.5}$/);
    assert.equal(r.headers.get('x-ocmp-version'), null);
    const id = r.json.id;

    const got = await svc.call('GET', `/v1/memory/${id}`, { token });
    assert.equal(got.status, 200, got.text);
    assert.equal(got.json.content, 'Tea with Ann');
    assert.deepEqual(got.json.sources, [0]);
    const hist = await svc.call('GET', `/v1/memory/${id}/history`, { token });
    assert.deepEqual(hist.json.history.map((v) => v.id), [id]);
    for (const path of ['/v1/memory/abc', '/v1/memory/00000000-0000-4000-8000-000000000000']) {
      const miss = await svc.call('GET', path, { token });
      assert.equal(miss.status, 404, path);
      assert.deepEqual(miss.json, { error_code: 'UNKNOWN', message: 'not found', request_id: miss.headers.get('x-request-id') });
    }

    // The text store and the bulk store still go to the engine: the fast search does not see them.
    const text = await svc.call('POST', '/v1/mas/store', { token, body: { content: 'tea by the engine', modality: 'text', embedding: [], tags: [] } });
    assert.equal(text.status, 201, text.text);
    const bulk = await svc.call('POST', '/v1/memory/bulk', { token, body: { memories: [{ content: 'tea in bulk', modality: 'text', embedding: [], tags: [] }] } });
    assert.equal(bulk.status, 200, bulk.text);
    assert.equal(bulk.json.stored, 1);
    const found = await svc.call('POST', '/v1/memory/search', { token, body: { query: 'tea', k: 10 } });
    assert.equal(found.status, 200, found.text);
    assert.deepEqual(found.json.results.map((m) => m.content), ['Tea with Ann']);

    const emotion = await svc.call('GET', '/v1/brain/emotion', { token });
    assert.deepEqual(emotion.json, { arousal: 0, dominance: 0.5, memory_count: 1, primary_emotion: 'None', valence: 0 });
    const status = await svc.call('GET', '/v1/brain/status', { token });
    assert.equal(status.json.hot_buffer, 1);
    assert.equal(status.json.l1_count, 1);
    assert.equal(status.json.l2_count, 0);
    assert.equal(status.json.wal_bytes, 0);
  });
});
