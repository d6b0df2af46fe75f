// Crash soak over HTTP: concurrent stores, bulk stores, updates, forgets and associations
// over keep-alive connections while the service is killed with SIGKILL at
// random moments and started again on the same folder. Every effect that was
// acknowledged before a kill must be found again after the restart.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { issueToken, removeFolder, startService, tempFolder } from '../e2e/lib/service.mjs';

const SECONDS = Number(process.env.VELMORINTH_SOAK_SECONDS ?? 30);
// Kills made however long they take, so a slow machine still soaks.
const MIN_KILLS = 3;
const WORKERS = 8;
const seed = Number(process.env.VELMORINTH_SOAK_SEED ?? Date.now() % 1_000_000);
let state = seed >>> 0;
// mulberry32: 32-bit integer steps only, so the sequence stays exact.
const random = () => {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
};
const pick = (list) => list[Math.floor(random() * list.length)];
// Texts far apart, so that no store is taken for a near duplicate of another
// (which would answer with the earlier memory's id).
const LETTERS = 'abcdefghijklmnopqrstuvwxyz';
const words = (n) => Array.from({ length: n }, () => Array.from({ length: 6 }, () => pick(LETTERS)).join('')).join(' ');

const folder = tempFolder();
let svc;
const model = {
  live: new Map(),      // id -> text: must answer 200 with that text
  gone: new Set(),      // forgotten ids: must answer 404
  replaced: new Map(),  // old id -> id of its newest version
  links: [],            // [from, to]: `to` must be listed as related to `from`
  frozen: new Set(),    // linked memories are no longer changed
  bad: [],              // replies that contradict their request
};

after(async () => {
  if (svc) await svc.kill();
  removeFolder(folder);
});

async function worker(n, token, stopAt) {
  const mine = [];
  let counter = 0;
  while (Date.now() < stopAt()) {
    const roll = random();
    let target = null; // the memory a change in flight may or may not have reached
    try {
      if (roll < 0.45 || mine.length < 2) {
        const text = `${words(8)} ${counter++}`;
        const r = await svc.call('POST', '/v1/memory', { token, body: { content: text, modality: 'text' } });
        if (r.status === 201) { model.live.set(r.json.id, text); mine.push(r.json.id); }
      } else if (roll < 0.55) {
        // A bulk reply acknowledges every item: all of them are in the log.
        const texts = Array.from({ length: 1 + Math.floor(random() * 40) }, () => `${words(8)} ${counter++}`);
        const memories = texts.map((content) => ({ content, modality: 'text' }));
        const r = await svc.call('POST', '/v1/memory/bulk', { token, body: { memories } });
        if (r.status === 200) {
          if (r.json.ids.length !== texts.length) model.bad.push(`bulk of ${texts.length}: ${r.text.slice(0, 120)}`);
          r.json.ids.forEach((id, i) => { model.live.set(id, texts[i]); mine.push(id); });
        }
      } else if (roll < 0.7) {
        const id = pick(mine.filter((m) => model.live.has(m) && !model.frozen.has(m)));
        if (!id) continue;
        const text = `${words(8)} ${counter++}`;
        target = id;
        const r = await svc.call('POST', `/v1/mas/update/${id}`, { token, body: { content: text } });
        if (r.status === 200) {
          model.live.delete(id);
          model.live.set(r.json.memory_id, text);
          for (const [old, newest] of model.replaced) if (newest === id) model.replaced.set(old, r.json.memory_id);
          model.replaced.set(id, r.json.memory_id);
          mine.push(r.json.memory_id);
        }
      } else if (roll < 0.85) {
        const id = pick(mine.filter((m) => model.live.has(m) && !model.frozen.has(m)));
        if (!id) continue;
        target = id;
        const r = await svc.call('POST', `/v1/mas/forget/${id}`, { token, body: { reason: 'soak' } });
        if (r.status === 200) { model.live.delete(id); model.gone.add(id); }
      } else {
        const ends = mine.filter((m) => model.live.has(m));
        const from = pick(ends);
        const to = pick(ends);
        if (!from || from === to) continue;
        model.frozen.add(from); model.frozen.add(to); // frozen before the request: its outcome may be unknown
        const r = await svc.call('POST', '/v1/mas/associate', { token, body: { from_id: from, to_id: to, edge_type: 3, strength: 0.9 } });
        if (r.status === 200) model.links.push([from, to]);
      }
    } catch {
      // The service was killed under this request: its outcome is unknown, so
      // the memory it changed is no longer checked either way.
      if (target) model.live.delete(target);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

async function verify(token, round) {
  const problems = [...model.bad];
  for (const [id, text] of model.live) {
    const r = await svc.call('GET', `/v1/memory/${id}`, { token });
    if (r.status !== 200 || r.json.content !== text) problems.push(`stored/updated ${id}: want "${text}", got ${r.status} "${r.json?.content}" v${r.json?.version} prev ${r.json?.previous_version_id}`);
  }
  for (const id of model.gone) {
    const r = await svc.call('GET', `/v1/memory/${id}`, { token });
    if (r.status !== 404) problems.push(`forgotten ${id}: ${r.status} ${r.text.slice(0, 120)}`);
  }
  for (const [from, to] of model.links) {
    if (!model.live.has(from) || !model.live.has(to)) continue;
    const r = await svc.call('GET', `/v1/memory/${from}/related`, { token });
    if (r.status !== 200 || !r.json.related.some((x) => x.id === to)) problems.push(`link ${from} -> ${to}: ${r.text.slice(0, 200)}`);
  }
  assert.deepEqual(problems.slice(0, 20), [], `round ${round} (seed ${seed}): ${problems.length} acknowledged effects lost`);
}

test(`acknowledged effects survive SIGKILL (${SECONDS} s, seed ${seed})`, async () => {
  svc = await startService({ folder });
  const token = (await issueToken(svc, 'soak', ['read', 'write'])).token;
  const end = Date.now() + SECONDS * 1000;
  let kills = 0;
  while (Date.now() < end || kills < MIN_KILLS) {
    const killAt = Date.now() + 300 + random() * 1500;
    const workers = Array.from({ length: WORKERS }, (_, n) => worker(n, token, () => killAt));
    await new Promise((r) => setTimeout(r, Math.max(0, killAt - Date.now())));
    await svc.kill(); // workers still have requests in flight
    kills++;
    await Promise.all(workers);
    svc = await startService({ folder });
    await verify(token, kills);
  }
  console.log(`soak: ${kills} kills, ${model.live.size} live, ${model.gone.size} forgotten, ${model.replaced.size} replaced, ${model.links.length} links, seed ${seed}`);
  assert.ok(kills >= MIN_KILLS, 'the soak killed the service a few times');
});

test('an old id answers its newest version after the kills', async () => {
  const token = (await issueToken(svc, 'soak', ['read', 'write'])).token;
  for (const [old, newest] of model.replaced) {
    const r = await svc.call('GET', `/v1/memory/${old}`, { token });
    if (model.live.has(newest)) {
      assert.equal(r.status, 200, `${old}: ${r.text}`);
      assert.equal(r.json.id, newest);
    } else if (model.gone.has(newest)) {
      assert.equal(r.status, 404, `${old} (newest ${newest} forgotten): ${r.text}`);
    }
    // Otherwise a change of the newest version was cut by a kill: either outcome may have landed.
  }
});
