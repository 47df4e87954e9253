// The main page as served: token and nonce, the markup before the script runs, boot, screenshots.
'use strict';

const { test, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const suite = h.useCorvanaAndBrowser();
beforeEach(async () => suite.corvana.clear());

const SCRIPT_IDS = [
  'appShell', 'statusLed', 'statusText', 'elapsedTimer', 'miniBarBtn', 'qrShareBtn', 'themeBtn', 'settingsBtn',
  'quitBtn', 'setupControls', 'sourceSelect', 'langSelect', 'targetLangSelect', 'modeSelect', 'domainSelect',
  'liveStrip', 'liveSummary', 'liveLangSelect', 'liveTargetLangSelect', 'micMeterWrap', 'micMeterFill',
  'partnerMeterWrap', 'partnerMeterFill', 'privacyBadge', 'engineHint', 'stage', 'swapPrimaryBtn', 'searchInput',
  'fontSlider', 'fullscreenBtn', 'exitMiniBtn', 'fsStopBtn', 'fsExitBtn', 'feed', 'emptyState', 'noSearchResults',
  'transcriptList', 'partialRow', 'partialSource', 'partialText', 'jumpLiveBtn', 'rowCount', 'lagWarn',
  'audioCheckBtn', 'startBtn', 'stopBtn', 'mapSpeakersBtn', 'createTranscriptBtn', 'exportMomBtn', 'exportTxtBtn',
  'exportSrtBtn', 'exportVttBtn', 'clearBtn', 'qrModal', 'closeQrBtn', 'enableQrBtn', 'disableQrBtn', 'qrCard',
  'qrSvgBox', 'qrPinText', 'qrExpiryText', 'qrUrlText', 'copyQrUrlBtn', 'qrFirewallHint', 'settingsModal',
  'closeSettingsBtn', 'perfSelect', 'micDeviceSelect', 'saveRecoveryCheck', 'apiKeyInput', 'geminiModelInput',
  'rpmInput', 'cloudConsentCheck', 'glossaryInput', 'createShortcutBtn', 'shortcutStatus', 'diagBox',
  'copyDiagBtn', 'speakerModal', 'closeSpeakerBtn', 'speakerRows', 'saveSpeakersBtn',
];
const STRUCTURE_IDS = ['setupBar', 'domainGroup', 'trustLine', 'stageHeader', 'statusChip', 'qrModalTitle',
  'settingsModalTitle', 'speakerModalTitle'];

test('the served page holds the session token and a nonce that its policy admits', async () => {
  const a = await fetch(h.ORIGIN + '/');
  const b = await fetch(h.ORIGIN + '/');
  const pages = [];
  for (const res of [a, b]) {
    const html = await res.text();
    assert.ok(!html.includes('__CORVANA_TOKEN__'));
    assert.ok(!html.includes('__CSP_NONCE__'));
    assert.ok(html.includes('window.CORVANA_SESSION_TOKEN = "' + suite.corvana.token + '";'));
    const nonce = /<script nonce="([0-9a-f]{32})">/.exec(html)[1];
    assert.ok(res.headers.get('content-security-policy').includes("script-src 'self' 'nonce-" + nonce + "'"));
    pages.push(nonce);
  }
  assert.notEqual(pages[0], pages[1]);

  const context = await h.newContext(suite.browser);
  const page = await h.openMain(context);
  assert.equal(await page.evaluate(() => window.CORVANA_SESSION_TOKEN), suite.corvana.token);
  assert.equal(await page.textContent('#statusText'), 'Sẵn sàng');
  const ready = (await suite.corvana.api('GET', '/api/ready')).json;
  assert.equal(await page.textContent('#engineHint'), ready.engines.status_summary);
  const diag = JSON.parse(await page.textContent('#diagBox'));
  assert.deepEqual(Object.keys(diag), ['version', 'hardware', 'engines']);
  assert.equal(diag.version, '3.2.0');
  assert.deepEqual(page.problems, []);
  await context.close();
});

test('before the script runs the markup shows its starting state', async () => {
  const context = await h.newContext(suite.browser, { javaScriptEnabled: false });
  const page = await h.openMain(context, { waitBoot: false });
  const state = await page.evaluate(() => {
    const q = id => document.getElementById(id);
    return {
      theme: document.documentElement.dataset.theme,
      lang: document.documentElement.lang,
      title: document.title,
      status: q('statusText').textContent,
      hint: q('engineHint').textContent,
      count: q('rowCount').textContent,
      timer: q('elapsedTimer').textContent,
      emptyShown: !q('emptyState').hidden,
      hidden: ['liveStrip', 'stopBtn', 'fsStopBtn', 'partialRow', 'jumpLiveBtn', 'qrCard', 'fsExitBtn', 'exitMiniBtn']
        .filter(id => q(id).hidden),
      selects: ['sourceSelect', 'langSelect', 'targetLangSelect', 'modeSelect', 'domainSelect'].map(id => q(id).value),
      pressed: Array.from(document.querySelectorAll('.tick-pill[aria-pressed="true"]')).map(p => p.dataset.val),
      dualHidden: ['langSelect', 'liveLangSelect'].map(id =>
        Array.from(q(id).options).filter(o => o.value === 'vi-en' || o.value === 'en-vi').every(o => o.hidden)),
      stage: [q('stage').dataset.view, q('stage').dataset.primary],
    };
  });
  assert.deepEqual(state, {
    theme: 'dark',
    lang: 'vi',
    title: 'Corvana — Phiên dịch cuộc họp thời gian thực',
    status: 'Đang kết nối…',
    hint: 'Đang kiểm tra engine…',
    count: '0',
    timer: '00:00:00',
    emptyShown: true,
    hidden: ['liveStrip', 'stopBtn', 'fsStopBtn', 'partialRow', 'jumpLiveBtn', 'qrCard', 'fsExitBtn', 'exitMiniBtn'],
    selects: ['mic', 'vi', 'auto', 'local', 'design'],
    pressed: ['mic', 'local', 'design'],
    dualHidden: [true, true],
    stage: ['both', 'translated'],
  });
  const counts = await page.evaluate(ids => ids.map(id => document.querySelectorAll('#' + id).length),
    SCRIPT_IDS.concat(STRUCTURE_IDS));
  assert.deepEqual(counts, SCRIPT_IDS.concat(STRUCTURE_IDS).map(() => 1));
  await context.close();
});

test('the saved preferences fill the controls at boot', async () => {
  const res = await suite.corvana.api('POST', '/api/preferences', {
    perf_profile: 'eco', source: 'systemmix', language: 'vi-en', target_lang: 'ja', domain: 'finance',
    view: 'translated', primary_lang: 'source', theme: 'light', font_size: 40, save_audio_recovery: true,
    custom_glossary: '',
  });
  assert.equal(res.status, 200);
  const context = await h.newContext(suite.browser);
  const page = await h.openMain(context);
  const got = await page.evaluate(() => {
    const q = id => document.getElementById(id);
    return {
      selects: ['sourceSelect', 'langSelect', 'targetLangSelect', 'domainSelect', 'perfSelect', 'modeSelect']
        .map(id => q(id).value),
      theme: document.documentElement.dataset.theme,
      view: q('stage').dataset.view,
      primary: q('stage').dataset.primary,
      swapHidden: q('swapPrimaryBtn').hidden,
      size: q('stage').style.getPropertyValue('--subsize'),
      slider: q('fontSlider').value,
      recovery: q('saveRecoveryCheck').checked,
      glossary: q('glossaryInput').value,
      pills: Array.from(document.querySelectorAll('.tick-pill[aria-pressed="true"]')).map(p => p.dataset.val),
    };
  });
  assert.deepEqual(got, {
    selects: ['systemmix', 'vi-en', 'ja', 'finance', 'eco', 'local'],
    theme: 'light',
    view: 'translated',
    primary: 'source',
    swapHidden: true,
    size: '40px',
    slider: '40',
    recovery: true,
    glossary: 'dòng tiền thuần = net cash flow\ngiá trị hiện tại ròng = net present value (NPV)\n'
      + 'tỷ suất hoàn vốn nội bộ = internal rate of return (IRR)\nchi phí đầu tư = CAPEX\nchi phí vận hành = OPEX',
    pills: ['systemmix', 'local', 'finance'],
  });
  await suite.corvana.api('POST', '/api/preferences', {});
  await context.close();
});

test('screenshots of the main views at desktop and phone widths', async () => {
  const texts = [
    ['vi', 'Mic', 'Chào mọi người, hôm nay chúng ta rà soát mặt bằng tầng điển hình.', 'Hello everyone, today we review the typical floor plan.', ''],
    ['vi', 'Mic', 'Chiều cao thông thủy tầng hai là 3200 mm.', 'The clear height of the second floor is 3.2 m.', 'Cần đối chiếu số/thuật ngữ: 3200'],
    ['en', 'Đối tác', 'Please send the MEP coordination model by Friday.', 'Vui lòng gửi mô hình phối hợp MEP trước thứ Sáu.', ''],
  ];
  let seq = 1;
  for (const [lang, source, raw, translated, error] of texts) {
    await suite.corvana.postRow(h.makeRow(seq, { lang, source, raw, translated, error, review: !!error }));
    seq += 1;
  }
  await suite.corvana.postRow(h.makeRow(seq, { raw: '', vi: '', translated: '', gap: true, status: 'gap', provider: 'Mất âm thanh' }));
  for (const [width, height, tag] of [[1280, 800, 'desktop'], [390, 844, 'phone']]) {
    const context = await h.newContext(suite.browser, { viewport: { width, height } });
    const page = await h.openMain(context);
    await page.waitForFunction(() => document.querySelectorAll('#transcriptList article').length === 4);
    await h.screenshot(page, `main-${tag}-dark`);
    await page.click('#themeBtn');
    await h.screenshot(page, `main-${tag}-light`);
    await page.click('#themeBtn');
    await page.click('#settingsBtn');
    await h.screenshot(page, `settings-${tag}`);
    await page.keyboard.press('Escape');
    await page.click('#mapSpeakersBtn');
    await h.screenshot(page, `speakers-${tag}`);
    await page.click('#closeSpeakerBtn');
    if (tag === 'desktop') {
      await page.click('#miniBarBtn');
      await h.screenshot(page, `mini-${tag}`);
      await page.click('#exitMiniBtn');
    }
    assert.deepEqual(page.problems, []);
    await context.close();
  }
  // The theme clicks above saved the preferences: put them back for the other tests.
  await h.sleep(400);
  await suite.corvana.api('POST', '/api/preferences', {});
});
