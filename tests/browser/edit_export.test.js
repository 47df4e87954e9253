// Inline editing, clearing the session, exports with speaker names.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

const suite = h.usePageSuite({ contextOptions: { acceptDownloads: true } });

async function waitRowCount(page, n) {
  await page.waitForFunction(k => document.querySelectorAll('#transcriptList article').length === k, n);
}

// The JSON bodies the page posts to `route`, in order.
function recordPosts(page, route) {
  const bodies = [];
  page.on('request', req => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === route) bodies.push(req.postData());
  });
  return bodies;
}

test('a double click opens the editor; saving sends the texts by the row languages and shows the stored row', async () => {
  await suite.corvana.postRow(h.makeRow(1, { lang: 'vi', target_lang: 'en', raw: 'số 12', translated: 'number 12' }));
  await suite.corvana.postRow(h.makeRow(2, { lang: 'en', target_lang: '', raw: 'hello', translated: '' , vi: 'xin chào' }));
  const page = await h.openMain(suite.context);
  await waitRowCount(page, 2);
  const edits = recordPosts(page, '/api/session/edit');

  await page.dblclick('#row-1 .line-translated');
  const inputs = page.locator('#row-1 .inline-editor input');
  assert.equal(await inputs.count(), 2);
  assert.equal(await inputs.nth(0).inputValue(), 'số 12');
  assert.equal(await inputs.nth(1).inputValue(), 'number 12');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Bản dịch');
  await page.dblclick('#row-1 .line-source');
  assert.equal(await page.locator('#row-1 .inline-editor').count(), 1);
  await inputs.nth(1).fill('  number twelve ');
  await inputs.nth(1).press('Enter');
  await page.waitForSelector('#row-1 .inline-editor', { state: 'detached' });
  await page.waitForFunction(() => document.querySelector('#row-1 .meta-txt').textContent.includes('Đã chỉnh sửa'));
  assert.equal(await page.textContent('#row-1 .line-translated'), 'number twelve');
  assert.deepEqual(JSON.parse(edits[0]), { seq: 1, raw: 'số 12', translated: '  number twelve ', vi: 'số 12', en: '  number twelve ' });
  const stored = (await suite.corvana.rows()).find(r => r.seq === 1);
  assert.equal(stored.translated, 'number twelve');
  assert.equal(stored.provider, 'Đã chỉnh sửa');

  // English speech without a target: the translation goes to `vi`.
  await page.click('#row-2 .edit-row-btn');
  await page.locator('#row-2 .inline-editor input').nth(0).fill('hello there');
  await page.click('#row-2 .inline-editor .btn-primary');
  await page.waitForSelector('#row-2 .inline-editor', { state: 'detached' });
  assert.deepEqual(JSON.parse(edits[1]), { seq: 2, raw: 'hello there', translated: 'xin chào', en: 'hello there', vi: 'xin chào' });
});

test('Escape and the cancel button close the editor without a call; a gap row cannot be edited', async () => {
  await suite.corvana.postRow(h.makeRow(1));
  await suite.corvana.postRow(h.makeRow(2, { gap: true, status: 'gap', raw: '', vi: '', translated: '' }));
  const page = await h.openMain(suite.context);
  await waitRowCount(page, 2);
  const edits = recordPosts(page, '/api/session/edit');
  await page.click('#miniBarBtn');
  await page.dblclick('#row-1');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#row-1 .inline-editor').count(), 0);
  // The Escape stayed inside the editor: mini mode is still on.
  assert.equal(await page.evaluate(() => document.getElementById('appShell').classList.contains('mini-mode')), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('appShell').classList.contains('mini-mode')), false);
  await page.dblclick('#row-1');
  await page.click('#row-1 .inline-editor .btn-ghost');
  assert.equal(await page.locator('#row-1 .inline-editor').count(), 0);
  await page.dblclick('#row-2');
  assert.equal(await page.locator('#row-2 .inline-editor').count(), 0);
  assert.deepEqual(edits, []);
});

test('a failed save keeps the editor and says why', async () => {
  await suite.corvana.postRow(h.makeRow(1));
  const page = await h.openMain(suite.context);
  await waitRowCount(page, 1);
  await page.route('**/api/session/edit', route => route.fulfill({
    status: 404, contentType: 'application/json', body: '{"error":"Row not found"}',
  }));
  await page.dblclick('#row-1');
  await page.click('#row-1 .inline-editor .btn-primary');
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Lỗi lưu chỉnh sửa: Row not found');
  assert.equal(await page.textContent('#row-1 .inline-editor .btn-primary'), 'Lưu');
  assert.equal(await page.isEnabled('#row-1 .inline-editor .btn-primary'), true);
});

test('clear asks first, then empties the page and the server', async () => {
  const page = await h.openMain(suite.context);
  const clears = recordPosts(page, '/api/session/clear');
  await page.click('#clearBtn'); // no rows: nothing asked, nothing sent
  for (let i = 1; i <= 3; i++) await suite.corvana.postRow(h.makeRow(i, { gap: i === 3 }));
  await waitRowCount(page, 3);

  page.once('dialog', d => { assert.equal(d.message(), 'Xóa toàn bộ transcript phiên này?'); d.dismiss(); });
  await page.click('#clearBtn');
  await h.sleep(200);
  await waitRowCount(page, 3);
  assert.equal(clears.length, 0);

  page.once('dialog', d => d.accept());
  await page.click('#clearBtn');
  await waitRowCount(page, 0);
  assert.equal(clears.length, 1);
  assert.equal(await page.textContent('#rowCount'), '0');
  assert.equal(await page.textContent('#elapsedTimer'), '00:00:00');
  assert.equal(await page.isHidden('#lagWarn'), true);
  assert.equal(await page.isVisible('#emptyState'), true);
  assert.deepEqual(await suite.corvana.rows(), []);
});

test('exports download under dated names with the speaker names put in', async () => {
  await suite.corvana.postRow(h.makeRow(1, { source: 'Mic', raw: 'một' }));
  await suite.corvana.postRow(h.makeRow(2, { source: 'Đối tác', raw: 'hai' }));
  await suite.corvana.postRow(h.makeRow(3, { source: 'Mic · 2', raw: 'ba' }));
  const page = await h.openMain(suite.context);
  await waitRowCount(page, 3);

  await page.click('#mapSpeakersBtn');
  const labels = await page.$$eval('#speakerRows .speaker-row', rows => rows.map(r => [
    r.querySelector('.speaker-chip').textContent,
    Array.from(r.querySelectorAll('input')).map(i => i.getAttribute('aria-label')),
  ]));
  assert.deepEqual(labels, [
    ['1', ['Tên · Mic', 'Công ty · Mic', 'Chủ đề · Mic']],
    ['2', ['Tên · Đối tác', 'Công ty · Đối tác', 'Chủ đề · Đối tác']],
    ['3', ['Tên · Mic · 2', 'Công ty · Mic · 2', 'Chủ đề · Mic · 2']],
  ]);
  await page.fill('[aria-label="Tên · Mic"]', ' Host ');
  await page.fill('[aria-label="Công ty · Mic"]', 'ABC');
  // A name that is itself a bracketed label is put in once, not replaced again.
  await page.fill('[aria-label="Tên · Đối tác"]', 'Mic');
  await page.click('#saveSpeakersBtn');
  assert.equal(await page.textContent('#statusText'), 'Đã lưu người nói');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('ql_corvana_speakers_v1'))), {
    Mic: { name: 'Host', company: 'ABC', topic: '' },
    'Đối tác': { name: 'Mic', company: '', topic: '' },
  });

  const today = new Date().toISOString().slice(0, 10);
  const cases = [
    ['#createTranscriptBtn', 'txt', `transcript-${today}.txt`, 'Đã tạo file chép lời .txt'],
    ['#exportMomBtn', 'mom', `MOM-bien-ban-${today}.md`, 'Đã xuất biên bản họp MOM (.md)'],
    ['#exportTxtBtn', 'txt', `corvana-${today}.txt`, null],
    ['#exportSrtBtn', 'srt', `corvana-${today}.srt`, null],
    ['#exportVttBtn', 'vtt', `corvana-${today}.vtt`, null],
  ];
  for (const [button, fmt, name, status] of cases) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
    assert.equal(download.suggestedFilename(), name);
    const text = fs.readFileSync(await download.path(), 'utf8');
    const server = (await suite.corvana.api('GET', '/api/export?format=' + fmt)).text;
    const want = server.split('[Mic]').join('[Host · ABC]').split('[Đối tác]').join('[Mic]');
    assert.equal(text, want, fmt);
    assert.ok(text.includes('[Host · ABC]'), fmt);
    assert.ok(text.includes('[Mic · 2]'), fmt);
    if (status) assert.equal(await page.textContent('#statusText'), status);
  }

  // Saving with every field empty forgets every name, also those of labels not shown.
  await page.evaluate(() => localStorage.setItem('ql_corvana_speakers_v1',
    JSON.stringify({ Mic: { name: 'Host', company: '', topic: '' }, Other: { name: 'X', company: '', topic: '' } })));
  await h.reloadMain(page);
  await page.click('#mapSpeakersBtn');
  assert.equal(await page.inputValue('[aria-label="Tên · Mic"]'), 'Host');
  await page.fill('[aria-label="Tên · Mic"]', '');
  await page.click('#saveSpeakersBtn');
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_corvana_speakers_v1')), '{}');
});

test('the speaker dialog offers the first labels before any row exists and closes without saving', async () => {
  const page = await h.openMain(suite.context);
  await page.click('#mapSpeakersBtn');
  assert.deepEqual(await page.$$eval('#speakerRows .speaker-row input[data-key="name"]', els => els.map(e => e.getAttribute('aria-label'))),
    ['Tên · Mic', 'Tên · Đối tác']);
  await page.fill('[aria-label="Tên · Mic"]', 'Ai đó');
  await page.click('#closeSpeakerBtn');
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_corvana_speakers_v1')), null);
  assert.equal(await page.evaluate(() => document.getElementById('speakerModal').open), false);
});

test('a failed export says which format failed', async () => {
  const page = await h.openMain(suite.context);
  await page.route('**/api/export?format=srt', route => route.fulfill({ status: 500, contentType: 'text/plain', body: 'boom' }));
  await page.click('#exportSrtBtn');
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Lỗi xuất file SRT: HTTP 500');
});
