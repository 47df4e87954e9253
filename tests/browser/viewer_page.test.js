// The LAN share as people use it: the host switches it on in the main page's share dialog (real routes),
// a phone (390×844) opens the link from the code, or enters the PIN, follows the rows live, sees a
// clear, and is told when the host switches the share off. Runs in a network namespace of its own,
// where the machine's LAN address is 192.0.2.10.
'use strict';

const lan = require('./lan_namespace');

if (!lan.inside()) {
  lan.runInside(__filename);
} else {
  const { test, before, after } = require('node:test');
  const assert = require('node:assert/strict');
  const h = require('./harness');

  const live = { corvana: null, browser: null, main: null, share: null };
  const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

  before(async () => {
    live.corvana = await h.Corvana.start();
    // The LAN address is this namespace's own: let the browser reach it directly.
    live.browser = await h.launchBrowser(['--proxy-bypass-list=' + lan.LAN_IP]);
    live.main = await h.openMain(await h.newContext(live.browser));
  });
  after(async () => {
    if (live.browser) await live.browser.close();
    if (live.corvana) {
      await live.corvana.stop();
      await live.corvana.removeHome();
    }
  });

  // A phone page with its problems (page errors, CSP refusals) and its history requests recorded.
  async function openPhone(url) {
    const context = await h.newContext(live.browser, PHONE);
    const page = await context.newPage();
    page.problems = [];
    page.historyRequests = 0;
    page.on('pageerror', e => page.problems.push('pageerror: ' + e.message));
    page.on('console', m => {
      if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) page.problems.push(m.text());
    });
    page.on('request', r => { if (new URL(r.url()).pathname === '/api/viewer/history') page.historyRequests += 1; });
    await page.goto(url);
    return page;
  }

  async function phoneRows(page) {
    return page.$$eval('#vList article', els => els.map(el => ({
      id: el.id,
      hidden: el.hidden,
      meta: el.querySelector('.row-meta').textContent,
      source: el.querySelector('.line-source').textContent,
      translated: el.querySelector('.line-translated').textContent,
    })));
  }

  test('the share dialog switches the share on through the real routes and shows its code, PIN and link', async () => {
    const page = live.main;
    await page.click('#qrShareBtn');
    await page.waitForFunction(() => document.getElementById('qrModal').open);
    assert.equal(await page.isVisible('#enableQrBtn'), true);
    assert.equal(await page.isHidden('#qrCard'), true);
    await page.click('#enableQrBtn');
    await page.waitForSelector('#qrCard', { state: 'visible' });
    const st = (await live.corvana.api('GET', '/api/viewer/status')).json;
    assert.equal(st.enabled, true);
    assert.equal(st.lan_ip, lan.LAN_IP);
    assert.equal(st.port, 8777);
    assert.match(st.url, /^http:\/\/192\.0\.2\.10:8777\/view\?t=[0-9a-f]{32}$/);
    assert.match(st.pin, /^[1-9][0-9]{3}$/);
    assert.equal(await page.textContent('#qrPinText'), st.pin);
    assert.equal(await page.textContent('#qrUrlText'), st.url);
    assert.equal(await page.textContent('#qrFirewallHint'), st.firewall_hint);
    assert.match(await page.textContent('#qrExpiryText'), /^Còn hiệu lực ~2(40|39) phút · Chỉ đọc$/);
    const src = await page.getAttribute('#qrSvgBox img', 'src');
    assert.equal(decodeURIComponent(src.slice(src.indexOf(',') + 1)), st.qr_svg);
    // The symbol's version, and so its size, follows the drawn token and PIN: compare with the drawing.
    const side = Number(/ width="(\d+)"/.exec(st.qr_svg)[1]);
    assert.ok(side >= 200);
    assert.equal(await page.$eval('#qrSvgBox img', img => img.complete && img.naturalWidth), side);
    assert.deepEqual(page.problems, []);
    await h.screenshot(page, 'share-dialog-on');
    live.share = st;
  });

  test('the scanned link joins at once, drops the PIN from the address and shows history and live rows as text', async () => {
    const st = live.share;
    await live.corvana.postRow(h.makeRow(1));
    const phone = await openPhone(st.url + '&pin=' + st.pin);
    await phone.waitForSelector('#vStage', { state: 'visible' });
    await phone.waitForFunction(() => document.getElementById('vStatus').textContent === 'Đang nhận phụ đề trực tiếp');
    assert.equal(await phone.evaluate(() => location.search), '?t=' + st.url.split('?t=')[1]);
    assert.equal(await phone.isHidden('#pinGate'), true);
    assert.equal(await phone.getAttribute('#vLed', 'class'), 'status-led live');
    assert.deepEqual(await phoneRows(phone), [
      { id: 'vrow-1', hidden: false, meta: '00:00:01 · Mic', source: 'Câu số 1', translated: 'Sentence 1' },
    ]);

    // A row holding markup is shown as the text it is.
    const markup = '<b>đậm</b><img src=x onerror="window.__xss=1">';
    await live.corvana.postRow(h.makeRow(2, { raw: markup, translated: '<script>window.__xss=2</script>', source: '<i>Khách</i>' }));
    await phone.waitForSelector('#vrow-2');
    const rows = await phoneRows(phone);
    assert.deepEqual(rows[1], { id: 'vrow-2', hidden: false, meta: '00:00:02 · <i>Khách</i>', source: markup,
      translated: '<script>window.__xss=2</script>' });
    assert.equal(await phone.$$eval('#vList b, #vList img, #vList script, #vList i', e => e.length), 0);
    assert.equal(await phone.evaluate(() => window.__xss), undefined);

    // The translation of a shown row arrives: the same element changes in place.
    await live.corvana.postRow(h.makeRow(1, { translated: 'Sentence one, revised' }));
    await phone.waitForFunction(() => document.querySelector('#vrow-1 .line-translated').textContent === 'Sentence one, revised');
    assert.deepEqual((await phoneRows(phone)).map(r => r.id), ['vrow-1', 'vrow-2']);
    assert.equal(await phone.textContent('#vCount'), '2');
    await h.screenshot(phone, 'viewer-phone-live');

    // The host clears the session: the phone's list empties too.
    await live.corvana.clear();
    await phone.waitForFunction(() => document.querySelectorAll('#vList article').length === 0);
    assert.equal(await phone.textContent('#vCount'), '0');
    assert.equal(await phone.isVisible('#vEmpty'), true);
    assert.deepEqual(phone.problems, []);
    live.phone = phone;
  });

  test('without the PIN in the link the phone asks for it: empty does nothing, a wrong one is refused', async () => {
    const st = live.share;
    const phone = await openPhone(st.url);
    assert.equal(await phone.isVisible('#pinGate'), true);
    assert.equal(await phone.isHidden('#vStage'), true);
    await phone.click('#joinBtn');
    assert.equal(phone.historyRequests, 0);
    const wrong = st.pin === '1000' ? '1001' : '1000';
    await phone.fill('#pinInput', wrong);
    await phone.click('#joinBtn');
    await phone.waitForSelector('#pinErr', { state: 'visible' });
    assert.equal(await phone.textContent('#pinErr'), 'Mã PIN không đúng hoặc phiên chia sẻ đã hết hạn.');
    assert.equal(await phone.isVisible('#pinGate'), true);
    assert.equal(await phone.textContent('#joinBtn'), 'Xem phụ đề');
    await h.screenshot(phone, 'viewer-phone-pin');
    await phone.fill('#pinInput', st.pin);
    await phone.press('#pinInput', 'Enter');
    await phone.waitForSelector('#vStage', { state: 'visible' });
    await phone.waitForFunction(() => document.getElementById('vStatus').textContent === 'Đang nhận phụ đề trực tiếp');
    assert.equal(await phone.isHidden('#pinErr'), true);
    assert.deepEqual(phone.problems, []);
    live.second = phone;
  });

  test('a phone that comes back after the host cleared the session shows only the rows the host has now', async () => {
    const st = live.share;
    for (const seq of [1, 2, 3]) await live.corvana.postRow(h.makeRow(seq, { raw: 'OLD ' + seq }));
    const context = await h.newContext(live.browser, PHONE);
    const phone = await context.newPage();
    phone.on('pageerror', e => assert.fail('pageerror: ' + e.message));
    // The phone's live socket goes through the test, which can drop it as a flaky network would.
    const sockets = [];
    await phone.routeWebSocket(/\/ws\/viewer/, ws => sockets.push({ page: ws, server: ws.connectToServer() }));
    await phone.goto(st.url + '&pin=' + st.pin);
    await phone.waitForFunction(() => document.querySelectorAll('#vList article').length === 3);
    await phone.waitForFunction(() => document.getElementById('vStatus').textContent === 'Đang nhận phụ đề trực tiếp');

    // Away: the host clears the session and a new first row comes while the phone hears nothing. Its
    // history request waits until then, so the phone comes back to exactly that.
    let release;
    const cleared = new Promise(resolve => { release = resolve; });
    await phone.route('**/api/viewer/history*', async route => { await cleared; await route.continue(); });
    const dropped = sockets[0];
    await dropped.server.close();
    await dropped.page.close();
    await phone.waitForFunction(() => document.getElementById('vStatus').textContent === 'Đã ngắt kết nối · Đang thử lại…');
    await live.corvana.clear();
    await live.corvana.postRow(h.makeRow(1, { raw: 'NEW 1' }));
    release();
    await phone.waitForFunction(() => document.getElementById('vStatus').textContent === 'Đang nhận phụ đề trực tiếp');
    assert.equal(sockets.length, 2);
    assert.deepEqual((await phoneRows(phone)).map(r => [r.id, r.source]), [['vrow-1', 'NEW 1']]);
    assert.equal(await phone.textContent('#vCount'), '1');
    await context.close();
    await live.corvana.clear();
  });

  test('switching the share off in the dialog tells every phone, which keeps its rows and does not retry', async () => {
    await live.corvana.postRow(h.makeRow(5));
    for (const phone of [live.phone, live.second]) await phone.waitForSelector('#vrow-5');
    const before = [live.phone.historyRequests, live.second.historyRequests];
    await live.main.click('#disableQrBtn');
    await live.main.waitForSelector('#enableQrBtn', { state: 'visible' });
    assert.equal(await live.main.isHidden('#qrCard'), true);
    for (const phone of [live.phone, live.second]) {
      await phone.waitForFunction(() => document.getElementById('vStatus').textContent === 'Host đã tắt chia sẻ phụ đề');
      assert.equal(await phone.getAttribute('#vLed', 'class'), 'status-led warn');
    }
    // Past the 2.5 s a broken connection would wait before trying again.
    await h.sleep(3000);
    for (const [i, phone] of [live.phone, live.second].entries()) {
      assert.equal(phone.historyRequests, before[i]);
      assert.equal(await phone.textContent('#vStatus'), 'Host đã tắt chia sẻ phụ đề');
      assert.equal(await phone.isHidden('#vReconnectBtn'), true);
      assert.equal(await phone.isVisible('#vrow-5'), true);
    }
    await h.screenshot(live.phone, 'viewer-phone-closed');
    const st = (await live.corvana.api('GET', '/api/viewer/status')).json;
    assert.equal(st.enabled, false);
    assert.equal(st.port, 0);
  });
}
