// The dashboard in a real browser: headless chromium opens GET /debug on the
// running service, with every request to another host blocked, and its
// panels must fill from the live API without a script error of the page's own.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { issueToken, removeFolder, startService } from '../e2e/lib/service.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..', '..');
const CHROMIUM = process.env.VELMORINTH_CHROMIUM ?? '/usr/bin/chromium';

function loadPlaywright() {
  let dir;
  try {
    dir = execFileSync('bash', [join(repo, 'scripts', 'setup.sh'), '--print-playwright-path'], { encoding: 'utf8' }).trim();
  } catch {
    return { reason: 'scripts/setup.sh could not tell where playwright-core is kept' };
  }
  if (!existsSync(join(dir, 'package.json'))) return { reason: `playwright-core is not installed at ${dir} (run scripts/setup.sh)` };
  if (!existsSync(CHROMIUM)) return { reason: `no chromium at ${CHROMIUM} (run scripts/setup.sh)` };
  return { playwright: createRequire(join(dir, 'package.json'))(dir) };
}

const { playwright, reason } = loadPlaywright();
if (reason) console.log(`dashboard browser check skipped: ${reason}`);

let svc;
let browser;
after(async () => {
  if (browser) await browser.close();
  if (svc) {
    const exit = await svc.stop();
    removeFolder(svc.folder);
    assert.deepEqual(exit, { code: 0, signal: null }, svc.output);
  }
});

test('the dashboard fills its panels from the live API', { skip: reason ?? false, timeout: 90_000 }, async () => {
  svc = await startService();
  const token = (await issueToken(svc, '', ['read', 'write', 'admin'])).token;
  const content = 'the lighthouse keeper logs every passing ship';
  const stored = await svc.call('POST', '/v1/memory', { token, body: { content, modality: 'text' } });
  assert.equal(stored.status, 201, stored.text);

  browser = await playwright.chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  const page = await browser.newPage();
  const origin = `http://127.0.0.1:${svc.port}`;
  const blocked = [];
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`)) return route.continue();
    blocked.push(url);
    return route.abort();
  });
  const scriptErrors = [];
  page.on('pageerror', (e) => scriptErrors.push(String(e)));

  const res = await page.goto(`${origin}/debug`);
  assert.equal(res.status(), 200);
  assert.match(res.headers()['content-type'], /^text\/html/);

  // Health needs no token.
  await page.waitForFunction(() => document.getElementById('tileWal').textContent === 'OK', null, { timeout: 20_000 });
  assert.equal(await page.textContent('#walReady'), 'Ready');
  assert.equal(await page.textContent('#tileEmbedding'), '768');

  // With a token the emotion and graph panels fill; the memory shows in a search.
  await page.fill('#token', token);
  await page.click('#refresh');
  await page.waitForFunction(() => document.getElementById('tileMemories').textContent === '1', null, { timeout: 20_000 });
  await page.waitForFunction(() => /Valence/.test(document.getElementById('emotionText').textContent), null, { timeout: 20_000 });
  await page.waitForFunction((t) => document.getElementById('graph').textContent.includes(t), content.slice(0, 30), { timeout: 20_000 });
  await page.fill('#query', 'lighthouse');
  await page.click('#search');
  await page.waitForFunction((t) => document.getElementById('searchResults').textContent.includes(t), content, { timeout: 20_000 });
  assert.match(await page.textContent('#searchStatus'), /^1 results in /);
  await page.click('#loadTokens');
  await page.waitForFunction(() => document.querySelectorAll('#tokens tr').length > 1, null, { timeout: 20_000 });

  const shots = process.env.VELMORINTH_SCREENSHOT_DIR ?? join(svc.folder, 'shots');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, 'debug_page.png'), fullPage: true });
  console.log(`dashboard screenshot: ${join(shots, 'debug_page.png')}; blocked ${blocked.length} requests to other hosts`);

  assert.ok(blocked.every((u) => !u.startsWith(origin)));
  assert.deepEqual(scriptErrors, []);
});
