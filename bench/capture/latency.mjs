// From the last sample of an utterance played into the speakers to its row on the main WebSocket, with
// stand-in engines that answer at once: corvana-e2e listens to the loopback of a private PulseAudio
// daemon's null sink while an utterance is played into it, 20 times. The utterance is a voiced sound
// that stops at once (a 150 Hz tone with its harmonic, then digital silence), so its last sample is the
// same for every reader: speech made by espeak-ng fades out, and where the fade stops counting as
// speech differs between a level threshold here and the segmenter's adaptive one by tens of ms.
//
// When the last sample was played is taken where corvana takes it from: a second listener on the
// sink's monitor (the same 20 ms fragments) notes when the last sample above 1 % of full scale
// arrives. The segmenter ends an utterance after 450 ms of quiet counted in whole 40 ms chunks, so it
// can end one 480 ms after the last chunk with speech at the earliest; where the utterance ends inside
// its chunk adds up to 40 ms more (less when the chunk's level already counts as quiet). Printed: the
// time beyond 450 ms (the goal's figure) and beyond those 480 ms.
// Usage: node bench/capture/latency.mjs <build-dir>
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const here = path.dirname(new URL(import.meta.url).pathname);
const { Pulse, writeWav } = require(path.join(here, '../../tests/browser/pulse.js'));
const { startStandInEngines, startCorvana } = await import(path.join(here, '../../tests/e2e/engines.mjs'));
const { openMainSocket } = await import(path.join(here, '../../tests/e2e/main_socket.mjs'));
const { monitorListener } = await import(path.join(here, '../common/monitor.mjs'));

const kEndSilenceMs = 450;
const kRounds = 20;
const buildDir = path.resolve(process.argv[2] ?? 'build-bench');

// 1.2 s of a voiced sound at 48 kHz, then 0.1 s of silence, as a 16-bit mono WAV file.
function utteranceFile(dir) {
  const rate = 48000;
  const voiced = Math.round(rate * 1.2);
  const samples = new Array(voiced + Math.round(rate * 0.1)).fill(0);
  for (let i = 0; i < voiced; i++) {
    const t = i / rate;
    samples[i] = 0.3 * (Math.sin(2 * Math.PI * 150 * t) + 0.5 * Math.sin(4 * Math.PI * 150 * t));
  }
  return writeWav(dir, 'utterance', samples, rate);
}

const pulse = await Pulse.start();
const engines = await startStandInEngines({ buildDir });
const corvana = startCorvana({ buildDir, env: { ...engines.env, XDG_RUNTIME_DIR: pulse.dir }, args: ['--no-browser', '--no-nmt'], cwd: engines.dir });
try {
  await corvana.ready;
  const token = await corvana.token();
  const rows = [];
  const sock = await openMainSocket(token, (text, at) => {
    const e = JSON.parse(text);
    if (e.type === 'row' && e.row.status !== 'done') rows.push(at);
  });
  const start = await fetch('http://127.0.0.1:8776/api/start', {
    method: 'POST',
    headers: { Host: '127.0.0.1:8776', 'X-Corvana-Token': token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ source: 'system', language: 'vi', domain: 'design' }),
  });
  if (start.status !== 200) throw new Error('start: ' + start.status + ' ' + (await start.text()));
  await new Promise((r) => setTimeout(r, 1000));

  const words = utteranceFile(pulse.dir);
  const monitor = monitorListener(pulse);
  const extra = [];
  for (let i = 0; i < kRounds; i++) {
    const before = rows.length;
    await pulse.play(words);
    const deadline = performance.now() + 10000;
    while (rows.length === before && performance.now() < deadline) await new Promise((r) => setTimeout(r, 2));
    if (rows.length === before) throw new Error('no row for round ' + i);
    extra.push(rows[before] - monitor.last() - kEndSilenceMs);
    await new Promise((r) => setTimeout(r, 700));
  }
  monitor.stop();
  sock.close();
  extra.sort((a, b) => a - b);
  const median = extra[Math.floor(extra.length / 2)];
  const f = (v) => v.toFixed(1);
  console.log(`last sample played to its row on /ws, ${kRounds} utterances, stand-in engines answering at once:`);
  console.log(`  beyond ${kEndSilenceMs} ms: median ${f(median)} ms, best ${f(extra[0])} ms, worst ${f(extra[extra.length - 1])} ms`);
  console.log(`  (goal: median at most 50 ms); beyond 480 ms, the wait in whole chunks: median ${f(median - 30)} ms`);
} finally {
  await corvana.stop();
  await engines.close();
  await pulse.stop();
}
