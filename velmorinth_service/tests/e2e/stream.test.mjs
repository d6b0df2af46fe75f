// The named memory event stream read by a streaming client while memories
// are stored, updated, associated and forgotten.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { issueToken, removeFolder, SERVICE_WAIT_MS, startService } from './lib/service.mjs';

// Opens a stream; the reply's headers arrive once the subscription exists,
// so everything published afterwards reaches it.
async function openStream(svc, path, token) {
  const abort = new AbortController();
  const res = await fetch(svc.url(path), { headers: { Authorization: `Bearer ${token}` }, signal: abort.signal });
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const stream = { res, text: '' };
  // Reads until `marker` has arrived, then closes. One read is pending at a
  // time: a read given up on would take the next chunk with it.
  stream.until = async (marker) => {
    let timer;
    const givenUp = new Promise((r) => { timer = setTimeout(() => r({ timeout: true }), SERVICE_WAIT_MS); });
    while (!stream.text.includes(marker)) {
      const next = await Promise.race([reader.read(), givenUp]);
      if (next.timeout || next.done) break;
      stream.text += decoder.decode(next.value, { stream: true });
    }
    clearTimeout(timer);
    abort.abort();
    await reader.cancel().catch(() => {});
    return stream.text;
  };
  return stream;
}

// Splits the event text into [name, data] pairs, checking the framing.
function events(text) {
  assert.ok(text.endsWith('\n\n'), JSON.stringify(text));
  return text.slice(0, -2).split('\n\n').map((block) => {
    const lines = block.split('\n');
    assert.equal(lines.length, 2, JSON.stringify(block));
    assert.match(lines[0], /^event: [a-z]+$/);
    assert.match(lines[1], /^data: \{/);
    return [lines[0].slice('event: '.length), JSON.parse(lines[1].slice('data: '.length))];
  });
}

describe('memory event stream', () => {
  let svc;
  const tok = {};
  before(async () => {
    svc = await startService();
    tok.admin = (await issueToken(svc, '', ['read', 'write', 'admin'])).token;
    tok.u1 = (await issueToken(svc, 'u1', ['read', 'write'])).token;
    tok.u2 = (await issueToken(svc, 'u2', ['read', 'write'])).token;
  });
  after(async () => {
    if (!svc) return;
    const exit = await svc.stop();
    removeFolder(svc.folder);
    assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
  });

  test('framing, order, filters and user scope', async () => {
    const all = await openStream(svc, '/v1/memory/stream', tok.admin);
    assert.equal(all.res.status, 200);
    assert.equal(all.res.headers.get('content-type'), 'text/event-stream');
    assert.equal(all.res.headers.get('cache-control'), 'no-cache');
    const filtered = await openStream(svc, '/v1/memories/stream?user_id=u1&session_id=s1', tok.admin);
    const scoped = await openStream(svc, '/v1/memory/stream', tok.u2);

    const store = async (token, content, extra = {}) => {
      const r = await svc.call('POST', '/v1/memory', { token, body: { content, modality: 'text', ...extra } });
      assert.equal(r.status, 201, r.text);
      return r.json.id;
    };
    const a = await store(tok.u1, 'first end', { session_id: 's1' });
    const b = await store(tok.u1, 'second end');
    const up = await svc.call('POST', `/v1/mas/update/${a}`, { token: tok.u1, body: { importance: 0.8 } });
    assert.equal(up.status, 200, up.text);
    const a2 = up.json.memory_id;
    const link = await svc.call('POST', '/v1/mas/associate', { token: tok.u1, body: { from_id: a2, to_id: b, edge_type: 3, strength: 0.5 } });
    assert.equal(link.status, 200, link.text);
    assert.equal((await svc.call('POST', `/v1/mas/forget/${b}`, { token: tok.u1, body: { reason: 'x' } })).status, 200);
    const endU1 = await store(tok.u1, 'last of u1', { session_id: 's1' });
    const endU2 = await store(tok.u2, 'only u2', { session_id: 's1' });

    const seen = events(await all.until(endU2));
    assert.deepEqual(seen.map(([name, data]) => [name, data.event_type, data.memory_id]), [
      ['stored', 'stored', a], ['stored', 'stored', b], ['updated', 'updated', a2], ['associated', 'associated', a2],
      ['deleted', 'deleted', b], ['stored', 'stored', endU1], ['stored', 'stored', endU2],
    ]);
    assert.deepEqual(Object.keys(seen[0][1]), ['event_type', 'memory_id', 'session_id', 'user_id', 'ts']);
    assert.deepEqual(Object.keys(seen[1][1]), ['event_type', 'memory_id', 'user_id', 'ts']);
    assert.equal(seen[0][1].user_id, 'u1');

    // A filter matches only the events' own fields: updates and forgets carry neither.
    assert.deepEqual(events(await filtered.until(endU1)).map(([n, d]) => [n, d.memory_id]), [['stored', a], ['stored', endU1]]);
    // A scoped token's stream carries only its own user's memories.
    assert.deepEqual(events(await scoped.until(endU2)).map(([n, d]) => [n, d.memory_id]), [['stored', endU2]]);

    const foreign = await svc.call('GET', '/v1/memory/stream?user_id=u1', { token: tok.u2 });
    assert.equal(foreign.status, 403);
    assert.equal(foreign.json.error_code, 'USER_ID_MISMATCH');
    const twice = await svc.call('GET', '/v1/memory/stream?user_id=a&user_id=b', { token: tok.admin });
    assert.equal(twice.status, 400);
    assert.match(twice.text, /^Failed to deserialize query string: /);
  });
});
