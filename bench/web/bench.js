// Main-page benchmark: the real binary, headless Chromium, 5,000 stored rows, then live rows.
//
// For each live row the page's socket message is time-stamped on arrival (a listener added ahead of
// the page's own); when the row's element enters the list, the observer forces layout of it and takes
// a second time ("laid out": script, style and layout done, ready for the next paint), and the next
// animation frame takes a third ("next frame"). Headless frames come at 60 Hz, so "next frame" also
// holds the wait for the frame clock.
'use strict';

const path = require('node:path');
const h = require(path.resolve(__dirname, '../../tests/browser/harness'));

const STORED = Number(process.env.BENCH_ROWS || 5000);
const LIVE = Number(process.env.BENCH_LIVE || 200);

const TAP = `(() => {
  window.__arrivals = new Map();
  window.__latency = [];
  const Native = window.WebSocket;
  window.WebSocket = function (url, protocols) {
    const ws = protocols === undefined ? new Native(url) : new Native(url, protocols);
    ws.addEventListener('message', ev => {
      if (typeof ev.data !== 'string' || !ev.data.startsWith('{"row"')) return;
      const m = /"seq":(\\d+)/.exec(ev.data);
      if (m) window.__arrivals.set(Number(m[1]), performance.now());
    });
    return ws;
  };
  window.WebSocket.prototype = Native.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  document.addEventListener('DOMContentLoaded', () => {
    const list = document.getElementById('transcriptList');
    new MutationObserver(records => {
      for (const r of records) {
        for (const el of r.addedNodes) {
          const seq = Number(el.dataset && el.dataset.seq);
          const t0 = window.__arrivals.get(seq);
          if (t0 === undefined) continue;
          window.__arrivals.delete(seq);
          el.getBoundingClientRect();
          const laidOut = performance.now() - t0;
          requestAnimationFrame(() => window.__latency.push({ seq, laidOut, frame: performance.now() - t0 }));
        }
      }
    }).observe(list, { childList: true, subtree: true });
  });
})();`;

function pct(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}

async function main() {
  const corvana = await h.Corvana.start();
  let browser;
  try {
    let t = Date.now();
    const words = 'phối hợp BIM mặt bằng tầng điển hình chiều cao thông thủy cao độ sàn hoàn thiện';
    for (let i = 1; i <= STORED; i += 50) {
      const batch = [];
      for (let seq = i; seq < i + 50 && seq <= STORED; seq++) {
        batch.push(corvana.postRow(h.makeRow(seq, {
          raw: `${words} ${seq}`, translated: `BIM coordination typical floor plan clear height ${seq}`,
          source: seq % 3 ? 'Mic' : 'Đối tác',
        })));
      }
      await Promise.all(batch);
    }
    console.log(`[web] stored ${STORED} rows in ${((Date.now() - t) / 1000).toFixed(1)} s`);

    browser = await h.launchBrowser();
    const context = await h.newContext(browser);
    await context.addInitScript(TAP);
    t = Date.now();
    const page = await h.openMain(context);
    await page.waitForFunction(n => document.querySelectorAll('#transcriptList article').length === n, STORED, { timeout: 120000 });
    const bootMs = Date.now() - t;

    const cdp = await context.newCDPSession(page);
    const samples = [];
    for (let k = 1; k <= LIVE; k++) {
      const seq = STORED + k;
      await corvana.postRow(h.makeRow(seq, {
        raw: `${words} ${seq}`, translated: `BIM coordination typical floor plan clear height ${seq}`,
      }));
      await page.waitForFunction(n => window.__latency.length >= n, k, { timeout: 10000 });
      await h.sleep(20);
    }
    samples.push(...(await page.evaluate(() => window.__latency)));
    const onPage = await page.$$eval('#transcriptList article', e => e.length);

    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await cdp.send('Runtime.getHeapUsage');
    const metrics = await cdp.send('Performance.enable').then(() => cdp.send('Performance.getMetrics'));
    const nodes = metrics.metrics.find(m => m.name === 'Nodes');

    const laid = samples.map(s => s.laidOut);
    const frame = samples.map(s => s.frame);
    const f = v => v.toFixed(2).padStart(7);
    console.log(`[web] boot with ${STORED} rows: ${(bootMs / 1000).toFixed(2)} s; rows on the page after the run: ${onPage}`);
    console.log(`[web] new row, arrival -> laid out (ms):  p50 ${f(pct(laid, 50))}  p95 ${f(pct(laid, 95))}  max ${f(Math.max(...laid))}  (n=${laid.length})`);
    console.log(`[web] new row, arrival -> next frame (ms): p50 ${f(pct(frame, 50))}  p95 ${f(pct(frame, 95))}  max ${f(Math.max(...frame))}`);
    console.log(`[web] JS heap used ${(heap.usedSize / 1048576).toFixed(1)} MB of ${(heap.totalSize / 1048576).toFixed(1)} MB; DOM nodes ${nodes ? nodes.value : '?'}`);
    const ok = pct(frame, 95) <= 16 && heap.usedSize < 150 * 1048576;
    console.log(`[web] goal (p95 <= 16 ms to the next frame, heap < 150 MB): ${ok ? 'met' : 'NOT met'}`);
    await context.close();
  } finally {
    if (browser) await browser.close();
    await corvana.stop();
    await corvana.removeHome();
  }
}

main().catch(e => {
  console.error(e);
  process.exit(1);
});
