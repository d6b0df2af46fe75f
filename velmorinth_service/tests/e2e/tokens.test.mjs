// Tokens over the wire: issue, refresh, listing, and the refusals of the
// authentication layer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { issueToken, removeFolder, startService } from './lib/service.mjs';

// The same bearer text with the last character of its signature changed.
function tamper(bearer) {
  const end = bearer.lastIndexOf('"');
  const last = bearer[end - 1];
  return `${bearer.slice(0, end - 1)}${last === '0' ? '1' : '0'}${bearer.slice(end)}`;
}

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('tokens', () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => {
    if (!svc) return;
    const exit = await svc.stop();
    removeFolder(svc.folder);
    assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
  });

  test('issue answers a pair of bearer tokens in record order', async () => {
    const before = Math.floor(Date.now() / 1000);
    const r = await svc.call('POST', '/auth/token', { body: { user_id: 'ann', capabilities: ['read', 'write'] } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.headers.get('content-type'), 'application/json');
    assert.match(r.headers.get('x-request-id'), UUID_V4);
    assert.deepEqual(Object.keys(r.json), ['token', 'expires_at', 'user_id', 'refresh_token', 'refresh_expires_at']);
    assert.equal(r.json.user_id, 'ann');
    assert.notEqual(r.json.token, r.json.refresh_token);
    assert.ok(r.json.expires_at > before && r.json.refresh_expires_at >= r.json.expires_at, r.text);
    // The access token opens the API; issuing lives at the root only.
    const ok = await svc.call('GET', '/v1/brain/emotion', { token: r.json.token });
    assert.equal(ok.status, 200, ok.text);
    for (const path of ['/v1/auth/token', '/v1/auth/refresh']) {
      const miss = await svc.call('POST', path, { body: {} });
      assert.equal(miss.status, 404, path);
      assert.equal(miss.text, '');
    }
  });

  test('refresh rotates once; a used, plain or prefixed refresh token is refused', async () => {
    const pair = await issueToken(svc, 'bea', ['read']);
    const rotated = await svc.call('POST', '/auth/refresh', { body: { refresh_token: pair.refresh_token, ttl_seconds: 60 } });
    assert.equal(rotated.status, 200, rotated.text);
    assert.equal(rotated.json.user_id, 'bea');
    const now = Math.floor(Date.now() / 1000);
    assert.ok(Math.abs(rotated.json.expires_at - (now + 60)) <= 2, rotated.text);
    assert.ok(rotated.json.refresh_expires_at > rotated.json.expires_at);
    assert.equal((await svc.call('GET', '/v1/brain/emotion', { token: rotated.json.token })).status, 200);

    const again = await svc.call('POST', '/auth/refresh', { body: { refresh_token: pair.refresh_token } });
    assert.equal(again.status, 401);
    assert.deepEqual(again.json, { error_code: 'TOKEN_EXPIRED', message: 'token expired or revoked', request_id: again.headers.get('x-request-id') });

    const plain = await svc.call('POST', '/auth/refresh', { body: { refresh_token: pair.token } });
    assert.equal(plain.status, 403);
    assert.deepEqual(plain.json, { error_code: 'MISSING_REFRESH', message: 'missing refresh capability', request_id: plain.headers.get('x-request-id') });

    const prefixed = await svc.call('POST', '/auth/refresh', { body: { refresh_token: `Bearer ${rotated.json.refresh_token}` } });
    assert.equal(prefixed.status, 401);
    assert.equal(prefixed.json.error_code, 'INVALID_TOKEN');
    assert.match(prefixed.json.message, /^invalid refresh token: /);
  });

  test('listing needs admin and shows normalised capabilities and roles', async () => {
    const odd = await issueToken(svc, 'cleo', [' R ', 'Cap_Write', 'capability::READ', 'admin', 'Read_L2']);
    const reader = await issueToken(svc, 'dan', ['read']);
    await issueToken(svc, 'eve', ['refresh']);

    const refused = await svc.call('GET', '/v1/auth/tokens', { token: reader.token });
    assert.equal(refused.status, 403);
    assert.equal(refused.text, JSON.stringify({
      error_code: 'ADMIN_REQUIRED', hint: 'issue a token with admin capability', message: 'admin capability required',
      request_id: refused.headers.get('x-request-id'),
    }));

    const r = await svc.call('GET', '/v1/auth/tokens', { token: odd.token });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.count, r.json.tokens.length);
    const mine = (user, kind) => r.json.tokens.filter((t) => t.user_id === user && t.token_kind === kind);
    assert.equal(mine('cleo', 'access').length, 1);
    assert.deepEqual(mine('cleo', 'access')[0].capabilities, ['read', 'write', 'read', 'admin', 'read_l2']);
    assert.equal(mine('cleo', 'access')[0].role, 'admin');
    assert.deepEqual(mine('cleo', 'refresh')[0].capabilities, ['read', 'write', 'read', 'admin', 'read_l2', 'refresh']);
    assert.equal(mine('dan', 'access')[0].role, 'read_only');
    // A token that asked for "refresh" is itself a refresh token.
    assert.equal(mine('eve', 'access').length, 0);
    assert.equal(mine('eve', 'refresh')[0].role, 'read_only');
  });

  test('the authentication layer refuses with exact codes under /v1 and at the root', async () => {
    const good = (await issueToken(svc, 't', ['read', 'admin'])).token;
    const noRead = (await issueToken(svc, 't', ['write', 'admin'])).token;
    const cases = [
      { name: 'no header', auth: undefined, status: 401, code: 'MISSING_TOKEN', message: 'missing bearer token' },
      { name: 'lower-case scheme', auth: `bearer ${good}`, status: 401, code: 'MISSING_TOKEN', message: 'missing bearer token' },
      { name: 'no space', auth: `Bearer${good}`, status: 401, code: 'MISSING_TOKEN', message: 'missing bearer token' },
      { name: 'garbage', auth: 'Bearer not-a-token', status: 401, code: 'INVALID_TOKEN', message: 'invalid bearer token' },
      { name: 'signature changed', auth: `Bearer ${tamper(good)}`, status: 401, code: 'INVALID_TOKEN', message: 'invalid bearer token' },
      { name: 'no read', auth: `Bearer ${noRead}`, status: 403, code: 'NO_READ', message: 'missing read capability' },
    ];
    for (const c of cases) {
      const headers = c.auth === undefined ? {} : { Authorization: c.auth };
      for (const path of ['/v1/auth/tokens', '/v1/memory/search?query=x', '/v1/brain/status']) {
        const r = await svc.call('GET', path, { headers });
        assert.equal(r.status, c.status, `${c.name} ${path}: ${r.text}`);
        assert.equal(r.headers.get('content-type'), 'application/json');
        // Under /v1 the request context adds its id and sorts the keys.
        assert.equal(r.text, JSON.stringify({ error_code: c.code, message: c.message, request_id: r.headers.get('x-request-id') }), c.name);
        assert.match(r.headers.get('x-request-id'), UUID_V4);
      }
      const legacy = await svc.call('GET', '/auth/tokens', { headers });
      assert.equal(legacy.status, c.status, c.name);
      assert.equal(legacy.headers.get('x-request-id'), null, c.name);
      assert.equal(legacy.text, JSON.stringify({ error_code: c.code, message: c.message }), c.name);
    }
    // A revoked token: the rotated refresh token cannot open the API either.
    const pair = await issueToken(svc, 't', ['read', 'refresh']);
    assert.equal((await svc.call('POST', '/auth/refresh', { body: { refresh_token: pair.refresh_token } })).status, 200);
    const revoked = await svc.call('GET', '/v1/brain/status', { token: pair.refresh_token });
    assert.equal(revoked.status, 401);
    assert.equal(revoked.json.error_code, 'TOKEN_EXPIRED');
    assert.equal((await svc.call('GET', '/health')).status, 200);
  });
});
