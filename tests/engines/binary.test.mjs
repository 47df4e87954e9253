// The corvana binary with the real whisper-server and llama-server (and their generated models) as
// its downloads: both engines start from the command lines the program builds, the topology names
// them, the translate route answers through the real translation engine, including its refusal of a
// text longer than the context, and speech streamed as tab audio is recognised by the real
// whisper-server and translated by the real llama-server. tests/engines/run.sh sets the paths.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { test } from 'node:test';
import { startCorvana, startStandInEngines } from '../e2e/engines.mjs';
import { openMainSocket } from '../e2e/main_socket.mjs';
import { realEngines as real, tabAudioMessages } from './real_engines.mjs';

const buildDir = process.env.CORVANA_BUILD_DIR;

// The command lines of the running processes started from `program` (argv arrays).
function commandLines(program) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
      if (argv[0]?.endsWith(program)) out.push(argv);
    } catch { /* gone meanwhile */ }
  }
  return out;
}

test('starts the real engines, translates through llama-server and hears tab audio through whisper-server', { timeout: 300_000 }, async () => {
  for (const [k, v] of Object.entries(real)) assert.ok(v, `${k} is not set: run tests/engines/run.sh`);
  const engines = await startStandInEngines({ buildDir, real });
  try {
    const app = startCorvana({ buildDir, env: engines.env, args: ['--no-browser'], cwd: engines.dir });
    await app.ready;
    const out = app.out.join('\n');
    assert.ok(app.out.includes('[asr] Whisper base-q5_1 ready (CPU BLAS, audio_ctx=0)'), out);
    const nmtLine = app.out.find((l) => l.startsWith('[nmt] Offline NMT Gemma-3-1B-IT ready ('));
    assert.ok(nmtLine, `${out}\n${app.err.join('\n')}`);
    assert.ok(app.out.some((l) => l.startsWith('[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · ')), out);

    // The key never shows on a command line.
    const [llama] = commandLines('llama-server');
    assert.ok(llama, 'llama-server runs');
    assert.deepEqual(llama.slice(1).filter((a) => /^[0-9a-f]{64}$/.test(a)), []);
    assert.equal(llama.includes('--api-key'), false);

    const token = await app.token();
    const translate = (text) => fetch('http://127.0.0.1:8776/api/translate', {
      method: 'POST',
      headers: { Host: '127.0.0.1:8776', 'Content-Type': 'application/json', 'X-Corvana-Token': token },
      body: JSON.stringify({ text, src_lang: 'vi', tgt_lang: 'en' }),
    });

    let reply = await translate('Xin chào các bạn');
    let body = await reply.json();
    assert.equal(reply.status, 200, JSON.stringify(body));
    assert.equal(body.translated, 'Hello');
    assert.equal(body.model, 'gemma-3-1b-it-Q4_K_M');

    reply = await translate('xin chào '.repeat(400));
    body = await reply.json();
    assert.equal(reply.status, 502);
    assert.deepEqual(body, { error: 'nmt text too long for the context of 1024 tokens' });

    // Still the same engine: the refusal did not restart it.
    reply = await translate('Xin chào các bạn');
    assert.equal(reply.status, 200);
    assert.deepEqual(app.err.filter((l) => l.startsWith('[watchdog]')), []);

    // Speech from a browser tab: recognised by whisper-server (the test model hears "xin chào" in
    // anything, Vietnamese detected), then translated into English by llama-server.
    const rows = [];
    const sock = await openMainSocket(token, (text) => {
      const e = JSON.parse(text);
      if (e.type === 'row') rows.push(e.row);
    });
    const start = await fetch('http://127.0.0.1:8776/api/start', {
      method: 'POST',
      headers: { Host: '127.0.0.1:8776', 'Content-Type': 'application/json', 'X-Corvana-Token': token },
      body: JSON.stringify({ source: 'tab', language: 'auto', target_lang: 'en', domain: 'general' }),
    });
    assert.equal(start.status, 200, await start.text());
    for (const message of tabAudioMessages()) sock.sendBinary(message);
    const deadline = Date.now() + 120_000;
    while (!rows.some((r) => r.status === 'done') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    sock.close();
    const done = rows.find((r) => r.status === 'done');
    assert.ok(done, `no translated row: ${JSON.stringify(rows)}\n${app.err.join('\n')}`);
    assert.match(done.raw, /^xin chào$/i);
    assert.equal(done.lang, 'vi');
    assert.equal(done.en, 'Hello');
    assert.equal(done.source, 'Tab');
    assert.equal(done.review, false);
    assert.equal(app.out.concat(app.err).some((l) => l.startsWith('[watchdog]')), false);
    assert.equal(await app.stop(), 0);
  } finally {
    await engines.close();
  }
});
