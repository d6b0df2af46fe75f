// The personal-data policy of the text store, one service run per policy.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { issueToken, removeFolder, startService } from './lib/service.mjs';

const TEXT = 'write to ann@example.org about the boat';

describe('personal-data policy', () => {
  const svcs = [];
  after(async () => {
    for (const svc of svcs) {
      const exit = await svc.stop();
      removeFolder(svc.folder);
      assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
    }
  });

  const cases = [
    { policy: 'Tag', content: TEXT, tags: ['own', 'pii', 'pii:email'] },
    { policy: 'redact', content: 'write to [REDACTED] about the boat', tags: ['own', 'pii:redacted', 'pii:email'] },
    { policy: 'allow', content: TEXT, tags: ['own'] },
    { policy: 'BLOCK', blocked: true },
  ];
  for (const c of cases) {
    test(`policy ${c.policy}`, async () => {
      const svc = await startService({ env: { VELMORINTH_PII_POLICY: c.policy } });
      svcs.push(svc);
      const token = (await issueToken(svc, 'u1', ['read', 'write'])).token;
      const r = await svc.call('POST', '/v1/mas/store', { token, body: { content: TEXT, modality: 'text', embedding: [], tags: ['own'] } });
      if (c.blocked) {
        assert.equal(r.status, 422, r.text);
        assert.equal(r.text, JSON.stringify({ error_code: 'PII_BLOCKED', hint: 'Detected: email', message: 'PII detected; request blocked',
          pii_types: ['email'], request_id: r.headers.get('x-request-id') }));
        const found = await svc.call('POST', '/v1/memory/search', { token, body: { query: 'boat', k: 5 } });
        assert.deepEqual(found.json.results, [], 'nothing stored');
        return;
      }
      assert.equal(r.status, 201, r.text);
      assert.deepEqual(Object.keys(r.json), ['memory_id']);
      const got = await svc.call('GET', `/v1/memory/${r.json.memory_id}`, { token });
      assert.equal(got.status, 200, got.text);
      assert.equal(got.json.content, c.content);
      // The store adds the scope tags of the user; the policy's own come right after the request's.
      assert.deepEqual(got.json.tags.filter((t) => !t.startsWith('person:') && !t.startsWith('user:')), c.tags);
    });
  }
});
