// The page with the offline translation engine running: the program provisions stand-in engines from a
// local server (corvana-e2e with its test asset table), so the ready reply says nmt_ready true.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const build = process.env.CORVANA_BUILD_DIR || '';
const e2eBinary = path.join(build, 'corvana-e2e');
const skip = fs.existsSync(e2eBinary) ? false : 'corvana-e2e is not built (configure with CORVANA_TESTS=ON)';

let engines;
let corvana;
let browser;

before(async () => {
  if (skip) return;
  const { startStandInEngines } = await import(path.resolve(__dirname, '../e2e/engines.mjs'));
  engines = await startStandInEngines({ buildDir: build });
  corvana = await h.Corvana.start({
    binary: e2eBinary, args: [], env: engines.env, cwd: engines.dir, home: engines.env.CORVANA_HOME,
  });
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (corvana) await corvana.stop();
  if (engines) await engines.close();
});

test('with the offline engine ready the page uses no browser translator and says so', { skip }, async () => {
  const ready = (await corvana.api('GET', '/api/ready')).json;
  assert.equal(ready.engines.nmt_ready, true);
  const context = await h.newContext(browser, { translator: 'stub' });
  const page = await h.openMain(context);
  assert.equal(await page.textContent('#engineHint'), ready.engines.status_summary);
  assert.deepEqual([await page.textContent('#privacyBadge'), await page.getAttribute('#privacyBadge', 'class')],
    ['Xử lý 100% trên máy · 0 phí API · Không cần Internet', 'trust-badge good']);
  const diag = JSON.parse(await page.textContent('#diagBox'));
  assert.equal(diag.engines.nmt_model, 'gemma-3-1b-it-Q4_K_M');

  const posts = [];
  page.on('request', r => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  await corvana.postRow(h.makeRow(1, { status: 'source', translated: '', en: '', target_lang: '' }));
  await page.waitForSelector('#row-1');
  await h.sleep(400);
  assert.equal(await page.evaluate(() => window.__translatorCalls.length), 0);
  assert.deepEqual(posts, []);
  assert.deepEqual(page.problems, []);
  await context.close();
});
