// The maintenance switch and the in-memory agent registry across a restart.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { issueToken, removeFolder, startService, tempFolder } from './lib/service.mjs';

describe('maintenance and agents', () => {
  let svc;
  let folder;
  let admin;
  before(async () => {
    folder = tempFolder();
    svc = await startService({ folder });
    admin = (await issueToken(svc, '', ['read', 'write', 'admin'])).token;
  });
  after(async () => {
    const exit = svc ? await svc.stop() : null;
    removeFolder(folder);
    if (exit) assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
  });

  test('maintenance is refused with 503 while its switch is off', async () => {
    for (const path of ['/v1/maintenance/compact/semantic', '/v1/maintenance/compact/episodic',
      '/v1/maintenance/compact/graph', '/v1/maintenance/recover_from_wal']) {
      const r = await svc.call('POST', path, { token: admin });
      assert.equal(r.status, 503, `${path}: ${r.text}`);
      assert.deepEqual(r.json, {
        error_code: 'MAINTENANCE_DISABLED',
        hint: 'Set VELMORINTH_ENABLE_MAINTENANCE=1 only if you explicitly want the experimental maintenance endpoints.',
        message: 'maintenance operations are disabled by default until the maintenance path is hardened',
        request_id: r.headers.get('x-request-id'),
      });
    }
  });

  test('agents live in memory only: a restart empties the registry', async () => {
    const spawned = await svc.call('POST', '/v1/agents', { token: admin, body: { name: 'scout', role: 'finder', goal: 'look around' } });
    assert.equal(spawned.status, 201, spawned.text);
    const listed = await svc.call('GET', '/v1/agents', { token: admin });
    assert.equal(listed.json.count, 1);
    const id = listed.json.agents[0].id;
    assert.equal((await svc.call('DELETE', `/v1/agents/${id}`, { token: admin })).status, 204);
    const twice = await svc.call('DELETE', `/v1/agents/${id}`, { token: admin });
    assert.equal(twice.status, 404);
    assert.equal(twice.json.error_code, 'AGENT_NOT_FOUND');

    assert.equal((await svc.call('POST', '/v1/agents', { token: admin, body: { name: 'keeper', role: 'r', goal: 'g' } })).status, 201);
    assert.deepEqual(await svc.stop(), { code: 0, signal: null });
    svc = await startService({ folder });
    const after = await svc.call('GET', '/v1/agents', { token: admin });
    assert.equal(after.status, 200, after.text);
    assert.equal(after.text, '{"agents":[],"count":0}');
  });
});
