// Speech end to end: words spoken by espeak-ng and played into the speakers (the null sink of a private
// PulseAudio daemon) are captured by loopback, cut, recognised by the stand-in engines and shown in the
// page, first as partial text and then as a row, over the page's /ws socket.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { Pulse, speak } = require('./pulse');

const build = process.env.CORVANA_BUILD_DIR || '';
const e2eBinary = path.join(build, 'corvana-e2e');
const skip = fs.existsSync(e2eBinary) ? false : 'corvana-e2e is not built (configure with CORVANA_TESTS=ON)';

let pulse;
let engines;
let corvana;
let browser;

before(async () => {
  if (skip) return;
  pulse = await Pulse.start();
  const { startStandInEngines } = await import(path.resolve(__dirname, '../e2e/engines.mjs'));
  engines = await startStandInEngines({ buildDir: build });
  corvana = await h.Corvana.start({
    binary: e2eBinary, args: [], cwd: engines.dir, home: engines.env.CORVANA_HOME,
    env: Object.assign({}, engines.env, { XDG_RUNTIME_DIR: pulse.dir }),
  });
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (corvana) await corvana.stop();
  if (engines) await engines.close();
  if (pulse) await pulse.stop();
});

test('speech played into the speakers becomes partial text and then a row in the page', { skip }, async () => {
  const context = await h.newContext(browser, { translator: 'stub' });
  const events = [];
  const page = await h.openMain(context, {
    setup: p => p.on('websocket', ws => {
      if (new URL(ws.url()).pathname !== '/ws') return;
      ws.on('framereceived', f => {
        if (typeof f.payload !== 'string') return;
        try {
          events.push(JSON.parse(f.payload));
        } catch (_) { /* not JSON */ }
      });
    }),
  });
  await page.click('.tick-pill[data-val="system"]');
  await page.click('#startBtn');
  await page.waitForSelector('#stopBtn', { state: 'visible' });
  await h.waitFor(() => corvana.stdout.includes('[wasapi:partner] LIVE (loopback=true'), 'the loopback thread');

  const words = await speak(pulse.dir, 'meeting', 'Xin chào các bạn, hôm nay chúng ta bàn về bản vẽ thiết kế của tòa nhà.');
  await pulse.play(words);

  const row = await h.waitFor(() => events.find(e => e.type === 'row' && e.row && e.row.source === 'Đối tác'),
    'a row on the socket', 20000);
  assert.equal(row.row.raw, 'xin chào');
  assert.equal(row.row.lang, 'vi');
  const partial = events.find(e => e.type === 'partial');
  assert.ok(partial, 'a partial before the row: ' + JSON.stringify(events.map(e => e.type)));
  assert.ok(events.indexOf(partial) < events.indexOf(row));
  assert.equal(partial.source, 'Đối tác');
  assert.equal(partial.text, 'xin chào');
  assert.ok(events.some(e => e.type === 'signal' && e.partner > 0.01), 'the meter heard the speech');

  await page.waitForSelector('#row-' + row.row.seq);
  assert.match(await page.textContent('#row-' + row.row.seq), /xin chào/);
  const stored = await corvana.rows();
  assert.equal(stored.length, 1);
  assert.equal(stored[0].source, 'Đối tác');
  await h.screenshot(page, 'speech-row');

  await page.click('#stopBtn');
  await page.waitForSelector('#startBtn', { state: 'visible' });
  assert.deepEqual(page.problems, []);
  await context.close();
});
