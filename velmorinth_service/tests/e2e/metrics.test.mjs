// The Prometheus counters of stores and searches, read the way a scraper does.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { issueToken, removeFolder, startService, tempFolder } from './lib/service.mjs';

// The value of one unlabelled sample, or undefined when the text holds none.
function sample(text, name) {
  const line = text.split('\n').find((l) => l.startsWith(`${name} `));
  return line === undefined ? undefined : Number(line.slice(name.length + 1));
}

describe('metrics after stores and searches', () => {
  let svc;
  let folder;
  let token;
  before(async () => {
    folder = tempFolder();
    svc = await startService({ folder });
    token = (await issueToken(svc, '', ['read', 'write'])).token;
  });
  after(async () => {
    const exit = svc ? await svc.stop() : null;
    removeFolder(folder);
    if (exit) assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
  });

  test('no sample before any store or search, then two searches counted with the last result count', async () => {
    const fresh = await svc.call('GET', '/metrics');
    assert.equal(fresh.status, 200);
    assert.match(fresh.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
    for (const name of ['brain_memory_stored', 'brain_search_performed', 'brain_search_result_count']) {
      assert.equal(sample(fresh.text, name), undefined, `${name} before any store or search:\n${fresh.text}`);
    }

    for (const text of ['the otter swims in the cold lake', 'an otter dives for fish', 'otters hold hands asleep']) {
      const r = await svc.call('POST', '/v1/memory', { token, body: { content: text, user_id: 'u1', modality: 'text' } });
      assert.equal(r.status, 201, r.text);
    }
    const three = await svc.call('POST', '/v1/memory/search', { token, body: { query: 'otter', k: 3, filters: { person: 'u1' } } });
    assert.equal(three.status, 200, three.text);
    assert.equal(three.json.results.length, 3, three.text);
    const none = await svc.call('POST', '/v1/memory/search', { token, body: { query: 'otter', k: 3, filters: { person: 'nobody' } } });
    assert.equal(none.status, 200, none.text);
    assert.equal(none.json.results.length, 0, none.text);

    const m = await svc.call('GET', '/v1/metrics');
    assert.equal(m.status, 200);
    assert.equal(sample(m.text, 'brain_memory_stored'), 3, m.text);
    assert.equal(sample(m.text, 'brain_search_performed'), 2, m.text);
    assert.equal(sample(m.text, 'brain_search_result_count'), 0, m.text);
    assert.match(m.text, /# TYPE brain_search_performed counter/);
    assert.match(m.text, /# TYPE brain_search_result_count gauge/);
  });
});
