// The page's side of run control, the audio check and the share dialog. The server's start, stop,
// audio-check and share routes are answered here by the test's own routes, so these tests check what
// the page sends and how it shows the replies.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const suite = h.usePageSuite();

// Answers `route` on the page with `reply(body)` ({status, body}); returns the bodies received.
async function answer(page, route, reply) {
  const bodies = [];
  await page.route(h.ORIGIN + route, async r => {
    const data = r.request().postData();
    bodies.push(data ? JSON.parse(data) : null);
    const out = await reply(bodies[bodies.length - 1]);
    await r.fulfill({ status: out.status || 200, contentType: 'application/json', body: JSON.stringify(out.body) });
  });
  return bodies;
}

test('start sends the chosen settings and shows the run; stop sends the clock back to idle', async () => {
  const page = await h.openMain(suite.context);
  const starts = await answer(page, '/api/start', () => ({ body: { ok: true, elapsed_ms: 61000 } }));
  const stops = await answer(page, '/api/stop', () => ({ body: { ok: true, elapsed_ms: 125000 } }));
  await page.click('.tick-pill[data-val="systemmix"]');
  await page.selectOption('#langSelect', 'vi-en');
  await page.click('.tick-pill[data-val="finance"]');
  await page.click('#startBtn');
  await page.waitForSelector('#stopBtn', { state: 'visible' });
  assert.deepEqual(starts, [{ source: 'systemmix', language: 'vi-en', target_lang: 'auto', domain: 'finance', mode: 'local', mic_device_id: null }]);
  assert.equal(await page.textContent('#startBtn'), 'Bắt đầu');
  assert.equal(await page.isHidden('#setupControls'), true);
  assert.equal(await page.isVisible('#liveStrip'), true);
  assert.equal(await page.isVisible('#micMeterWrap'), true);
  assert.equal(await page.isVisible('#partnerMeterWrap'), true);
  assert.equal(await page.inputValue('#liveLangSelect'), 'vi-en');
  assert.equal(await page.textContent('#liveSummary'), 'Hai phía · Mic + Đối tác · Dịch offline 100%');
  assert.ok((await page.textContent('#elapsedTimer')).startsWith('00:01:0'));
  assert.equal(await page.textContent('#statusText'), 'Đang nghe');
  await h.screenshot(page, 'main-desktop-running');

  await page.click('#stopBtn');
  await page.waitForSelector('#startBtn', { state: 'visible' });
  assert.deepEqual(stops, [null]);
  assert.equal(await page.textContent('#elapsedTimer'), '00:02:05');
  assert.equal(await page.textContent('#statusText'), 'Sẵn sàng');
});

test('an already running start keeps the clock; a refused start says why', async () => {
  const page = await h.openMain(suite.context);
  let reply = { body: { ok: true, already_running: true } };
  await answer(page, '/api/start', () => reply);
  await answer(page, '/api/stop', () => ({ status: 500, body: { error: 'x' } }));
  await page.click('#startBtn');
  await page.waitForSelector('#stopBtn', { state: 'visible' });
  assert.equal(await page.textContent('#elapsedTimer'), '00:00:00');
  await page.click('#stopBtn');
  await page.waitForSelector('#startBtn', { state: 'visible' });
  reply = { status: 409, body: { error: 'Không mở được micro' } };
  await page.click('#startBtn');
  await page.waitForFunction(() => document.getElementById('statusText').textContent
    === 'Cần kiểm tra nguồn âm thanh: Không mở được micro');
  assert.equal(await page.isVisible('#startBtn'), true);
  assert.equal(await page.isEnabled('#startBtn'), true);
});

test('tab audio goes out as 4096-byte blocks of clamped 16-bit samples', async () => {
  const frames = [];
  const page = await h.openMain(suite.context, {
    setup: p => {
      p.on('websocket', ws => ws.on('framesent', f => { if (typeof f.payload !== 'string') frames.push(f.payload); }));
      return p.addInitScript(() => {
      // A tab whose audio is a fixed pattern of samples, fed through the page's own processor.
      navigator.mediaDevices.getDisplayMedia = async () => {
        const ctx = new AudioContext({ sampleRate: 16000 });
        const buffer = ctx.createBuffer(1, 2048, 16000);
        const pattern = [-1, 1, 0.5, -0.5, 1.7, -3, 0];
        buffer.getChannelData(0).set(Array.from({ length: 2048 }, (_, i) => pattern[i % pattern.length]));
        const src = ctx.createBufferSource();
        src.buffer = buffer;
        src.loop = true;
        const dest = ctx.createMediaStreamDestination();
        src.connect(dest);
        src.start();
        return dest.stream;
      };
      });
    },
  });
  await answer(page, '/api/start', () => ({ body: { ok: true, elapsed_ms: 0 } }));
  await answer(page, '/api/stop', () => ({ body: { ok: true } }));
  await page.click('.tick-pill[data-val="tab"]');
  assert.equal(await page.isHidden('#micMeterWrap'), true);
  await page.click('#startBtn');
  await page.waitForSelector('#stopBtn', { state: 'visible' });
  await h.waitFor(() => frames.length >= 2, 'tab audio frames', 10000);
  await page.click('#stopBtn');
  for (const f of frames) assert.equal(f.length, 4096);
  const samples = new Int16Array(frames[1].buffer, frames[1].byteOffset, 2048);
  const seen = new Set(samples);
  for (const v of seen) assert.ok([-32768, 32767, 16383, -16384, 0].includes(v), String(v));
  assert.ok(seen.has(-32768) && seen.has(32767) && seen.has(16383) && seen.has(-16384));
});

test('the audio check shows the measured message or the failure', async () => {
  const page = await h.openMain(suite.context);
  let reply = { body: { message: 'Mic: tín hiệu tốt' } };
  const checks = await answer(page, '/api/audio-check', () => reply);
  await page.click('#audioCheckBtn');
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Mic: tín hiệu tốt');
  assert.deepEqual(checks, [{ source: 'mic', mic_device_id: null, duration_ms: 1600 }]);
  assert.equal(await page.textContent('#audioCheckBtn'), 'Thử âm thanh');
  reply = { status: 500, body: { error: 'không có thiết bị' } };
  await page.click('#audioCheckBtn');
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Lỗi nguồn âm: không có thiết bị');
  await page.click('.tick-pill[data-val="tab"]');
  await page.click('#audioCheckBtn');
  assert.equal(await page.textContent('#statusText'), 'Chế độ Tab trình duyệt sẽ chọn âm thanh trực tiếp khi bấm Bắt đầu.');
  assert.equal(checks.length, 2);
});

test('the share dialog shows the code as an image, the PIN, the link and a countdown', async () => {
  const page = await h.openMain(suite.context, { setup: p => p.clock.install() });
  const on = {
    enabled: true, pin: '4821', url: 'http://192.168.1.20:8777/view?t=abc', expires_in_sec: 125,
    firewall_hint: 'Mở cổng 8777', qr_svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/><script>window.__ran=1</script></svg>',
  };
  // From here on the page's time moves only when the test moves it.
  await page.clock.pauseAt(new Date(Date.now() + 1000));
  await answer(page, '/api/viewer/status', () => ({ body: { enabled: false } }));
  const toggles = await answer(page, '/api/viewer/toggle', b => ({ body: b.enable ? on : { enabled: false } }));
  await page.click('#qrShareBtn');
  await page.waitForFunction(() => document.getElementById('qrModal').open);
  assert.equal(await page.isVisible('#enableQrBtn'), true);
  assert.equal(await page.isHidden('#qrCard'), true);
  await page.click('#enableQrBtn');
  await page.waitForSelector('#qrCard', { state: 'visible' });
  assert.deepEqual(toggles, [{ enable: true }]);
  assert.equal(await page.textContent('#qrPinText'), '4821');
  assert.equal(await page.textContent('#qrUrlText'), on.url);
  assert.equal(await page.textContent('#qrFirewallHint'), 'Mở cổng 8777');
  assert.equal(await page.textContent('#qrExpiryText'), 'Còn hiệu lực ~2 phút · Chỉ đọc');
  assert.equal(await page.$$eval('#qrSvgBox svg, #qrSvgBox script', e => e.length), 0);
  assert.ok((await page.getAttribute('#qrSvgBox img', 'src')).startsWith('data:image/svg+xml'));
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await h.screenshot(page, 'share-desktop');

  await suite.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.ORIGIN });
  await page.click('#copyQrUrlBtn');
  assert.equal(await page.textContent('#copyQrUrlBtn'), 'Đã sao chép');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), on.url + '&pin=4821');
  await page.clock.runFor(1600);
  assert.equal(await page.textContent('#copyQrUrlBtn'), 'Sao chép liên kết');
  assert.equal(await page.textContent('#qrExpiryText'), 'Còn hiệu lực ~2 phút · Chỉ đọc');

  await page.clock.runFor(122000);
  assert.equal(await page.textContent('#qrExpiryText'), 'Còn hiệu lực ~0 phút · Chỉ đọc');
  assert.equal(await page.isVisible('#qrCard'), true);
  await page.clock.runFor(1500);
  assert.equal(await page.textContent('#qrExpiryText'), 'Phiên chia sẻ QR đã hết hạn. Bấm Bật chia sẻ LAN để tạo mã mới.');
  assert.equal(await page.isVisible('#enableQrBtn'), true);
  assert.equal(await page.isHidden('#qrCard'), true);
  assert.equal(await page.textContent('#qrPinText'), '----');

  await page.click('#enableQrBtn');
  await page.waitForSelector('#disableQrBtn', { state: 'visible' });
  await page.click('#disableQrBtn');
  await page.waitForSelector('#enableQrBtn', { state: 'visible' });
  assert.deepEqual(toggles, [{ enable: true }, { enable: true }, { enable: false }]);
  assert.equal(await page.$$eval('#qrSvgBox > *', e => e.length), 0);
  await page.click('#closeQrBtn');
  assert.equal(await page.evaluate(() => document.getElementById('qrModal').open), false);
});

test('a share status that cannot be read is reported and the dialog still opens', async () => {
  const page = await h.openMain(suite.context);
  await answer(page, '/api/viewer/status', () => ({ status: 503, body: { error: 'chưa sẵn sàng' } }));
  await page.click('#qrShareBtn');
  await page.waitForFunction(() => document.getElementById('qrModal').open);
  assert.equal(await page.textContent('#statusText'), 'Không kiểm tra được trạng thái QR: chưa sẵn sàng');
});

test('the device list fills the microphone choice that start and the audio check send', async () => {
  const page = await h.openMain(suite.context, {
    setup: p => p.route(h.ORIGIN + '/api/devices', r => r.fulfill({
      contentType: 'application/json',
      body: JSON.stringify([
        { id: 'out-1', name: 'Loa', kind: 'output', is_default: true },
        { id: 'mic-1', name: 'USB Mic', kind: 'input', is_default: true },
        { id: 'mic-2', name: '<b>Headset</b>', kind: 'input', is_default: false },
      ]),
    })),
  });
  assert.deepEqual(await page.$$eval('#micDeviceSelect option', o => o.map(x => [x.value, x.textContent])),
    [['', 'Mặc định Windows'], ['mic-1', 'USB Mic (Mặc định)'], ['mic-2', '<b>Headset</b>']]);
  const starts = await answer(page, '/api/start', () => ({ body: { ok: true } }));
  await page.click('#settingsBtn');
  await page.selectOption('#micDeviceSelect', 'mic-2');
  await page.click('#closeSettingsBtn');
  await page.click('#startBtn');
  await page.waitForSelector('#stopBtn', { state: 'visible' });
  assert.equal(starts[0].mic_device_id, 'mic-2');
});
