// The page's life: losing the server and reconnecting, quitting, and the demo page.
// Each test starts its own corvana, since quitting and losing the server end it.
'use strict';

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
let corvana;

before(async () => {
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
});
afterEach(async () => {
  if (corvana) {
    await corvana.stop();
    await corvana.removeHome();
    corvana = null;
  }
});

test('when the server goes away the page says so and retries every 1500 ms', async () => {
  corvana = await h.Corvana.start();
  const context = await h.newContext(browser);
  const attempts = [];
  const page = await h.openMain(context, {
    setup: p => p.on('websocket', () => attempts.push(Date.now())),
  });
  await h.waitFor(() => attempts.length === 1, 'the first socket');
  await corvana.stop();
  await page.waitForFunction(() => document.getElementById('statusText').textContent
    === 'Mất kết nối máy chủ cục bộ · đang tự nối lại…');
  assert.equal(await page.getAttribute('#statusLed', 'class'), 'status-led warn');
  await h.waitFor(() => attempts.length >= 3, 'two more attempts', 8000);
  const gaps = attempts.slice(1).map((t, i) => t - attempts[i]);
  assert.ok(gaps.slice(1).every(g => g >= 1300 && g < 4000), String(gaps));
  await context.close();
});

test('after a server restart the open page takes the new token by reloading, and works again', async () => {
  corvana = await h.Corvana.start();
  const home = corvana.home;
  const oldToken = corvana.token;
  const context = await h.newContext(browser);
  const page = await h.openMain(context);
  await corvana.stop();
  await page.waitForFunction(() => document.getElementById('statusText').textContent
    === 'Mất kết nối máy chủ cục bộ · đang tự nối lại…');
  corvana = await h.Corvana.start({ home });
  assert.notEqual(corvana.token, oldToken);
  await page.waitForFunction(token => window.CORVANA_SESSION_TOKEN === token, corvana.token, { timeout: 20000 });
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Sẵn sàng');
  await corvana.postRow(h.makeRow(1, { raw: 'sau khi khởi động lại' }));
  await page.waitForSelector('#row-1');
  assert.equal(await page.textContent('#row-1 .line-source'), 'sau khi khởi động lại');
  assert.deepEqual(page.problems, []);
  await context.close();
});

test('a status event that comes while the page boots is not undone by the older boot reply', async () => {
  corvana = await h.Corvana.start();
  // A browser translator that never loads keeps the boot waiting 2 s before it shows the run state.
  const context = await h.newContext(browser, { translator: 'stub-never' });
  let tap;
  let sessionReads = 0;
  const page = await h.openMain(context, {
    waitBoot: false,
    setup: async p => {
      tap = await h.tapLiveSocket(p);
      p.on('requestfinished', r => { if (new URL(r.url()).pathname === '/api/session') sessionReads += 1; });
    },
  });
  // The socket's resync reads the session first; the boot does so only after its wait.
  await h.waitFor(() => tap.socket && sessionReads === 1, 'the resync of the live socket');
  await h.sleep(200);
  tap.send({ type: 'status', running: true, elapsed_ms: 5000 });
  await page.waitForSelector('#stopBtn', { state: 'visible' });
  await h.waitFor(() => sessionReads === 2, 'the end of the boot', 10000);
  await page.waitForLoadState('networkidle');
  await h.sleep(200);
  assert.equal(await page.textContent('#statusText'), 'Đang nghe');
  assert.equal(await page.isVisible('#stopBtn'), true);
  assert.ok(Number((await page.textContent('#elapsedTimer')).slice(-2)) >= 5);
  await context.close();
});

test('quit asks first, stops, calls the quit route, shows the closed page and never reconnects', async () => {
  corvana = await h.Corvana.start();
  await corvana.postRow(h.makeRow(1));
  const context = await h.newContext(browser);
  let sockets = 0;
  const calls = [];
  const page = await h.openMain(context, {
    setup: p => {
      p.on('websocket', () => { sockets += 1; });
      p.on('request', r => { if (new URL(r.url()).pathname.startsWith('/api/')) calls.push(r.method() + ' ' + new URL(r.url()).pathname); });
    },
  });
  await page.waitForSelector('#row-1');

  page.once('dialog', d => d.dismiss());
  await page.click('#quitBtn');
  await h.sleep(200);
  assert.equal(corvana.exitCode, undefined);
  assert.ok(!calls.includes('POST /api/quit'));

  calls.length = 0;
  page.once('dialog', d => {
    assert.equal(d.message(), 'Đóng Corvana? Dữ liệu phiên đã được tự động lưu trên máy.');
    d.accept();
  });
  await page.click('#quitBtn');
  await page.waitForFunction(() => document.body.textContent.includes('Đã đóng Corvana'));
  assert.equal(await page.textContent('body h2'), 'Đã đóng Corvana');
  assert.equal(await page.textContent('body p'), 'Bạn có thể đóng cửa sổ này.');
  assert.equal(await page.$$eval('body > *', e => e.length), 1);
  assert.deepEqual(calls.slice(0, 2), ['POST /api/stop', 'POST /api/quit']);
  assert.equal(await corvana.exited, 0);
  assert.ok(corvana.stdout.includes('[shutdown] Closing Corvana cleanly...'));
  const before = sockets;
  calls.length = 0;
  await h.sleep(3500);
  assert.equal(sockets, before);
  assert.deepEqual(calls, []);
  await context.close();
});

test('the closed page is shown even when the quit call fails', async () => {
  corvana = await h.Corvana.start();
  const context = await h.newContext(browser);
  const page = await h.openMain(context);
  await page.route('**/api/quit', route => route.fulfill({ status: 500, body: 'no' }));
  page.once('dialog', d => d.accept());
  await page.click('#quitBtn');
  await page.waitForFunction(() => document.body.textContent.includes('Đã đóng Corvana'));
  await context.close();
});

test('the demo page frames the main page at desktop, tablet and phone sizes', async () => {
  corvana = await h.Corvana.start();
  await corvana.postRow(h.makeRow(1, { raw: 'trong khung' }));
  const context = await h.newContext(browser, { viewport: { width: 1280, height: 1000 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  await page.goto(h.ORIGIN + '/demo');
  assert.equal(await page.title(), 'Corvana V3 — Sân khấu Trình diễn Đa thiết bị (Device Stage)');
  assert.deepEqual(await page.$$eval('#pageSelect option', o => o.map(x => x.value)), ['/', '/view']);
  const frame = page.frameLocator('#previewFrame');
  await frame.locator('#row-1').waitFor();
  assert.equal(await frame.locator('#row-1 .line-source').textContent(), 'trong khung');
  const frameWidth = () => page.$eval('#previewFrame', f => f.getBoundingClientRect().width);
  assert.ok(await frameWidth() > 1200);

  await page.click('[data-dev="tablet"]');
  await page.waitForFunction(() => document.getElementById('previewFrame').getBoundingClientRect().width === 820);
  assert.deepEqual(await page.$$eval('#deviceBtns button', b => b.map(x => [x.className, x.getAttribute('aria-pressed')])),
    [['', 'false'], ['active', 'true'], ['', 'false']]);
  await page.waitForFunction(() => {
    const doc = document.getElementById('previewFrame').contentDocument;
    return doc && getComputedStyle(doc.getElementById('searchInput')).width === '130px';
  });
  await h.screenshot(page, 'demo-tablet');
  await page.click('[data-dev="mobile"]');
  await page.waitForFunction(() => document.getElementById('previewFrame').getBoundingClientRect().width === 390);
  await h.screenshot(page, 'demo-mobile');

  // Reload reloads the frame, not the demo page.
  await page.evaluate(() => { window.__kept = true; });
  await frame.locator('body').evaluate(() => { window.__old = true; });
  await page.click('#reloadBtn');
  await page.waitForFunction(() => {
    const w = document.getElementById('previewFrame').contentWindow;
    return w && !w.__old && w.document.getElementById('row-1');
  });
  assert.equal(await page.evaluate(() => window.__kept), true);

  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#openTabBtn')]);
  assert.equal(popup.url(), h.ORIGIN + '/');
  assert.equal(await popup.evaluate(() => window.opener), null);
  await popup.close();

  await page.selectOption('#pageSelect', '/view');
  await page.waitForFunction(() => document.getElementById('previewFrame').getAttribute('src') === '/view');
  assert.equal(await page.$eval('#previewFrame', f => f.className), 'mobile');
  assert.deepEqual(errors, []);
  await context.close();
});
