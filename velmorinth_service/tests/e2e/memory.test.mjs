// The life of a memory over the wire, with two users whose scoped tokens
// never see each other's memories, the persona views, and a restart.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { issueToken, removeFolder, startService, tempFolder } from './lib/service.mjs';

const HERON = 'the grey heron waits by the lake at dawn';
const FOX = 'a red fox crossed the frozen lake at night';
const VIEW_KEYS = ['arousal', 'category', 'content', 'content_text', 'created_at', 'doubt_score', 'id', 'importance',
  'low_confidence', 'memory_id', 'previous_version_id', 'primary_emotion', 'relevance_score', 'salience', 'score',
  'sources', 'tags', 'valence', 'version'];

describe('memories', () => {
  let svc;
  let folder;
  const tok = {};
  before(async () => {
    folder = tempFolder();
    svc = await startService({ folder });
    tok.u1 = (await issueToken(svc, 'u1', ['read', 'write'])).token;
    tok.u2 = (await issueToken(svc, 'u2', ['read', 'write'])).token;
    tok.u1ro = (await issueToken(svc, 'u1', ['read'])).token;
    tok.admin = (await issueToken(svc, '', ['read', 'write', 'admin'])).token;
  });
  after(async () => {
    const exit = svc ? await svc.stop() : null;
    removeFolder(folder);
    if (exit) assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
  });

  const store = async (token, content, extra = {}) => {
    const r = await svc.call('POST', '/v1/memory', { token, body: { content, modality: 'text', ...extra } });
    assert.equal(r.status, 201, r.text);
    return r;
  };
  const ids = (body) => (body.results ?? []).map((m) => m.id);

  let heronId;
  let heronV2;
  let foxId;

  test('store answers 201 with the new id; a read-only token cannot store', async () => {
    const r = await store(tok.u1, HERON, { session_id: 's1', importance: 0.7 });
    assert.deepEqual(Object.keys(r.json), ['id', 'memory_id', 'layer', 'primary_emotion', 'valence', 'arousal', 'importance']);
    assert.equal(r.json.id, r.json.memory_id);
    assert.match(r.text, /"importance":0\.7}$/);
    assert.equal(r.headers.get('x-session-id'), 's1');
    assert.equal(r.headers.get('content-type'), 'application/json');
    heronId = r.json.id;
    foxId = (await store(tok.u2, FOX)).json.id;

    const ro = await svc.call('POST', '/v1/memory', { token: tok.u1ro, body: { content: 'nope', modality: 'text' } });
    assert.equal(ro.status, 403, ro.text);
    assert.equal(ro.json.error_code, 'NO_WRITE');
    const other = await svc.call('POST', '/v1/memory', { token: tok.u1, body: { content: 'nope', modality: 'text', user_id: 'u2' } });
    assert.equal(other.status, 403);
    assert.deepEqual(other.json, { error_code: 'USER_ID_MISMATCH', message: 'user_id mismatch', request_id: other.headers.get('x-request-id') });
  });

  test('get by id: the owner reads it, the other user is refused, an unknown id is 404', async () => {
    const r = await svc.call('GET', `/v1/memory/${heronId}`, { token: tok.u1 });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.id, heronId);
    assert.equal(r.json.content, HERON);
    assert.equal(r.json.content_text, HERON);
    assert.equal(r.json.version, 1);
    assert.equal(r.json.previous_version_id, null);
    assert.deepEqual(r.json.sources, []);
    assert.equal(r.json.score, 1);
    assert.equal(r.json.relevance_score, 1);

    for (const path of [`/v1/memory/${heronId}`, `/v1/memory/${heronId}/history`, `/v1/memory/${heronId}/related`]) {
      const x = await svc.call('GET', path, { token: tok.u2 });
      assert.equal(x.status, 403, `${path}: ${x.text}`);
      assert.equal(x.json.error_code, 'USER_ID_MISMATCH');
      assert.ok(!x.text.includes(HERON));
    }
    assert.equal((await svc.call('GET', `/v1/memory/${foxId}`, { token: tok.admin })).json.content, FOX);
    const missing = await svc.call('GET', '/v1/memory/00000000-0000-4000-8000-000000000000', { token: tok.admin });
    assert.equal(missing.status, 404);
    assert.deepEqual(missing.json, { error_code: 'UNKNOWN', message: 'memory not found', request_id: missing.headers.get('x-request-id') });
  });

  test('search and context stay inside the scoped token\'s user', async () => {
    const both = await svc.call('POST', '/v1/memory/search', { token: tok.admin, body: { query: 'lake', k: 10 } });
    assert.equal(both.status, 200, both.text);
    assert.deepEqual(Object.keys(both.json).slice(0, 3), ['results', 'count', 'query_ms']);
    assert.deepEqual(new Set(ids(both.json)), new Set([heronId, foxId]));
    assert.equal(both.json.count, 2);

    for (const [who, mine, theirs, text] of [['u1', heronId, foxId, FOX], ['u2', foxId, heronId, HERON]]) {
      for (const r of [
        await svc.call('POST', '/v1/memory/search', { token: tok[who], body: { query: 'lake', k: 10 } }),
        await svc.call('GET', '/v1/memory/search?query=lake&k=10', { token: tok[who] }),
        await svc.call('POST', '/v1/memory/search', { token: tok[who], body: { query: 'lake', k: 10, debug: true } }),
        await svc.call('POST', '/v1/memory/search', { token: tok[who], body: { query: 'lake', k: 10, exact_match: true } }),
      ]) {
        assert.equal(r.status, 200, r.text);
        assert.deepEqual(ids(r.json), [mine], `${who}: ${r.text}`);
        assert.ok(!r.text.includes(theirs) && !r.text.includes(text), `${who} saw the other user's memory`);
      }
      const explain = await svc.call('POST', '/v1/memory/explain', { token: tok[who], body: { query: 'lake', k: 10 } });
      assert.equal(explain.status, 200, explain.text);
      assert.ok(!explain.text.includes(theirs) && !explain.text.includes(text), explain.text);
      const ctx = await svc.call('POST', '/v1/memory/context', { token: tok[who], body: { user_id: who, query: 'lake' } });
      assert.equal(ctx.status, 200, ctx.text);
      assert.ok(!ctx.text.includes(text), ctx.text);
      const foreign = await svc.call('POST', '/v1/memory/context', { token: tok[who], body: { user_id: who === 'u1' ? 'u2' : 'u1', query: 'lake' } });
      assert.equal(foreign.status, 403);
      assert.equal(foreign.json.error_code, 'USER_ID_MISMATCH');
    }
  });

  test('update, get through the old id, history, forget', async () => {
    const up = await svc.call('POST', `/v1/mas/update/${heronId}`, { token: tok.u1, body: { content: 'the grey heron flew off', importance: 0.9 } });
    assert.equal(up.status, 200, up.text);
    const got = await svc.call('GET', `/v1/memory/${heronId}`, { token: tok.u1 });
    assert.equal(got.status, 200);
    const newId = got.json.id;
    heronV2 = newId;
    assert.notEqual(newId, heronId);
    assert.equal(got.json.content, 'the grey heron flew off');
    assert.equal(got.json.version, 2);
    assert.equal(got.json.previous_version_id, heronId);

    const changeByOther = await svc.call('POST', `/v1/mas/update/${newId}`, { token: tok.u2, body: { importance: 0.1 } });
    assert.equal(changeByOther.status, 403);
    assert.equal(changeByOther.json.error_code, 'USER_ID_MISMATCH');
    const roForget = await svc.call('POST', `/v1/mas/forget/${newId}`, { token: tok.u1ro, body: { reason: 'x' } });
    assert.equal(roForget.status, 403);
    assert.deepEqual(roForget.json, { error_code: 'NO_WRITE', message: 'missing write capability', request_id: roForget.headers.get('x-request-id') });

    const hist = await svc.call('GET', `/v1/memory/${heronId}/history`, { token: tok.u1 });
    assert.equal(hist.status, 200, hist.text);
    assert.deepEqual(Object.keys(hist.json), ['history']);
    assert.deepEqual(hist.json.history.map((v) => v.id), [heronId, newId]);
    for (const v of hist.json.history) assert.deepEqual(Object.keys(v), VIEW_KEYS);

    const forgot = await svc.call('POST', `/v1/mas/forget/${newId}`, { token: tok.u1, body: { reason: 'done' } });
    assert.equal(forgot.status, 200, forgot.text);
    assert.equal(forgot.text, '{"status":"ok"}');
    for (const id of [heronId, newId]) {
      const gone = await svc.call('GET', `/v1/memory/${id}`, { token: tok.u1 });
      assert.equal(gone.status, 404);
      assert.equal(gone.json.message, 'memory not found');
    }
    const after = await svc.call('GET', `/v1/memory/${heronId}/history`, { token: tok.u1 });
    assert.equal(after.status, 200, after.text);
    assert.deepEqual(after.json.history.map((v) => v.id), [heronId, newId]);
    const search = await svc.call('POST', '/v1/memory/search', { token: tok.u1, body: { query: 'heron', k: 10 } });
    assert.deepEqual(ids(search.json), []);
  });

  test('persona status and emotion', async () => {
    const status = await svc.call('GET', '/v1/brain/status', { token: tok.u1ro });
    assert.equal(status.status, 200, status.text);
    assert.deepEqual(Object.keys(status.json), ['age_days', 'hot_buffer', 'is_conscious', 'l1_count', 'l2_count',
      'memories_processed', 'memory_mb', 'mood', 'name', 'stage', 'status', 'uptime_secs', 'wal_bytes']);
    assert.equal(status.json.status, 'ok');
    assert.equal(status.json.is_conscious, true);
    assert.ok(status.json.wal_bytes > 0, 'stores reached the log');
    const emotion = await svc.call('GET', '/v1/brain/emotion', { token: tok.u1ro });
    assert.equal(emotion.status, 200, emotion.text);
    assert.deepEqual(Object.keys(emotion.json), ['arousal', 'dominance', 'mood', 'primary_emotion', 'valence']);
    assert.equal(emotion.json.dominance, 0.5);
    const view = await svc.call('GET', '/v1/brain/emotion/u2', { token: tok.u1 });
    assert.equal(view.status, 403);
    assert.equal(view.json.error_code, 'USER_ID_MISMATCH');
    assert.equal((await svc.call('GET', '/v1/brain/emotion/u1', { token: tok.u1 })).status, 200);
  });

  test('a memory survives SIGTERM and a restart on the same folder', async () => {
    const kept = (await store(tok.u2, 'the otter keeps its favourite stone', { tags: ['otter'] })).json.id;
    const dropped = (await store(tok.u2, 'a note that will be forgotten')).json.id;
    assert.equal((await svc.call('POST', `/v1/mas/forget/${dropped}`, { token: tok.u2, body: { reason: 'x' } })).status, 200);
    const before = await svc.call('GET', `/v1/memory/${kept}`, { token: tok.u2 });
    assert.equal(before.status, 200);
    const exit = await svc.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
    svc = await startService({ folder });
    // Tokens are signed with the same secret and recorded in the data folder.
    const r = await svc.call('GET', `/v1/memory/${kept}`, { token: tok.u2 });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.content, 'the otter keeps its favourite stone');
    assert.ok(r.json.tags.includes('otter'));
    assert.deepEqual(r.json, before.json);
    assert.equal((await svc.call('GET', `/v1/memory/${foxId}`, { token: tok.u2 })).json.content, FOX);
    const gone = await svc.call('GET', `/v1/memory/${dropped}`, { token: tok.u2 });
    assert.equal(gone.status, 404, 'a forget survives the restart too');
    const found = await svc.call('POST', '/v1/memory/search', { token: tok.u2, body: { query: 'otter', k: 5 } });
    assert.ok(ids(found.json).includes(kept), found.text);
    assert.equal((await svc.call('GET', '/v1/app/list', { token: tok.admin })).status, 200);
  });

  test('an update\'s version chain survives the restart', async () => {
    const hist = await svc.call('GET', `/v1/memory/${heronId}/history`, { token: tok.u1 });
    assert.equal(hist.status, 200, hist.text);
    assert.deepEqual(hist.json.history.map((v) => [v.id, v.version]), [[heronId, 1], [heronV2, 2]]);
    // The newest version was forgotten before the restart: neither id may answer.
    for (const id of [heronId, heronV2]) {
      const r = await svc.call('GET', `/v1/memory/${id}`, { token: tok.u1 });
      assert.equal(r.status, 404, `${id}: ${r.text}`);
    }
  });
});
