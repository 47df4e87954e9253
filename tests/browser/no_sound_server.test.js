// The page on a machine without a reachable sound server: the device list is empty, a start with a
// capture source is refused with the reason, the audio test reports it, and browser-tab audio still runs.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

// An empty runtime folder, and the server named there: no socket to connect to, and no server may be
// started on demand.
const runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvana-nopulse-'));
const suite = h.useCorvanaAndBrowser({
  env: { XDG_RUNTIME_DIR: runtimeDir, PULSE_SERVER: 'unix:' + path.join(runtimeDir, 'pulse', 'native') },
});
after(() => fs.rmSync(runtimeDir, { recursive: true, force: true }));

test('without a sound server the page says why listening cannot start, and tab audio still works', async () => {
  const { corvana } = suite;
  const context = await h.newContext(suite.browser);
  const page = await h.openMain(context);
  assert.deepEqual((await corvana.api('GET', '/api/devices')).json, []);
  assert.deepEqual(await page.$$eval('#micDeviceSelect option', o => o.map(x => x.value)), ['']);

  await page.click('#startBtn');
  await page.waitForFunction(() => document.getElementById('statusText').textContent
    === 'Cần kiểm tra nguồn âm thanh: COM init: Connection refused');
  assert.equal(await page.isVisible('#startBtn'), true);
  assert.equal((await corvana.api('GET', '/api/ready')).json.running, false);

  await page.click('#audioCheckBtn');
  await page.waitForFunction(() => document.getElementById('statusText').textContent
    === 'Lỗi nguồn âm: COM init: Connection refused', null, { timeout: 10000 });

  assert.equal((await corvana.api('POST', '/api/start', {
    source: 'tab', language: 'vi', domain: 'design',
  })).status, 200);
  assert.equal((await corvana.api('GET', '/api/ready')).json.running, true);
  await corvana.api('POST', '/api/stop');
  assert.deepEqual(page.problems, []);
  await context.close();
});
