// How the page lays itself out: full screen, the widths and heights it adapts to, reduced motion and
// the phone layout with the inline editor.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const suite = h.usePageSuite({ contextOptions: null });

const isIdle = page => page.evaluate(() => document.getElementById('stage').classList.contains('idle-cursor'));
// The document's fullscreen element changes a task before `fullscreenchange` is dispatched, and the page
// shows or hides its full-screen controls in that event's handler. So a test arms a listener of its own,
// added after the page's, and waits until it has run: then the page has handled the change too.
const armFullscreenChange = page => page.evaluate(() => {
  window.fullscreenHandled = undefined;
  document.addEventListener('fullscreenchange', () => {
    window.fullscreenHandled = document.fullscreenElement ? document.fullscreenElement.id : null;
  }, { once: true });
});
// The id of the fullscreen element once the change armed for has been handled (null: none).
const fullscreenHandled = async page => {
  await page.waitForFunction(() => window.fullscreenHandled !== undefined);
  return page.evaluate(() => window.fullscreenHandled);
};
const lineSize = page => page.evaluate(() => getComputedStyle(document.querySelector('#row-1 .line-translated')).fontSize);

async function postRows(n, fields = {}) {
  for (let i = 1; i <= n; i++) await suite.corvana.postRow(h.makeRow(i, fields));
}

test('full screen shows the subtitles at 38 px with its own controls, and hides the idle cursor', async () => {
  await postRows(1);
  suite.context = await h.newContext(suite.browser);
  let tap;
  const page = await h.openMain(suite.context, { setup: async p => { tap = await h.tapLiveSocket(p); } });
  await page.waitForSelector('#row-1');
  await page.locator('#fontSlider').fill('30');
  assert.equal(await lineSize(page), '30px');

  await armFullscreenChange(page);
  await page.click('#fullscreenBtn');
  assert.equal(await fullscreenHandled(page), 'stage');
  assert.equal(await lineSize(page), '38px');
  assert.equal(await page.isVisible('#fsExitBtn'), true);
  assert.equal(await page.isVisible('#fsStopBtn'), false); // nothing runs
  assert.equal(await page.isVisible('#fullscreenBtn'), false);
  tap.send({ type: 'status', running: true, elapsed_ms: 0 });
  await page.waitForSelector('#fsStopBtn', { state: 'visible' });
  await h.screenshot(page, 'fullscreen-desktop-dark');
  tap.send({ type: 'status', running: false, elapsed_ms: 0 });
  await page.waitForSelector('#fsStopBtn', { state: 'hidden' });

  // The header fades once the mouse has rested for 3 s, and comes back when it moves.
  await page.mouse.move(600, 400);
  await page.mouse.move(620, 420);
  assert.equal(await isIdle(page), false);
  await h.waitFor(() => isIdle(page), 'the idle cursor', 8000);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('stageHeader')).opacity === '0.25');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('stage')).cursor), 'none');
  await page.mouse.move(600, 400);
  assert.equal(await isIdle(page), false);
  await h.waitFor(() => isIdle(page), 'the idle cursor again', 8000);

  // The exit button leaves full screen, which brings back the slider's size and the cursor.
  await armFullscreenChange(page);
  await page.click('#fsExitBtn');
  assert.equal(await fullscreenHandled(page), null);
  assert.equal(await isIdle(page), false);
  assert.equal(await lineSize(page), '30px');
  assert.deepEqual(await Promise.all(['#fsExitBtn', '#fsStopBtn', '#fullscreenBtn'].map(s => page.isVisible(s))),
    [false, false, true]);

  // Leaving full screen before the 3 s are up cancels the fade.
  await armFullscreenChange(page);
  await page.click('#fullscreenBtn');
  assert.equal(await fullscreenHandled(page), 'stage');
  await page.mouse.move(610, 410);
  await armFullscreenChange(page);
  await page.evaluate(() => document.exitFullscreen());
  assert.equal(await fullscreenHandled(page), null);
  await h.sleep(3500);
  assert.equal(await isIdle(page), false);
  assert.equal(await page.isVisible('#fsExitBtn'), false);
  assert.deepEqual(page.problems, []);
});

// What the layout looks like at one window size, measured on the page as it is drawn.
async function measure(page) {
  return page.evaluate(() => {
    const q = sel => document.querySelector(sel);
    const shown = sel => getComputedStyle(q(sel)).display !== 'none';
    // The number of columns the children of `sel` are laid out in: how many stand beside the first.
    const columns = sel => {
      const tops = Array.from(q(sel).children).map(c => Math.round(c.getBoundingClientRect().top));
      return tops.filter(t => t === tops[0]).length;
    };
    const shell = q('#appShell');
    return {
      timer: shown('#elapsedTimer'),
      miniBar: shown('#miniBarBtn'),
      searchWidth: Math.round(q('#searchInput').getBoundingClientRect().width),
      searchHeight: q('#searchInput').getBoundingClientRect().height,
      smallButtonHeight: q('#settingsBtn').getBoundingClientRect().height,
      viewButtonHeight: q('.view-segment button').getBoundingClientRect().height,
      feedHeight: q('#feed').clientHeight,
      editButtonOpacity: getComputedStyle(q('.edit-row-btn')).opacity,
      sideways: document.scrollingElement.scrollWidth > window.innerWidth,
      shellScrolls: getComputedStyle(shell).overflowY === 'auto',
      settingsColumns: q('#settingsModal').open ? columns('.field-grid-2') : null,
      speakerColumns: q('#speakerModal').open ? columns('.speaker-fields') : null,
      qrColumns: q('#qrModal').open ? columns('#qrCard') : null,
    };
  });
}

test('the layout follows the width and the height of the window', async () => {
  await postRows(30);
  suite.context = await h.newContext(suite.browser);
  const page = await h.openMain(suite.context);
  await page.route(h.ORIGIN + '/api/viewer/status', r => r.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({
      enabled: true, url: 'http://192.168.1.20:8777/view?token=abc', pin: '4821', expires_in_sec: 600,
      qr_svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>',
      firewall_hint: '',
    }),
  }));
  const cases = [
    { size: [1280, 800], want: { timer: true, miniBar: true, searchWidth: 185, sideways: false, shellScrolls: false,
      editButtonOpacity: '0', settingsColumns: 2, speakerColumns: 3, qrColumns: 2 } },
    { size: [800, 800], want: { timer: true, searchWidth: 130, settingsColumns: 2, speakerColumns: 3, qrColumns: 1 } },
    { size: [540, 800], want: { timer: true, searchWidth: 130, settingsColumns: 2, speakerColumns: 1, qrColumns: 1 } },
    { size: [500, 800], want: { timer: false, miniBar: false, sideways: false, settingsColumns: 1, speakerColumns: 1 },
      atLeast: { searchHeight: 44, smallButtonHeight: 44, viewButtonHeight: 44, feedHeight: 120 } },
    { size: [1280, 650], want: { timer: true, shellScrolls: true }, atLeast: { feedHeight: 160 } },
  ];
  for (const c of cases) {
    const [width, height] = c.size;
    await page.setViewportSize({ width, height });
    await page.mouse.move(0, 0); // over no row: the edit buttons show only on a hovered row
    const got = { page: await measure(page) };
    for (const [open, close] of [['#settingsBtn', 'Escape'], ['#mapSpeakersBtn', '#closeSpeakerBtn'], ['#qrShareBtn', '#closeQrBtn']]) {
      await page.click(open);
      await page.waitForFunction(() => document.querySelector('dialog[open]'));
      Object.assign(got, { [open]: await measure(page) });
      if (close === 'Escape') await page.keyboard.press('Escape'); else await page.click(close);
      await page.waitForFunction(() => !document.querySelector('dialog[open]'));
    }
    const seen = Object.assign({}, got.page, {
      settingsColumns: got['#settingsBtn'].settingsColumns,
      speakerColumns: got['#mapSpeakersBtn'].speakerColumns,
      qrColumns: got['#qrShareBtn'].qrColumns,
    });
    const label = width + '×' + height;
    for (const [key, value] of Object.entries(c.want)) assert.equal(seen[key], value, label + ' ' + key);
    for (const [key, value] of Object.entries(c.atLeast || {})) assert.ok(seen[key] >= value, label + ' ' + key + ' ' + seen[key]);
  }
  // Small buttons are 36 px high where there is room.
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.equal((await measure(page)).smallButtonHeight, 36);
});

test('rows enter with an animation and meters ease, unless reduced motion is asked for', async () => {
  for (const [reducedMotion, want] of [['no-preference', ['row-in', '0.08s']], ['reduce', ['none', '0s']]]) {
    await suite.corvana.clear();
    if (suite.context) await suite.context.close();
    suite.context = await h.newContext(suite.browser, { reducedMotion });
    const page = await h.openMain(suite.context);
    await suite.corvana.postRow(h.makeRow(1));
    await page.waitForSelector('#row-1');
    const got = await page.evaluate(() => [
      getComputedStyle(document.getElementById('row-1')).animationName,
      getComputedStyle(document.getElementById('micMeterFill')).transitionDuration,
    ]);
    assert.deepEqual(got, want, reducedMotion);
  }
});

// The rectangle of `sel` and whether its centre is really it (and not something drawn over it).
async function reachable(page, sel) {
  return page.evaluate(s => {
    const el = document.querySelector(s);
    const b = el.getBoundingClientRect();
    const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return { top: b.top, bottom: b.bottom, onTop: hit === el || el.contains(hit) };
  }, sel);
}

test('on a phone the transcript keeps most of the height and the editor stays clear of the jump button', async () => {
  await postRows(12);
  suite.context = await h.newContext(suite.browser, { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  let tap;
  const page = await h.openMain(suite.context, { setup: async p => { tap = await h.tapLiveSocket(p); } });
  await page.waitForSelector('#row-12');
  await page.waitForFunction(() => {
    const f = document.getElementById('feed');
    return f.scrollHeight - f.scrollTop - f.clientHeight < 2;
  });

  const box = sel => page.evaluate(s => {
    const b = document.querySelector(s).getBoundingClientRect();
    return { top: b.top, bottom: b.bottom, height: b.height };
  }, sel);
  const layout = async () => ({
    feed: (await box('#feed')).height,
    topbar: (await box('.topbar')).height,
    header: (await box('#stageHeader')).height,
    pageFits: await page.evaluate(() => {
      const shell = document.getElementById('appShell');
      return shell.scrollHeight <= shell.clientHeight && document.scrollingElement.scrollWidth <= window.innerWidth;
    }),
  });
  for (const state of ['idle', 'running']) {
    if (state === 'running') {
      tap.send({ type: 'status', running: true, elapsed_ms: 0 });
      await page.waitForSelector('#liveStrip', { state: 'visible' });
    }
    const l = await layout();
    assert.ok(l.feed > 844 / 2, state + ': the transcript has ' + l.feed + ' px');
    assert.ok(l.topbar <= 48, state + ': the top bar takes one line, ' + l.topbar + ' px');
    assert.ok(l.header < 3 * 44, state + ': the stage header takes two lines, ' + l.header + ' px');
    assert.equal(l.pageFits, true, state);
    // Without hover the edit buttons are always there, large enough for a finger.
    assert.deepEqual(await page.$eval('#row-12 .edit-row-btn', b => [getComputedStyle(b).opacity, b.getBoundingClientRect().height >= 36]),
      ['0.85', true], state);
    await h.screenshot(page, 'main-phone-' + state);
  }
  tap.send({ type: 'status', running: false, elapsed_ms: 0 });
  await page.waitForSelector('#startBtn', { state: 'visible' });

  // The last row, followed at the bottom of the feed, then a row in the middle with the feed scrolled up.
  const feedBox = await box('#feed');
  for (const which of ['last', 'middle']) {
    let seq = 12;
    if (which === 'middle') {
      seq = 6;
      await page.evaluate(() => {
        const feed = document.getElementById('feed');
        const row = document.getElementById('row-6');
        feed.scrollTop = row.offsetTop - feed.offsetTop - feed.clientHeight + row.offsetHeight;
      });
      await page.waitForSelector('#jumpLiveBtn', { state: 'visible' });
    }
    await page.tap(`#row-${seq} .edit-row-btn`);
    await page.waitForSelector(`#row-${seq} .inline-editor`);
    await h.sleep(300);
    for (const name of ['Lưu', 'Hủy']) {
      const r = await reachable(page, `#row-${seq} .inline-editor-actions button:${name === 'Lưu' ? 'first-child' : 'last-child'}`);
      assert.ok(r.top >= feedBox.top && r.bottom <= feedBox.bottom, `${which}: "${name}" is in view (${r.top}-${r.bottom})`);
      assert.equal(r.onTop, true, `${which}: nothing covers "${name}"`);
    }
    if (which === 'middle') await h.screenshot(page, 'editor-phone');
    await page.fill(`#row-${seq} .inline-editor input >> nth=1`, 'Sửa trên điện thoại ' + seq);
    await page.tap(`#row-${seq} .inline-editor-actions button:first-child`);
    await page.waitForSelector(`#row-${seq} .inline-editor`, { state: 'detached' });
    assert.equal(await page.textContent(`#row-${seq} .line-translated`), 'Sửa trên điện thoại ' + seq);
  }
  assert.deepEqual(page.problems, []);
});
