// From the last sample of an utterance played into the speakers to its row on the main WebSocket, with
// stand-in engines that answer at once: corvana-e2e listens to the loopback of a private PulseAudio
// daemon's null sink while espeak-ng speech is played into it, 20 times. The segmenter waits 450 ms of
// quiet before it ends an utterance; the figure is what comes on top of that.
// Usage: node bench/capture/latency.mjs <build-dir>
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { randomBytes } from 'node:crypto';

const require = createRequire(import.meta.url);
const here = path.dirname(new URL(import.meta.url).pathname);
const { Pulse, speak } = require(path.join(here, '../../tests/browser/pulse.js'));
const { startStandInEngines, startCorvana } = await import(path.join(here, '../../tests/e2e/engines.mjs'));

const kEndSilenceMs = 450;
const kRounds = 20;
const buildDir = path.resolve(process.argv[2] ?? 'build-bench');

// A minimal WebSocket client of /ws: the upgrade, then the server's unmasked text frames.
function openSocket(token, onText) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(8776, '127.0.0.1');
    let buf = Buffer.alloc(0);
    let upgraded = false;
    sock.on('connect', () => {
      sock.write(`GET /ws?token=${token} HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nConnection: Upgrade\r\n` +
        `Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`);
    });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!buf.subarray(0, end).toString().startsWith('HTTP/1.1 101')) return reject(new Error(buf.toString()));
        upgraded = true;
        buf = buf.subarray(end + 4);
        resolve(sock);
      }
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + len) return;
        if ((buf[0] & 0x0f) === 1) onText(buf.subarray(at, at + len).toString(), performance.now());
        buf = buf.subarray(at + len);
      }
    });
    sock.on('error', reject);
  });
}

// Seconds of quiet at the end of a 16-bit mono WAV file (after its last sample above 1 % of full scale).
function trailingQuietMs(file) {
  const wav = readFileSync(file);
  const rate = wav.readUInt32LE(24);
  const data = wav.indexOf('data') + 8;
  const samples = (wav.length - data) >> 1;
  let last = 0;
  for (let i = 0; i < samples; i++) if (Math.abs(wav.readInt16LE(data + 2 * i)) > 328) last = i;
  return ((samples - 1 - last) / rate) * 1000;
}

function playTimed(pulse, file) {
  return new Promise((resolve, reject) => {
    const p = spawn('/usr/bin/paplay', ['-d', 'spk', file], { env: pulse.env, stdio: 'ignore' });
    p.on('exit', (code) => (code === 0 ? resolve(performance.now()) : reject(new Error('paplay ' + code))));
  });
}

const pulse = await Pulse.start();
const engines = await startStandInEngines({ buildDir });
const corvana = startCorvana({ buildDir, env: { ...engines.env, XDG_RUNTIME_DIR: pulse.dir }, args: ['--no-browser', '--no-nmt'], cwd: engines.dir });
try {
  await corvana.ready;
  const token = await corvana.token();
  const rows = [];
  const sock = await openSocket(token, (text, at) => {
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

  const words = await speak(pulse.dir, 'one', 'Xin chào các bạn, chúng ta bắt đầu họp.');
  const quiet = trailingQuietMs(words);
  const extra = [];
  for (let i = 0; i < kRounds; i++) {
    const before = rows.length;
    const ended = await playTimed(pulse, words);
    const lastSample = ended - quiet;
    const deadline = performance.now() + 10000;
    while (rows.length === before && performance.now() < deadline) await new Promise((r) => setTimeout(r, 2));
    if (rows.length === before) throw new Error('no row for round ' + i);
    extra.push(rows[before] - lastSample - kEndSilenceMs);
    await new Promise((r) => setTimeout(r, 700));
  }
  sock.destroy();
  extra.sort((a, b) => a - b);
  const median = extra[Math.floor(extra.length / 2)];
  console.log(`last sample played to its row on /ws, beyond the segmenter's ${kEndSilenceMs} ms wait, ${kRounds} utterances:`);
  console.log(`  median ${median.toFixed(1)} ms, best ${extra[0].toFixed(1)} ms, worst ${extra[extra.length - 1].toFixed(1)} ms (goal: median at most 50 ms)`);
} finally {
  await corvana.stop();
  await engines.close();
  await pulse.stop();
}
