// The whole start-up with stand-in engines: downloads verified and unpacked, engines started in
// order, the topology line, translation through the started engine, and a second start that
// reuses everything.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startCorvana, startStandInEngines } from './engines.mjs';

const buildDir = process.env.CORVANA_BUILD_DIR;

function processAlive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

test('provisions, starts and reuses the stand-in engines', { timeout: 180_000 }, async () => {
  const engines = await startStandInEngines({ buildDir });
  try {
    const first = startCorvana({ buildDir, env: engines.env, args: ['--no-browser'], cwd: engines.dir });
    await first.ready;
    const out = first.out.join('\n');
    for (const file of ['sherpa-onnx-v2.0.1-linux-x64-shared-no-tts.tar.bz2', 'sherpa-onnx-zipformer-vi-30M-int8-2026-02-09.tar.bz2',
      'whisper-bin-ubuntu-x64.tar.gz', 'ggml-base-q5_1.bin', 'gemma-3-1b-it-Q4_K_M.gguf']) {
      assert.ok(first.out.includes(`[asset] Downloading ${file} ...`), `${file} downloaded\n${out}`);
      assert.ok(first.out.some((l) => l.startsWith(`[asset] Verified ${file} (`) && l.endsWith(' MB)')), `${file} verified\n${out}`);
    }
    assert.ok(first.out.includes('[asr] Zipformer-VI-30M-INT8 ready (CPU-ONNX, ~29ms/clip, 0 MB VRAM)'), out);
    assert.ok(first.out.includes('[asr] Whisper base-q5_1 ready (CPU BLAS, audio_ctx=0)'), out);
    const nmtLine = first.out.find((l) => l.startsWith('[nmt] Offline NMT Gemma-3-1B-IT ready ('));
    assert.ok(nmtLine, out);
    const backend = nmtLine.includes('Vulkan-GPU') ? 'Vulkan-GPU' : 'CPU';
    const topology = `[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · Dịch offline: gemma-3-1b-it-Q4_K_M (${backend})`;
    assert.ok(first.out.includes(topology), `${topology}\n${out}`);
    assert.ok(first.out.indexOf(topology) < first.out.findIndex((l) => l.startsWith('[ready] Host UI on ')));
    assert.deepEqual(first.err.filter((l) => !l.startsWith('[nmt] Vulkan NMT fallback to CPU: ')), []);

    // The started translation engine answers through the translate route.
    const token = await first.token();
    assert.match(token ?? '', /^[0-9a-f]{48}$/);
    const reply = await fetch('http://127.0.0.1:8776/api/translate', {
      method: 'POST',
      headers: { Host: '127.0.0.1:8776', 'Content-Type': 'application/json', 'X-Corvana-Token': token },
      body: JSON.stringify({ text: 'Xin chào', src_lang: 'vi', tgt_lang: 'en' }),
    });
    const body = await reply.json();
    assert.equal(reply.status, 200, JSON.stringify(body));
    assert.equal(body.translated, 'Hello.');
    assert.equal(body.target_lang, 'en');
    assert.equal(body.model, 'gemma-3-1b-it-Q4_K_M');
    assert.deepEqual(body.fact_check, { missing_acronyms: [], missing_numbers: [], passed: true });

    const pids = (await import('node:fs')).readFileSync(engines.llamaRecords, 'utf8').trim().split('\n')
      .map((l) => JSON.parse(l)).filter((r) => r.event === 'start').map((r) => r.pid);
    assert.ok(pids.length >= 1);
    assert.equal(await first.stop(), 0);
    assert.equal(first.out.at(-1), '[shutdown] Closing Corvana cleanly...');
    for (let i = 0; i < 100 && pids.some(processAlive); i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(pids.filter(processAlive), [], 'engine processes end with corvana');

    // Everything is in place now: no download at all.
    const seen = engines.requests.length;
    const second = startCorvana({ buildDir, env: engines.env, args: ['--no-browser'], cwd: engines.dir });
    await second.ready;
    assert.equal(second.out.filter((l) => l.startsWith('[asset] ')).length, 0, second.out.join('\n'));
    assert.equal(engines.requests.length, seen);
    assert.ok(second.out.includes(topology), second.out.join('\n'));
    assert.equal(await second.stop(), 0);
  } finally {
    await engines.close();
  }
});
