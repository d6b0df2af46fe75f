// A short pass of the wire fuzzer (velmorinth_service/fuzz/wire_fuzz.mjs):
// hostile traffic for a few seconds while GET /health keeps answering, then
// an orderly stop. The long pass runs in make bench-http.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runWireFuzz } from '../../fuzz/wire_fuzz.mjs';
import { removeFolder, startService, tempFolder } from '../e2e/lib/service.mjs';

const SECONDS = Number(process.env.WIRE_FUZZ_SECONDS ?? 6);
const CONNECTIONS = Number(process.env.WIRE_FUZZ_CONNECTIONS ?? 2000);
// Sanitizer builds keep freed memory in quarantine: resident memory does not
// come back there, so only the normal build checks it.
const CHECK_MEMORY = !process.env.VELMORINTH_SANITIZED;

test('hostile traffic never stops the service from serving others', { timeout: 180_000 }, async () => {
  const folder = tempFolder();
  const service = await startService({ folder });
  let result;
  try {
    result = await runWireFuzz(service, { seconds: SECONDS, connections: CONNECTIONS, checkMemory: CHECK_MEMORY,
      log: (m) => console.log(`wire fuzz: ${m}`) });
  } finally {
    const exit = await service.stop();
    removeFolder(folder);
    assert.deepEqual(exit, { code: 0, signal: null }, service.output.slice(-4000));
  }
  assert.deepEqual(result.findings, [], `seed ${result.seed}`);
  // The pass reached the server: hostile requests got their refusals.
  assert.ok(Object.keys(result.counts).some((k) => / 4\d\d$/.test(k)), JSON.stringify(result.counts));
  assert.ok(result.opened > 0);
});
