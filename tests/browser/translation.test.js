// Translation without the offline engine: the browser translator fallback and the cloud refinement.
// The binary runs with --no-nmt, so the ready reply says nmt_ready false. The browser's Translator API is
// a stand-in installed by the test; the cloud service is answered by a route of the test.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const suite = h.usePageSuite({ contextOptions: null });

function sourceRow(seq, fields = {}) {
  return h.makeRow(seq, Object.assign({
    raw: 'Tổng diện tích sàn là 1200 mét vuông', vi: 'Tổng diện tích sàn là 1200 mét vuông', en: '', translated: '',
    target_lang: '', status: 'source', provider: 'Zipformer-VI', model: '',
  }, fields));
}

async function storedRow(seq) {
  return (await suite.corvana.rows()).find(r => r.seq === seq);
}

// Answers every cloud call with `reply(request)` ({status, headers, body}) and records the calls.
async function routeCloud(page, reply) {
  const calls = [];
  await page.route(h.CLOUD_ORIGIN + '/**', async route => {
    const req = route.request();
    if (req.method() === 'OPTIONS') {
      await route.fulfill({ status: 204, headers: corsHeaders() });
      return;
    }
    calls.push({ url: req.url(), headers: req.headers(), body: JSON.parse(req.postData()) });
    const r = await reply(req, calls.length);
    if (r === null) return; // never answered
    await route.fulfill({
      status: r.status || 200,
      headers: Object.assign({ 'content-type': 'application/json' }, corsHeaders(), r.headers || {}),
      body: r.body === undefined ? '' : (typeof r.body === 'string' ? r.body : JSON.stringify(r.body)),
    });
  });
  return calls;
}

function corsHeaders() {
  return {
    'access-control-allow-origin': '*',
    'access-control-allow-headers': '*',
    'access-control-allow-methods': 'POST',
    'access-control-expose-headers': 'Retry-After',
  };
}

function cloudAnswer(text) {
  return { body: { candidates: [{ content: { parts: [{ text: '  ' + text.slice(0, 3) }, { text: text.slice(3) + ' ' }] } }] } };
}

async function enableCloud(page, { rpm } = {}) {
  await page.click('.tick-pill[data-val="smart"]');
  await page.click('#settingsBtn');
  await page.fill('#apiKeyInput', ' test-key ');
  await page.check('#cloudConsentCheck');
  if (rpm !== undefined) await page.fill('#rpmInput', String(rpm));
  await page.click('#closeSettingsBtn');
}

test('with no offline engine a Vietnamese row is translated in the browser, checked and posted back', async () => {
  suite.context = await h.newContext(suite.browser, { translator: 'stub' });
  const page = await h.openMain(suite.context);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('privacyBadge').textContent]),
    ['Xử lý 100% trên máy · 0 phí API · Không cần Internet']);
  await page.evaluate(() => { window.__translatorOutput = t => 'Total floor area is ' + (t.includes('1200') ? '1,200' : '') + ' square metres for BIM'; });
  await suite.corvana.postRow(sourceRow(1));
  await h.waitFor(async () => (await storedRow(1)).status === 'done', 'the stored translation');
  const row = await storedRow(1);
  assert.equal(row.en, 'Total floor area is 1,200 square metres for BIM');
  assert.equal(row.provider, 'Dịch trình duyệt');
  assert.equal(row.translated, '');
  assert.equal(row.review, false);
  assert.equal(row.error, '');
  await page.waitForFunction(() => document.querySelector('#row-1 .line-translated').textContent.startsWith('Total'));

  // Output that drops the number is flagged by the server's check.
  await page.evaluate(() => { window.__translatorOutput = () => 'Total floor area'; });
  await suite.corvana.postRow(sourceRow(2));
  await h.waitFor(async () => (await storedRow(2)).status === 'done', 'the stored translation');
  const flagged = await storedRow(2);
  assert.equal(flagged.review, true);
  assert.equal(flagged.error, 'Cần đối chiếu số/thuật ngữ: 1200');
  await page.waitForFunction(() => document.querySelector('#row-2 .row-warn').textContent === 'Cần đối chiếu số/thuật ngữ: 1200');

  // English goes the other way.
  await page.evaluate(() => { window.__translatorOutput = undefined; });
  await suite.corvana.postRow(sourceRow(3, { lang: 'en', raw: 'Send it today', vi: '', en: 'Send it today' }));
  await h.waitFor(async () => (await storedRow(3)).status === 'done', 'the stored translation');
  assert.equal((await storedRow(3)).vi, 'VI: Send it today');
  assert.deepEqual(await page.evaluate(() => window.__translatorCalls.map(c => [c.from, c.to])),
    [['vi', 'en'], ['vi', 'en'], ['en', 'vi']]);
  assert.deepEqual(page.problems, []);
});

test('the fallback leaves other languages, gap rows and transcript mode alone', async () => {
  suite.context = await h.newContext(suite.browser, { translator: 'stub' });
  const page = await h.openMain(suite.context);
  await suite.corvana.postRow(sourceRow(1, { lang: 'ja', raw: '会議は十時です', vi: '' }));
  await suite.corvana.postRow(sourceRow(2, { gap: true, raw: 'x' }));
  await page.click('.tick-pill[data-val="transcript"]');
  await suite.corvana.postRow(sourceRow(3));
  await page.waitForSelector('#row-3');
  await h.sleep(300);
  assert.deepEqual(await page.evaluate(() => window.__translatorCalls.length), 0);
  for (const seq of [1, 2, 3]) assert.equal((await storedRow(seq)).status, 'source');
});

test('a failed fact check leaves the row flagged', async () => {
  suite.context = await h.newContext(suite.browser, { translator: 'stub' });
  const page = await h.openMain(suite.context);
  await page.route('**/api/validate-facts', route => route.fulfill({ status: 500, body: 'down' }));
  await suite.corvana.postRow(sourceRow(1));
  await h.waitFor(async () => (await storedRow(1)).status === 'done', 'the stored translation');
  const row = await storedRow(1);
  assert.equal(row.review, true);
  assert.equal(row.error, 'Cần đối chiếu số/thuật ngữ');
});

test('a slow browser translation is not written over an edit or into a cleared session', async () => {
  suite.context = await h.newContext(suite.browser, { translator: 'stub' });
  const page = await h.openMain(suite.context);
  await page.evaluate(() => { window.__translatorHold = true; });
  const rowPosts = [];
  page.on('request', r => { if (new URL(r.url()).pathname === '/api/session/row') rowPosts.push(r.postData()); });

  await suite.corvana.postRow(sourceRow(1));
  await page.waitForFunction(() => window.__translatorCalls.length === 1);
  const edit = await suite.corvana.api('POST', '/api/session/edit', { seq: 1, translated: 'bản của người dùng' });
  assert.equal(edit.status, 200);
  await page.waitForFunction(() => document.querySelector('#row-1 .line-translated').textContent === 'bản của người dùng');
  await page.evaluate(() => window.__releaseTranslations());
  await h.sleep(400);
  assert.deepEqual(rowPosts, []);
  assert.equal((await storedRow(1)).translated, 'bản của người dùng');
  assert.equal(await page.textContent('#row-1 .line-translated'), 'bản của người dùng');

  await suite.corvana.postRow(sourceRow(2));
  await page.waitForFunction(() => window.__translatorCalls.length === 2);
  await suite.corvana.clear();
  await page.waitForFunction(() => document.querySelectorAll('#transcriptList article').length === 0);
  await page.evaluate(() => window.__releaseTranslations());
  await h.sleep(400);
  assert.deepEqual(rowPosts, []);
  assert.deepEqual(await suite.corvana.rows(), []);
  assert.equal(await page.$$eval('#transcriptList article', e => e.length), 0);
});

test('a browser translator that never finishes loading does not hold up the page', async () => {
  suite.context = await h.newContext(suite.browser, { translator: 'stub-never' });
  await suite.corvana.postRow(h.makeRow(1));
  const page = await h.openMain(suite.context);
  await page.waitForSelector('#row-1', { timeout: 5000 });
  assert.equal(await page.textContent('#statusText'), 'Sẵn sàng');
});

test('in smart mode a flagged row is refined by the cloud with the user key, and the result is shown and stored', async () => {
  suite.context = await h.newContext(suite.browser);
  const page = await h.openMain(suite.context);
  const calls = await routeCloud(page, () => cloudAnswer('The gross floor area (GFA) is 1200 m2'));
  await enableCloud(page);
  await suite.corvana.postRow(h.makeRow(1, {
    raw: 'Tổng diện tích sàn GFA là 1200 m2', translated: 'Total floor 12 m2', en: 'Total floor 12 m2',
    target_lang: 'en', review: true, error: 'Cần đối chiếu số/thuật ngữ: 1200',
  }));
  await h.waitFor(async () => (await storedRow(1)).provider === 'AI chuyên ngành', 'the refined row');
  assert.equal(calls.length, 1);
  const call = calls[0];
  assert.equal(call.url, h.CLOUD_ORIGIN + '/v1beta/models/gemini-2.5-flash-lite:generateContent');
  assert.equal(call.headers['x-goog-api-key'], 'test-key');
  assert.equal(call.headers['x-corvana-token'], undefined);
  assert.deepEqual(Object.keys(call.body), ['systemInstruction', 'contents', 'generationConfig']);
  assert.deepEqual(call.body.contents, [{ role: 'user', parts: [{ text: 'Tổng diện tích sàn GFA là 1200 m2' }] }]);
  assert.deepEqual(call.body.generationConfig, { temperature: 0.1, maxOutputTokens: 512 });
  const prompt = call.body.systemInstruction.parts[0].text;
  assert.ok(prompt.startsWith('Professional simultaneous interpreter (design). Render concisely into English. '
    + 'Preserve 100% of numbers, units, and acronyms (FFL, SSL, GFA, BIM, MEP, HVAC, IRR, NPV, CAPEX, OPEX). '
    + 'Output ONLY the translation.\nGlossary:\nchủ đầu tư = Client\n'), prompt);
  const row = await storedRow(1);
  assert.equal(row.en, 'The gross floor area (GFA) is 1200 m2');
  assert.equal(row.translated, 'The gross floor area (GFA) is 1200 m2');
  assert.equal(row.error, '');
  assert.equal(row.review, false);
  await page.waitForFunction(() => document.querySelector('#row-1 .line-translated').textContent === 'The gross floor area (GFA) is 1200 m2');
  assert.equal(await page.isHidden('#row-1 .row-warn'), true);

  // Rows the user edited or the cloud already refined are never sent.
  await suite.corvana.postRow(h.makeRow(2, { error: 'x', provider: 'Đã chỉnh sửa' }));
  await suite.corvana.postRow(h.makeRow(3, { error: 'x', provider: 'AI chuyên ngành' }));
  await suite.corvana.postRow(h.makeRow(4, { error: '', review: false }));
  await page.waitForSelector('#row-4');
  await h.sleep(300);
  assert.equal(calls.length, 1);
});

test('the cloud result follows the row target language', async () => {
  suite.context = await h.newContext(suite.browser);
  const page = await h.openMain(suite.context);
  const calls = await routeCloud(page, () => cloudAnswer('会議は十時です'));
  await enableCloud(page);
  await suite.corvana.postRow(h.makeRow(1, { raw: 'Cuộc họp lúc 10 giờ', target_lang: 'ja', translated: '会議', en: 'old english', review: true }));
  await h.waitFor(async () => (await storedRow(1)).provider === 'AI chuyên ngành', 'the refined row');
  assert.ok(calls[0].body.systemInstruction.parts[0].text.includes('Render concisely into Japanese.'));
  const row = await storedRow(1);
  assert.equal(row.translated, '会議は十時です');
  assert.equal(row.en, 'old english');
  assert.equal(row.target_lang, 'ja');
});

test('the cloud pauses for Retry-After seconds on a 429 and keeps to the per-minute limit', async () => {
  suite.context = await h.newContext(suite.browser);
  const page = await h.openMain(suite.context);
  let status = 429;
  const calls = await routeCloud(page, () => (status === 429 ? { status: 429, headers: { 'retry-after': '30' }, body: '{}' }
    : cloudAnswer('refined')));
  await enableCloud(page, { rpm: 2 });
  await suite.corvana.postRow(h.makeRow(1, { review: true }));
  await page.waitForFunction(() => document.getElementById('privacyBadge').textContent
    === 'AI nâng cao tạm dừng (30s) · Dịch offline trên máy tiếp tục');
  assert.equal(await page.getAttribute('#privacyBadge', 'class'), 'trust-badge warn');
  await suite.corvana.postRow(h.makeRow(2, { review: true }));
  await page.waitForSelector('#row-2');
  await h.sleep(300);
  assert.equal(calls.length, 1);

  // After the pause, at most two calls a minute: the second one already happened above.
  await page.evaluate(() => { const real = Date.now; Date.now = () => real() + 31000; });
  status = 200;
  for (const seq of [3, 4, 5]) await suite.corvana.postRow(h.makeRow(seq, { review: true }));
  await h.waitFor(async () => (await storedRow(3)).provider === 'AI chuyên ngành', 'the refined row');
  await h.sleep(400);
  assert.equal(calls.length, 2);
  assert.equal((await storedRow(4)).provider, 'Offline NMT');
  assert.equal((await storedRow(5)).provider, 'Offline NMT');
});

test('a cloud call that never answers is abandoned after its time limit', async () => {
  suite.context = await h.newContext(suite.browser);
  const page = await h.openMain(suite.context, { setup: p => p.clock.install() });
  const calls = await routeCloud(page, (req, n) => (n === 1 ? null : cloudAnswer('late but fine')));
  await enableCloud(page);
  await suite.corvana.postRow(h.makeRow(1, { review: true }));
  await h.waitFor(() => calls.length === 1, 'the first call');
  // The same row again while the call hangs: still one call in flight for it.
  await suite.corvana.postRow(h.makeRow(1, { review: true, raw: 'lần hai' }));
  await h.sleep(200);
  assert.equal(calls.length, 1);
  await page.clock.runFor(21000);
  await suite.corvana.postRow(h.makeRow(1, { review: true, raw: 'lần ba' }));
  await h.waitFor(() => calls.length === 2, 'a new call once the first was abandoned');
  await h.waitFor(async () => (await storedRow(1)).provider === 'AI chuyên ngành', 'the refined row');
});

test('a slow cloud answer is not written over a newer version of the row', async () => {
  suite.context = await h.newContext(suite.browser);
  const page = await h.openMain(suite.context);
  let release;
  const gate = new Promise(r => { release = r; });
  const calls = await routeCloud(page, async () => { await gate; return cloudAnswer('stale refinement'); });
  await enableCloud(page);
  await suite.corvana.postRow(h.makeRow(1, { review: true }));
  await h.waitFor(() => calls.length === 1, 'the call');
  await suite.corvana.api('POST', '/api/session/edit', { seq: 1, translated: 'sửa tay' });
  await page.waitForFunction(() => document.querySelector('#row-1 .line-translated').textContent === 'sửa tay');
  release();
  await h.sleep(500);
  assert.equal((await storedRow(1)).translated, 'sửa tay');
  assert.equal(await page.textContent('#row-1 .line-translated'), 'sửa tay');
});
