// A user's memories carried from one installation to another as a portable
// profile: export from the first, import into the second, export again.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { issueToken, removeFolder, startService } from './lib/service.mjs';

describe('portable profile across two installations', () => {
  const svcs = [];
  let a;
  let b;
  before(async () => {
    [a, b] = await Promise.all([startService(), startService()]);
    svcs.push(a, b);
  });
  after(async () => {
    for (const svc of svcs) {
      const exit = await svc.stop();
      removeFolder(svc.folder);
      assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
    }
  });

  test('export, import, export again gives the same memories', async () => {
    const ua = (await issueToken(a, 'u1', ['read', 'write'])).token;
    const texts = ['likes green tea in the morning', 'lives near the harbour', 'plays the cello on sundays'];
    for (const [i, content] of texts.entries()) {
      const r = await a.call('POST', '/v1/memory', { token: ua, body: { content, modality: 'text', tags: [`t${i}`], importance: 0.25 * (i + 1) } });
      assert.equal(r.status, 201, r.text);
    }
    const other = (await issueToken(a, 'u2', ['read', 'write'])).token;
    await a.call('POST', '/v1/memory', { token: other, body: { content: 'not part of the export', modality: 'text' } });

    const exported = await a.call('GET', '/v1/memory/export/u1', { token: ua });
    assert.equal(exported.status, 200, exported.text);
    const doc = exported.json;
    assert.deepEqual(Object.keys(doc), ['schema_version', 'exported_at', 'user_id', 'stats', 'memories']);
    assert.equal(doc.schema_version, 1);
    assert.equal(doc.user_id, 'u1');
    assert.equal(doc.stats.total_memories, 3);
    assert.deepEqual(doc.memories.map((m) => m.content), texts);
    assert.ok(!exported.text.includes('not part of the export'));
    const refused = await a.call('GET', '/v1/memory/export/u1', { token: other });
    assert.equal(refused.status, 403);
    assert.equal(refused.json.error_code, 'USER_ID_MISMATCH');

    const ub = (await issueToken(b, 'u1', ['read', 'write'])).token;
    const imported = await b.call('POST', '/v1/memory/import', { token: ub, body: { profile: doc } });
    assert.equal(imported.status, 200, imported.text);
    assert.equal(imported.text, '{"imported":3,"skipped":0,"total":3,"user_id":"u1"}');
    const again = await b.call('POST', '/v1/memory/import', { token: ub, body: { profile: doc } });
    assert.equal(again.text, '{"imported":0,"skipped":3,"total":3,"user_id":"u1"}');

    const back = await b.call('GET', '/v1/memory/export/u1', { token: ub });
    assert.equal(back.status, 200, back.text);
    const strip = (d) => ({ ...d, exported_at: undefined, memories: d.memories.map((m) => ({ ...m, id: undefined })) });
    assert.deepEqual(strip(back.json), strip(doc));
    assert.ok(back.json.memories.every((m) => !doc.memories.some((o) => o.id === m.id)), 'imports get new ids');

    const wrong = await b.call('POST', '/v1/memory/import', { token: ub, body: { profile: { ...doc, schema_version: 2 } } });
    assert.equal(wrong.status, 400);
    assert.deepEqual(wrong.json, { error_code: 'UNKNOWN', message: 'unsupported profile schema_version 2', request_id: wrong.headers.get('x-request-id') });
  });
});
