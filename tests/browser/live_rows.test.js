// Rows and live events reaching an open page: order, in-place updates, search, follow, clear, levels.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const suite = h.usePageSuite();

async function waitRowCount(page, n) {
  await page.waitForFunction(k => document.querySelectorAll('#transcriptList article').length === k, n);
}

test('rows are shown in start time, then seq order, and a repeated seq updates its element in place', async () => {
  const page = await h.openMain(suite.context);
  await suite.corvana.postRow(h.makeRow(7, { start_ms: 5000, raw: 'bảy' }));
  await suite.corvana.postRow(h.makeRow(9, { start_ms: 3000, raw: 'chín' }));
  await suite.corvana.postRow(h.makeRow(6, { start_ms: 5000, raw: 'sáu' }));
  await waitRowCount(page, 3);
  assert.deepEqual((await h.feedRows(page)).map(r => r.id), ['row-9', 'row-6', 'row-7']);
  assert.equal(await page.textContent('#rowCount'), '3');
  assert.equal(await page.isHidden('#emptyState'), true);

  await page.evaluate(() => { document.getElementById('row-7').dataset.mark = 'same'; });
  await suite.corvana.postRow(h.makeRow(7, { start_ms: 5000, raw: 'bảy (sửa)', translated: 'seven' }));
  await page.waitForFunction(() => document.querySelector('#row-7 .line-source').textContent === 'bảy (sửa)');
  assert.equal(await page.getAttribute('#row-7', 'data-mark'), 'same');
  assert.deepEqual((await h.feedRows(page)).map(r => r.id), ['row-9', 'row-6', 'row-7']);
  assert.equal(await page.textContent('#rowCount'), '3');
  assert.deepEqual(page.problems, []);
});

test('rows stay in order across the blocks the list keeps them in, also when many land in the middle', async () => {
  const page = await h.openMain(suite.context);
  const batch = async seqs => {
    for (let i = 0; i < seqs.length; i += 25) await Promise.all(seqs.slice(i, i + 25).map(([seq, start]) =>
      suite.corvana.postRow(h.makeRow(seq, { start_ms: start }))));
  };
  const first = Array.from({ length: 150 }, (_, i) => [i + 1, (i + 1) * 1000]);
  await batch(first);
  await waitRowCount(page, 150);
  // 160 rows between the 10th and the 11th: they all land inside the first block.
  const middle = Array.from({ length: 160 }, (_, i) => [1000 + i, 10000 + i + 1]);
  await batch(middle);
  await waitRowCount(page, 310);
  const order = (await h.feedRows(page)).map(r => Number(r.id.slice(4)));
  const want = first.concat(middle).sort((a, b) => (a[1] - b[1]) || (a[0] - b[0])).map(([seq]) => seq);
  assert.deepEqual(order, want);
  assert.equal(await page.textContent('#rowCount'), '310');
  const blocks = await page.$$eval('#transcriptList > .row-chunk', cs => cs.map(c => c.children.length));
  assert.ok(blocks.every(n => n > 0 && n <= 200), String(blocks));
});

test('a row shows its meta line, its lines by the fallback rules and its warning', async () => {
  const page = await h.openMain(suite.context);
  await suite.corvana.postRow(h.makeRow(1, { start_ms: 3723000, source: 'Đối tác', provider: 'Offline NMT', model: 'm1', stt_ms: 340 }));
  await suite.corvana.postRow(h.makeRow(2, { raw: '', lang: 'en', en: 'english words', vi: 'lời việt', translated: '', model: '', stt_ms: 0, error: 'Cần đối chiếu số/thuật ngữ: 12' }));
  await suite.corvana.postRow(h.makeRow(3, { raw: '', lang: 'vi', vi: 'chỉ tiếng việt', en: 'only english', translated: '' }));
  await suite.corvana.postRow(h.makeRow(4, { raw: '', vi: '', en: '', translated: '', gap: true, status: 'gap', provider: 'Mất tín hiệu', model: '', stt_ms: 0 }));
  await waitRowCount(page, 4);
  const rows = await h.feedRows(page);
  assert.deepEqual(rows.map(r => [r.meta, r.source, r.translated, r.warn, r.warnHidden, r.gap]), [
    ['00:00:02 · Mic · Offline NMT', 'english words', 'lời việt', 'Cần đối chiếu số/thuật ngữ: 12', false, false],
    ['00:00:03 · Mic · Offline NMT · gemma-3-1b-it-Q4_K_M · 120ms', 'chỉ tiếng việt', 'only english', '', true, false],
    ['00:00:04 · Mic · Mất tín hiệu', '', '', '', true, true],
    ['01:02:03 · Đối tác · Offline NMT · m1 · 340ms', 'Câu số 1', 'Sentence 1', '', true, false],
  ]);
  assert.equal(await page.isHidden('#row-4 .edit-row-btn'), true);
  assert.equal(await page.isVisible('#lagWarn'), true);
  assert.equal(await page.textContent('#lagWarn'), '1 đoạn gián đoạn');
});

test('text from rows never becomes markup', async () => {
  const page = await h.openMain(suite.context);
  const evil = '<img src=x id=evil><b>đậm</b>';
  await suite.corvana.postRow(h.makeRow(1, { raw: evil, translated: evil, source: '<i>x</i>', error: '<script>1</script>' }));
  await waitRowCount(page, 1);
  const row = (await h.feedRows(page))[0];
  assert.equal(row.source, evil);
  assert.equal(row.translated, evil);
  assert.equal(row.warn, '<script>1</script>');
  assert.ok(row.meta.includes('<i>x</i>'));
  assert.equal(await page.$$eval('#transcriptList img, #transcriptList b, #transcriptList script', e => e.length), 0);
});

test('search hides rows that do not match and says when nothing matches', async () => {
  await suite.corvana.postRow(h.makeRow(1, { raw: 'Mặt bằng tầng', translated: 'Floor plan' }));
  await suite.corvana.postRow(h.makeRow(2, { raw: 'Dòng tiền', translated: 'Cash FLOW', source: 'Đối tác' }));
  const page = await h.openMain(suite.context);
  await waitRowCount(page, 2);
  await page.fill('#searchInput', '  flow ');
  assert.deepEqual((await h.feedRows(page)).map(r => r.hidden), [true, false]);
  await page.fill('#searchInput', 'đối tác');
  assert.deepEqual((await h.feedRows(page)).map(r => r.hidden), [true, false]);
  assert.equal(await page.isHidden('#noSearchResults'), true);
  await page.fill('#searchInput', 'không có');
  assert.deepEqual((await h.feedRows(page)).map(r => r.hidden), [true, true]);
  assert.equal(await page.isVisible('#noSearchResults'), true);
  // A row arriving while searching is hidden unless it matches.
  await suite.corvana.postRow(h.makeRow(3, { raw: 'không có gì', translated: 'nothing' }));
  await waitRowCount(page, 3);
  assert.deepEqual((await h.feedRows(page)).map(r => r.hidden), [true, true, false]);
  assert.equal(await page.isHidden('#noSearchResults'), true);
  await page.fill('#searchInput', '');
  assert.deepEqual((await h.feedRows(page)).map(r => r.hidden), [false, false, false]);
  assert.equal(await page.isHidden('#emptyState'), true);
});

test('the feed follows new rows unless scrolled up, and the jump button brings it back', async () => {
  for (let i = 1; i <= 40; i++) await suite.corvana.postRow(h.makeRow(i));
  const page = await h.openMain(suite.context);
  await waitRowCount(page, 40);
  await page.waitForFunction(() => {
    const f = document.getElementById('feed');
    return f.scrollHeight - f.scrollTop - f.clientHeight < 2;
  });
  await page.evaluate(() => { document.getElementById('feed').scrollTop = 0; });
  await page.waitForSelector('#jumpLiveBtn', { state: 'visible' });
  await suite.corvana.postRow(h.makeRow(41));
  await waitRowCount(page, 41);
  await h.sleep(100);
  assert.equal(await page.evaluate(() => document.getElementById('feed').scrollTop), 0);
  await page.click('#jumpLiveBtn');
  await page.waitForSelector('#jumpLiveBtn', { state: 'hidden' });
  await suite.corvana.postRow(h.makeRow(42));
  await waitRowCount(page, 42);
  await page.waitForFunction(() => {
    const f = document.getElementById('feed');
    return f.scrollHeight - f.scrollTop - f.clientHeight < 2;
  });
});

test('a clear made elsewhere empties the page', async () => {
  for (let i = 1; i <= 3; i++) await suite.corvana.postRow(h.makeRow(i, { gap: i === 2 }));
  const page = await h.openMain(suite.context);
  await waitRowCount(page, 3);
  assert.equal(await page.isVisible('#lagWarn'), true);
  await suite.corvana.clear();
  await waitRowCount(page, 0);
  assert.equal(await page.textContent('#rowCount'), '0');
  assert.equal(await page.isVisible('#emptyState'), true);
  assert.equal(await page.isHidden('#lagWarn'), true);
  await suite.corvana.postRow(h.makeRow(1, { raw: 'mới' }));
  await waitRowCount(page, 1);
  assert.equal((await h.feedRows(page))[0].source, 'mới');
});

test('a reload rebuilds the feed from the stored session', async () => {
  const page = await h.openMain(suite.context);
  for (let i = 1; i <= 5; i++) await suite.corvana.postRow(h.makeRow(i));
  await waitRowCount(page, 5);
  await h.reloadMain(page);
  await waitRowCount(page, 5);
  assert.deepEqual((await h.feedRows(page)).map(r => r.id), ['row-1', 'row-2', 'row-3', 'row-4', 'row-5']);
});

test('level, partial, status and device events change the page', async () => {
  let tap;
  const page = await h.openMain(suite.context, { setup: async p => { tap = await h.tapLiveSocket(p); } });
  await h.waitFor(() => tap.socket, 'the live socket');
  const widths = async () => page.evaluate(() => [
    document.getElementById('micMeterFill').style.width, document.getElementById('partnerMeterFill').style.width]);
  tap.send({ type: 'signal', mic: 0.05, partner: 0.5 });
  await page.waitForFunction(() => document.getElementById('micMeterFill').style.width === '30%');
  assert.deepEqual(await widths(), ['30%', '100%']);
  tap.send({ type: 'signal', mic: null });
  await page.waitForFunction(() => document.getElementById('micMeterFill').style.width === '0%');
  assert.deepEqual(await widths(), ['0%', '0%']);

  tap.send('not json');
  tap.send({ type: 'viewer_closed' });
  tap.send({ type: 'partial', source: 'Mic', text: '<b>đang</b> nói', ms: 250 });
  await page.waitForSelector('#partialRow', { state: 'visible' });
  assert.equal(await page.textContent('#partialSource'), 'Mic · Đang nói… (250ms)');
  assert.equal(await page.textContent('#partialText'), '<b>đang</b> nói');
  assert.equal(await page.isHidden('#emptyState'), true);

  await page.fill('#searchInput', 'x');
  tap.send({ type: 'partial', source: 'Mic', text: 'khác', ms: 1 });
  await h.sleep(150);
  assert.equal(await page.textContent('#partialText'), '<b>đang</b> nói');
  await page.fill('#searchInput', '   ');
  tap.send({ type: 'partial', source: 'Mic', text: 'khác', ms: 1 });
  await page.waitForFunction(() => document.getElementById('partialText').textContent === 'khác');
  await page.fill('#searchInput', '');

  await suite.corvana.postRow(h.makeRow(1));
  await waitRowCount(page, 1);
  assert.equal(await page.isHidden('#partialRow'), true);

  tap.send({ type: 'status', running: true, elapsed_ms: 3_600_000 });
  await page.waitForSelector('#stopBtn', { state: 'visible' });
  assert.equal(await page.isHidden('#setupControls'), true);
  assert.equal(await page.isVisible('#liveStrip'), true);
  assert.equal(await page.textContent('#statusText'), 'Đang nghe');
  assert.equal(await page.getAttribute('#statusLed', 'class'), 'status-led live');
  assert.equal(await page.textContent('#liveSummary'), 'Họp trực tiếp · Mic · Dịch offline 100%');
  await page.waitForFunction(() => document.getElementById('elapsedTimer').textContent.startsWith('01:00:0'));

  tap.send({ type: 'audio_error', channel: 'mic', error: 'device lost' });
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Thiết bị mic: device lost');
  assert.equal(await page.getAttribute('#statusLed', 'class'), 'status-led warn');

  tap.send({ type: 'status', running: false, elapsed_ms: 7_322_000 });
  await page.waitForSelector('#startBtn', { state: 'visible' });
  assert.equal(await page.textContent('#elapsedTimer'), '02:02:02');
  assert.equal(await page.textContent('#statusText'), 'Sẵn sàng');
  assert.deepEqual(page.problems, []);
});
