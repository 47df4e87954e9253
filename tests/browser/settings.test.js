// Settings: setup controls, preferences that survive a reload, the settings dialog, view and theme.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const suite = h.usePageSuite();

// The bodies of the posts to `route` in the order they were sent; `finished` counts the posts whose
// reply has come back, after which the server has acted on them; `mostAtOnce` is the largest number
// of them that were out at the same time.
function recordPosts(page, route) {
  const bodies = [];
  for (const key of ['finished', 'out', 'mostAtOnce']) {
    Object.defineProperty(bodies, key, { value: 0, writable: true, enumerable: false });
  }
  const ours = req => req.method() === 'POST' && new URL(req.url()).pathname === route;
  page.on('request', req => {
    if (!ours(req)) return;
    bodies.push(JSON.parse(req.postData()));
    bodies.out += 1;
    bodies.mostAtOnce = Math.max(bodies.mostAtOnce, bodies.out);
  });
  page.on('requestfinished', req => {
    if (!ours(req)) return;
    bodies.finished += 1;
    bodies.out -= 1;
  });
  page.on('requestfailed', req => {
    if (ours(req)) bodies.out -= 1;
  });
  return bodies;
}

// Holds the first post to `route` back until a later post to it has been answered (or for 1 s when
// none comes), as a slow connection would: a page that sends the next post without waiting for the
// first one's reply then has the older values applied last.
async function delayFirstPost(page, route) {
  let first = true;
  let laterAnswered;
  const answered = new Promise(resolve => { laterAnswered = resolve; });
  await page.route(h.ORIGIN + route, async r => {
    if (r.request().method() !== 'POST') return r.continue();
    if (first) {
      first = false;
      await Promise.race([answered, h.sleep(1000)]);
      return r.continue();
    }
    await r.continue();
    const res = await r.request().response();
    if (res) await res.finished();
    laterAnswered();
  });
}

async function storedPreferences() {
  return (await suite.corvana.api('GET', '/api/ready')).json.preferences;
}

test('choices made on the page are saved and come back after a reload', async () => {
  const page = await h.openMain(suite.context);
  const saves = recordPosts(page, '/api/preferences');
  await page.click('.tick-pill[data-val="systemmix"]');
  await page.selectOption('#langSelect', 'en-vi');
  await page.selectOption('#targetLangSelect', 'ko');
  await page.click('.tick-pill[data-val="construction"]');
  await page.click('.view-segment button[data-view="source"]');
  await page.click('.view-segment button[data-view="both"]');
  await page.click('#swapPrimaryBtn');
  await page.click('#themeBtn');
  await page.locator('#fontSlider').fill('44');
  await page.click('.tick-pill[data-val="smart"]'); // the mode is not a preference
  await h.waitFor(() => saves.length >= 1 && saves[saves.length - 1].font_size === 44, 'the debounced save');
  await h.sleep(400);
  await h.waitFor(() => saves.finished === saves.length, 'the replies to the saves');
  assert.deepEqual(Object.keys(saves[saves.length - 1]), ['perf_profile', 'source', 'language', 'target_lang', 'domain', 'view',
    'primary_lang', 'theme', 'font_size', 'save_audio_recovery', 'custom_glossary']);
  assert.deepEqual(await storedPreferences(), {
    custom_glossary: 'nhà thầu = Contractor\nnhà thầu cơ điện = MEP contractor\nđiều hòa thông gió = HVAC\n'
      + 'điện nhẹ = ELV\nlỗ mở sàn = slab opening\nnghiệm thu = acceptance inspection\n'
      + 'biện pháp thi công = construction method statement',
    domain: 'construction', font_size: 44, language: 'en-vi', perf_profile: 'auto', primary_lang: 'source',
    save_audio_recovery: false, source: 'systemmix', target_lang: 'ko', theme: 'light', view: 'both',
  });

  await h.reloadMain(page);
  const got = await page.evaluate(() => ({
    selects: ['sourceSelect', 'langSelect', 'targetLangSelect', 'domainSelect', 'modeSelect']
      .map(id => document.getElementById(id).value),
    theme: document.documentElement.dataset.theme,
    primary: document.getElementById('stage').dataset.primary,
    swap: document.getElementById('swapPrimaryBtn').textContent,
    size: document.getElementById('stage').style.getPropertyValue('--subsize'),
    lineSize: getComputedStyle(document.getElementById('stage')).getPropertyValue('--subsize').trim(),
  }));
  assert.deepEqual(got, {
    selects: ['systemmix', 'en-vi', 'ko', 'construction', 'local'],
    theme: 'light',
    primary: 'source',
    swap: '⇅ Chính: Lời gốc',
    size: '44px',
    lineSize: '44px',
  });
  assert.deepEqual(page.problems, []);
});

test('moving the font slider five times quickly sends one save with the last size', async () => {
  const page = await h.openMain(suite.context);
  const saves = recordPosts(page, '/api/preferences');
  // Five moves in one go, well inside the 300 ms the save waits for.
  await page.evaluate(() => {
    const slider = document.getElementById('fontSlider');
    for (const v of ['30', '34', '38', '42', '50']) {
      slider.value = v;
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
  await h.sleep(700);
  assert.equal(saves.length, 1);
  assert.equal(saves[0].font_size, 50);
});

test('the two-sided languages exist only with the two-sided source; leaving it resets the language to auto', async () => {
  const page = await h.openMain(suite.context);
  const saves = recordPosts(page, '/api/preferences');
  const offered = () => page.evaluate(() => Array.from(document.getElementById('langSelect').options)
    .filter(o => !o.hidden && !o.disabled).map(o => o.value));
  assert.ok(!(await offered()).includes('vi-en'));
  await page.click('.tick-pill[data-val="systemmix"]');
  assert.ok((await offered()).includes('vi-en'));
  assert.equal(await page.isVisible('#partnerMeterWrap') || await page.evaluate(() => !document.getElementById('partnerMeterWrap').hidden), true);
  await page.selectOption('#langSelect', 'vi-en');
  await page.click('.tick-pill[data-val="mic"]');
  assert.equal(await page.inputValue('#sourceSelect'), 'mic');
  assert.equal(await page.inputValue('#langSelect'), 'auto');
  assert.ok(!(await offered()).includes('vi-en'));
  await h.waitFor(() => saves.length > 0 && saves[saves.length - 1].source === 'mic', 'the save');
  assert.equal(saves[saves.length - 1].language, 'auto');
});

test('the glossary follows the domain until the user writes their own, and is saved cut at 6000 units', async () => {
  const page = await h.openMain(suite.context);
  await page.click('#settingsBtn');
  assert.ok((await page.inputValue('#glossaryInput')).startsWith('chủ đầu tư = Client'));
  await page.fill('#glossaryInput', '  \n' + (await page.inputValue('#glossaryInput')) + '\n  ');
  await page.click('#closeSettingsBtn');
  await page.click('.tick-pill[data-val="finance"]');
  assert.ok((await page.inputValue('#glossaryInput')).startsWith('dòng tiền thuần = net cash flow'));
  await page.click('#settingsBtn');
  await page.fill('#glossaryInput', 'cột = column');
  await page.click('#closeSettingsBtn');
  await page.click('.tick-pill[data-val="general"]');
  assert.equal(await page.inputValue('#glossaryInput'), 'cột = column');

  await h.sleep(500); // the domain switch's own save goes out first
  const saves = recordPosts(page, '/api/preferences');
  await page.click('#settingsBtn');
  // 5999 units, then an emoji (two units) that the 6000-unit cut would split: it is left out whole.
  await page.fill('#glossaryInput', 'a'.repeat(5999) + '😀' + 'b'.repeat(1000));
  await page.click('#closeSettingsBtn');
  await h.waitFor(() => saves.length === 1, 'the save');
  assert.equal(saves[0].custom_glossary, 'a'.repeat(5999));
  await page.click('#settingsBtn');
  await page.fill('#glossaryInput', 'c'.repeat(7000));
  await page.click('#closeSettingsBtn');
  await h.waitFor(() => saves.finished === 2, 'the save');
  assert.equal(saves[1].custom_glossary, 'c'.repeat(6000));
  assert.equal((await storedPreferences()).custom_glossary, 'c'.repeat(6000));
});

test('the settings dialog saves on "Lưu & Đóng" only, and its diagnostics hold no rows and no key', async () => {
  await suite.corvana.postRow(h.makeRow(1, { raw: 'bí mật của cuộc họp' }));
  const page = await h.openMain(suite.context);
  const saves = recordPosts(page, '/api/preferences');
  await page.click('#settingsBtn');
  await page.fill('#apiKeyInput', 'AIzaSECRETKEY');
  await page.selectOption('#perfSelect', 'eco');
  await page.check('#saveRecoveryCheck');
  await page.waitForFunction(() => JSON.parse(document.getElementById('diagBox').textContent).avg_rtf !== undefined);
  const diag = JSON.parse(await page.textContent('#diagBox'));
  assert.deepEqual(Object.keys(diag), ['version', 'hardware', 'engines', 'avg_rtf', 'clips_processed',
    'dropped_seconds', 'recovered_clips']);
  const text = await page.textContent('#diagBox');
  assert.ok(!text.includes('AIzaSECRETKEY'));
  assert.ok(!text.includes('bí mật'));
  assert.equal(await page.getAttribute('#apiKeyInput', 'type'), 'password');

  // A click on the backdrop (the dialog element itself) closes without saving; so does Escape.
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => document.getElementById('settingsModal').open), false);
  await page.click('#settingsBtn');
  await page.keyboard.press('Escape');
  await h.sleep(400);
  assert.equal(saves.length, 0);

  await page.click('#settingsBtn');
  await page.click('#closeSettingsBtn');
  await h.waitFor(() => saves.finished === 1, 'the save');
  assert.equal(saves[0].perf_profile, 'eco');
  assert.equal(saves[0].save_audio_recovery, true);
  assert.ok(!JSON.stringify(saves[0]).includes('AIzaSECRETKEY'));
  const stored = await storedPreferences();
  assert.equal(stored.perf_profile, 'eco');
  assert.equal(stored.save_audio_recovery, true);

  // The key lives only in the page's memory: a reload forgets it.
  await h.reloadMain(page);
  assert.equal(await page.inputValue('#apiKeyInput'), '');
  assert.equal(await page.isChecked('#saveRecoveryCheck'), true);
  assert.equal(await page.inputValue('#perfSelect'), 'eco');
});

test('the view switch, the swap button and the font size change which line is large', async () => {
  await suite.corvana.postRow(h.makeRow(1, { raw: 'nguồn', translated: 'dịch' }));
  const page = await h.openMain(suite.context);
  await page.waitForSelector('#row-1');
  const look = () => page.evaluate(() => {
    const style = sel => {
      const el = document.querySelector(sel);
      const cs = getComputedStyle(el);
      return cs.display === 'none' ? 'none' : cs.fontSize;
    };
    return [style('#row-1 .line-source'), style('#row-1 .line-translated')];
  });
  assert.deepEqual(await look(), ['19.24px', '26px']);
  await page.click('#swapPrimaryBtn');
  assert.deepEqual(await look(), ['26px', '19.24px']);
  await page.click('#swapPrimaryBtn');
  await page.click('.view-segment button[data-view="source"]');
  assert.deepEqual(await look(), ['26px', 'none']);
  assert.equal(await page.isHidden('#swapPrimaryBtn'), true);
  assert.deepEqual(await page.$$eval('.view-segment button', b => b.map(x => x.getAttribute('aria-pressed'))),
    ['true', 'false', 'false']);
  await page.click('.view-segment button[data-view="translated"]');
  assert.deepEqual(await look(), ['none', '26px']);
  await page.click('.view-segment button[data-view="both"]');
  await page.locator('#fontSlider').fill('40');
  assert.deepEqual(await look(), ['29.6px', '40px']);
});

test('mini mode keeps only the stage and the start button; Escape leaves it', async () => {
  const page = await h.openMain(suite.context, { });
  await page.click('#miniBarBtn');
  assert.equal(await page.getAttribute('#miniBarBtn', 'aria-expanded'), 'true');
  const visible = async sel => page.isVisible(sel);
  assert.deepEqual(await Promise.all(['.topbar', '#setupBar', '.dock-left', '.dock-right', '#searchInput',
    '#fullscreenBtn', '#audioCheckBtn'].map(visible)), [false, false, false, false, false, false, false]);
  assert.deepEqual(await Promise.all(['#stage', '#startBtn', '#exitMiniBtn', '.view-segment', '#fontSlider'].map(visible)),
    [true, true, true, true, true]);
  await page.keyboard.press('Escape');
  assert.equal(await page.getAttribute('#miniBarBtn', 'aria-expanded'), 'false');
  assert.equal(await visible('#exitMiniBtn'), false);
  assert.equal(await visible('.topbar'), true);
});

test('the privacy badge follows the mode and the engines', async () => {
  const page = await h.openMain(suite.context);
  const badge = async () => [await page.textContent('#privacyBadge'), await page.getAttribute('#privacyBadge', 'class')];
  // No offline translation engine and no browser translator.
  assert.deepEqual(await badge(), ['Chế độ ghi nhận lời gốc (bộ dịch offline chưa nạp)', 'trust-badge warn']);
  await page.click('.tick-pill[data-val="transcript"]');
  assert.deepEqual(await badge(), ['Chỉ chép lời · Nhẹ máy tối đa (tắt bộ dịch)', 'trust-badge good']);
  await page.click('.tick-pill[data-val="smart"]');
  assert.deepEqual(await badge(), ['Chưa kết nối API key — vẫn chạy Dịch offline trên máy', 'trust-badge warn']);
  await page.click('#settingsBtn');
  await page.fill('#apiKeyInput', 'k');
  await page.check('#cloudConsentCheck');
  await page.click('#closeSettingsBtn');
  assert.deepEqual(await badge(), ['Dịch offline trước + AI hiệu chỉnh thuật ngữ (chỉ gửi text)', 'trust-badge good']);
});

test('the quick language selects post the language without a preferences save', async () => {
  const page = await h.openMain(suite.context);
  const langs = recordPosts(page, '/api/language');
  const saves = recordPosts(page, '/api/preferences');
  // The live strip shows only during a run; its selects are driven directly here.
  await page.evaluate(() => {
    const s = document.getElementById('liveLangSelect');
    s.value = 'en';
    s.dispatchEvent(new Event('change'));
    const t = document.getElementById('liveTargetLangSelect');
    t.value = 'vi';
    t.dispatchEvent(new Event('change'));
  });
  await h.waitFor(() => langs.finished === 2, 'the language posts');
  assert.deepEqual(langs, [{ language: 'en', target_lang: 'auto' }, { language: 'en', target_lang: 'vi' }]);
  assert.equal(await page.inputValue('#langSelect'), 'en');
  assert.equal(await page.inputValue('#targetLangSelect'), 'vi');
  await h.sleep(400);
  assert.equal(saves.length, 0);
  const stored = await storedPreferences();
  assert.equal(stored.language, 'en');
  assert.equal(stored.target_lang, 'vi');
});

test('a settings post waits for the reply to the one before, so the last choice is what the server keeps', async () => {
  const setSelect = (page, id, value) => page.evaluate(([id, value]) => {
    const s = document.getElementById(id);
    s.value = value;
    s.dispatchEvent(new Event('change'));
  }, [id, value]);
  const cases = [
    {
      name: 'two quick language changes',
      route: '/api/language',
      first: page => setSelect(page, 'liveLangSelect', 'en'),
      then: page => setSelect(page, 'liveTargetLangSelect', 'vi'),
      sent: [{ language: 'en', target_lang: 'auto' }, { language: 'en', target_lang: 'vi' }],
      stored: { language: 'en', target_lang: 'vi' },
    },
    {
      name: 'a debounced save, then "Lưu & Đóng"',
      route: '/api/preferences',
      first: page => page.click('#themeBtn'),
      then: async page => {
        await page.click('#settingsBtn');
        await page.selectOption('#perfSelect', 'eco');
        await page.click('#closeSettingsBtn');
      },
      stored: { theme: 'light', perf_profile: 'eco' },
    },
    {
      name: 'two debounced saves',
      route: '/api/preferences',
      first: page => page.locator('#fontSlider').fill('30'),
      then: page => page.locator('#fontSlider').fill('44'),
      stored: { font_size: 44 },
    },
  ];
  for (const c of cases) {
    await suite.corvana.api('POST', '/api/preferences', {});
    const page = await h.openMain(suite.context);
    const posts = recordPosts(page, c.route);
    await delayFirstPost(page, c.route);
    await c.first(page);
    await h.waitFor(() => posts.length === 1, c.name + ': the first post');
    await c.then(page);
    const last = Object.entries(c.stored);
    await h.waitFor(() => posts.length >= 2 && posts.finished === posts.length
      && last.every(([k, v]) => posts[posts.length - 1][k] === v), c.name + ': the last post and its reply');
    await h.sleep(400); // nothing more is sent
    assert.equal(posts.out, 0, c.name);
    assert.equal(posts.mostAtOnce, 1, c.name);
    if (c.sent) assert.deepEqual(posts.slice(), c.sent, c.name);
    const stored = await storedPreferences();
    assert.deepEqual(Object.fromEntries(last.map(([k]) => [k, stored[k]])), c.stored, c.name);
    await page.close();
  }
});

test('a quick language change made while a preferences save is out is stored after that save', async () => {
  // Both routes store the languages: a language post that overtook a slower preferences save would
  // have its choice undone by the older save.
  await suite.corvana.api('POST', '/api/preferences', {});
  const page = await h.openMain(suite.context);
  const saves = recordPosts(page, '/api/preferences');
  const langs = recordPosts(page, '/api/language');
  await delayFirstPost(page, '/api/preferences');
  await page.selectOption('#langSelect', 'ja');
  await h.waitFor(() => saves.length === 1, 'the debounced save');
  await page.evaluate(() => {
    const s = document.getElementById('liveLangSelect');
    s.value = 'en';
    s.dispatchEvent(new Event('change'));
  });
  await h.waitFor(() => saves.finished === 1 && langs.finished === 1, 'both replies');
  assert.equal(saves[0].language, 'ja');
  assert.deepEqual(langs.slice(), [{ language: 'en', target_lang: 'auto' }]);
  const stored = await storedPreferences();
  assert.equal(stored.language, 'en');
  await page.close();
});

test('a dialog closes on the backdrop only when the pointer went down and came up outside it', async () => {
  const page = await h.openMain(suite.context);
  const saves = recordPosts(page, '/api/preferences');
  const center = async sel => {
    const el = page.locator(sel);
    await el.scrollIntoViewIfNeeded();
    const b = await el.boundingBox();
    return [b.x + b.width / 2, b.y + b.height / 2];
  };
  // A point of the dialog's own padding, beside its content.
  const padding = async sel => {
    const b = await page.locator(sel).boundingBox();
    return [b.x + 6, b.y + b.height / 2];
  };
  const outside = async () => [5, 5];
  const dialogs = [
    { dialog: '#settingsModal', open: '#settingsBtn', field: '#glossaryInput' },
    { dialog: '#qrModal', open: '#qrShareBtn', field: '#qrModal .modal-body > .help-text' },
  ];
  const cases = [
    { name: 'a click on the backdrop', down: outside, up: outside, closes: true },
    { name: 'a click in the dialog padding', down: d => padding(d.dialog), up: d => padding(d.dialog), closes: false },
    { name: 'a selection dragged out of a field', down: d => center(d.field), up: outside, closes: false },
    { name: 'pressed on the backdrop, released inside', down: outside, up: d => center(d.field), closes: false },
  ];
  for (const d of dialogs) {
    for (const c of cases) {
      await page.click(d.open);
      await page.waitForFunction(sel => document.querySelector(sel).open, d.dialog);
      const [x0, y0] = await c.down(d);
      const [x1, y1] = await c.up(d);
      await page.mouse.move(x0, y0);
      await page.mouse.down();
      await page.mouse.move((x0 + x1) / 2, (y0 + y1) / 2);
      await page.mouse.move(x1, y1);
      await page.mouse.up();
      await h.sleep(50);
      const open = await page.evaluate(sel => document.querySelector(sel).open, d.dialog);
      assert.equal(open, !c.closes, d.dialog + ': ' + c.name);
      if (open) await page.keyboard.press('Escape');
      await page.waitForFunction(sel => !document.querySelector(sel).open, d.dialog);
    }
  }
  await h.sleep(400);
  assert.equal(saves.length, 0);
});
