// Corvana-e2e.exe under Wine with the real whisper-server.exe and llama-server.exe (and their
// generated models) as its downloads, from a data folder whose name goes beyond the console's code
// page: both engines start from the command lines the program builds, the translate route answers
// through llama-server.exe, speech played into the microphone (a private PulseAudio daemon, which
// Wine's sound driver speaks to) and speech streamed as tab audio become recognised and translated
// rows on /ws, and no engine outlives the program, whether it quits or is killed.
// tests/engines/windows/run.sh sets the paths.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { startCorvana, startStandInEngines, windowsPath, wine64 } from '../../e2e/engines.mjs';
import { openMainSocket } from '../../e2e/main_socket.mjs';
import { ENGINE_PROGRAMS, processesGone, windowsProcesses } from '../../wine/windows_processes.mjs';
import { realEngines as real, tabAudioMessages } from '../real_engines.mjs';

const require = createRequire(import.meta.url);
const { Pulse, speak } = require('../../browser/pulse.js');

const buildDir = process.env.CORVANA_WINDOWS_BUILD_DIR;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('the real engines run as Windows processes, hear the microphone and tab audio, translate, and end with the program', { timeout: 600_000 }, async () => {
  for (const [k, v] of Object.entries(real)) assert.ok(v, `${k} is not set: run tests/engines/windows/run.sh`);
  const engines = await startStandInEngines({ buildDir, real, windows: true });
  const pulse = await Pulse.start();
  // whisper-server.exe opens its model through the narrow command line, where "ễ" has no place in
  // the usual code pages: the program hands engines paths they can open.
  const home = windowsPath(path.join(engines.dir, 'Nguyễn Văn', 'home'));
  const env = { ...engines.env, CORVANA_HOME: home, XDG_RUNTIME_DIR: pulse.dir };
  const marker = `CORVANA_HOME=${home}`;
  const started = [];
  const start = () => {
    const app = startCorvana({ command: [wine64, path.join(buildDir, 'Corvana-e2e.exe')], env, args: ['--no-browser'], cwd: engines.dir });
    started.push(app);
    return app;
  };
  try {
    const app = start();
    await app.ready;
    const all = () => `${app.out.join('\n')}\n${app.err.join('\n')}`;
    assert.ok(app.out.includes('[asr] Whisper base-q5_1 ready (CPU BLAS, audio_ctx=0)'), all());
    assert.ok(app.out.some((l) => l.startsWith('[nmt] Offline NMT Gemma-3-1B-IT ready (')), all());
    assert.ok(app.out.some((l) => l.startsWith('[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · ')), all());

    const running = windowsProcesses(ENGINE_PROGRAMS, marker);
    const whisper = running.find((p) => p.argv[0].endsWith('whisper-server.exe'));
    const llama = running.find((p) => p.argv[0].endsWith('llama-server.exe'));
    assert.ok(whisper && llama, JSON.stringify(running));
    assert.deepEqual(whisper.argv.slice(1, 3), ['-m', '..\\..\\assets\\ggml-base-q5_1.bin']);
    // The translation engine's key never shows on its command line.
    assert.deepEqual(llama.argv.slice(1).filter((a) => /^[0-9a-f]{64}$/.test(a)), []);
    assert.equal(llama.argv.includes('--api-key'), false);

    const token = await app.token();
    const headers = { Host: '127.0.0.1:8776', 'Content-Type': 'application/json', 'X-Corvana-Token': token };
    const post = (route, body) => fetch(`http://127.0.0.1:8776${route}`, { method: 'POST', headers, body: JSON.stringify(body) });

    let reply = await post('/api/translate', { text: 'Xin chào các bạn', src_lang: 'vi', tgt_lang: 'en' });
    let body = await reply.json();
    assert.equal(reply.status, 200, JSON.stringify(body));
    assert.equal(body.translated, 'Hello');
    reply = await post('/api/translate', { text: 'xin chào '.repeat(400), src_lang: 'vi', tgt_lang: 'en' });
    assert.equal(reply.status, 502);
    assert.deepEqual(await reply.json(), { error: 'nmt text too long for the context of 1024 tokens' });

    const rows = [];
    const sock = await openMainSocket(token, (text) => {
      const e = JSON.parse(text);
      if (e.type === 'row') rows.push(e.row);
    });
    const translated = async (source, what) => {
      const deadline = Date.now() + 180_000;
      while (!rows.some((r) => r.status === 'done' && source(r)) && Date.now() < deadline) await sleep(50);
      const done = rows.find((r) => r.status === 'done' && source(r));
      assert.ok(done, `no translated row from ${what}: ${JSON.stringify(rows)}\n${all()}`);
      // The test model hears "xin chào" in any voiced sound and calls it Vietnamese.
      assert.match(done.raw, /^xin chào$/i);
      assert.equal(done.lang, 'vi');
      assert.equal(done.en, 'Hello');
      return done;
    };

    // The microphone: the speaker's monitor, which Wine lists as a capture endpoint, hears speech
    // played into the speaker (the daemon's one sink, "Null Output").
    const devices = await (await fetch('http://127.0.0.1:8776/api/devices', { headers })).json();
    const monitor = devices.find((d) => d.kind === 'input' && d.name === 'Monitor of Null Output');
    assert.ok(monitor, JSON.stringify(devices));
    reply = await post('/api/start', { source: 'mic', language: 'auto', target_lang: 'en', domain: 'general', mic_device_id: monitor.id });
    assert.equal(reply.status, 200, await reply.text());
    const speech = await speak(pulse.dir, 'xin-chao', 'xin chào các bạn');
    let playing = true;
    const player = (async () => { while (playing) { await pulse.play(speech); await sleep(1500); } })();
    try {
      assert.ok((await translated((r) => r.source.startsWith('Mic'), 'the microphone')).source.startsWith('Mic'));
    } finally {
      playing = false;
      await player;
    }
    reply = await post('/api/stop', {});
    assert.equal(reply.status, 200, await reply.text());
    // The test model hears the same words in every clip: the tab's, within 3.2 s of the
    // microphone's, would be taken for an echo of them and dropped, as it should.
    await sleep(3500);

    // A browser tab's audio over /ws.
    reply = await post('/api/start', { source: 'tab', language: 'auto', target_lang: 'en', domain: 'general' });
    assert.equal(reply.status, 200, await reply.text());
    for (const message of tabAudioMessages()) sock.sendBinary(message);
    assert.equal((await translated((r) => r.source === 'Tab', 'tab audio')).review, false);
    sock.close();
    assert.deepEqual(app.err.filter((l) => l.startsWith('[watchdog]')), []);

    reply = await fetch('http://127.0.0.1:8776/api/quit', { method: 'POST', headers: { Host: '127.0.0.1:8776', 'X-Corvana-Token': token } });
    assert.equal(reply.status, 200);
    assert.equal(await app.exited, 0, all());
    assert.deepEqual(await processesGone(ENGINE_PROGRAMS, marker), [], 'engines end when the program quits');

    // Everything is in place now; killed outright, the program leaves no engine behind either.
    const again = start();
    await again.ready;
    assert.equal(windowsProcesses(ENGINE_PROGRAMS, marker).length, 3);
    again.child.kill('SIGKILL');
    await again.exited;
    assert.deepEqual(await processesGone(ENGINE_PROGRAMS, marker), [], 'engines end when the program is killed');
  } finally {
    for (const app of started) app.child.kill('SIGKILL');
    await pulse.stop();
    await engines.close();
  }
});
