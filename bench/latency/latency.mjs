// End of speech to the rows on the page's socket, with the program (corvana-e2e) and the real engines:
// whisper-server and llama-server built for this processor, with random-weight models of the published
// sizes (whisper base, Gemma 3 1B; the whisper model hears "xin chào" in anything, so every utterance
// becomes one Vietnamese row and one English translation). The Zipformer engine is the stand-in; the
// language "auto-all" sends every clip to whisper and asks for no second opinion.
//
// Speech: 12 sentences from espeak-ng, each one utterance,
//   - as the computer's sound (source "system"): played into the private PulseAudio daemon's null sink,
//     whose monitor the program captures;
//   - as a browser tab's audio: streamed over /ws as the page does, 16-bit mono PCM at 16 kHz in 40 ms
//     messages, each sent when its last sample would have been captured;
// and each of them twice: separate (the next sentence starts once the last one's translation is in,
// plus a second) and continuous (the 12 sentences with 0.8 s of silence between them).
//
// For every utterance: end of speech -> segment cut (the row's end_ms, the session clock read when the
// segment was handed to its handling), -> recognised row, -> translated row, and the final's own
// whisper time (the row's stt_ms). The end of speech is the last sample above 1 % of full scale; for
// "system" it is placed by the first loud fragment that a listener of our own hears on the monitor.
// Usage: node bench/latency/latency.mjs <build-dir>   (bench/latency/run.sh sets the engines' paths)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const here = path.dirname(new URL(import.meta.url).pathname);
const { Pulse, writeWav } = require(path.join(here, '../../tests/browser/pulse.js'));
const { startStandInEngines, startCorvana } = await import(path.join(here, '../../tests/e2e/engines.mjs'));
const { openMainSocket } = await import(path.join(here, '../../tests/e2e/main_socket.mjs'));
const { kLoud, monitorListener } = await import(path.join(here, '../common/monitor.mjs'));

const kSentences = [
  'The drawings for level three are ready',
  'Please send the updated schedule today',
  'We need to check the ceiling height again',
  'The contractor will start on Monday',
  'Can you confirm the budget for the lobby',
  'The structural review is almost finished',
  'Let us move the meeting to Thursday',
  'The site visit went well this morning',
  'We still wait for the fire safety report',
  'The client asked for two more options',
  'Our team will prepare the final layout',
  'Thank you all for joining the call today',
];
const kGapMs = 800;          // between sentences of continuous speech
const kRate = 16000;
const buildDir = path.resolve(process.argv[2] ?? 'build-bench');
const real = {
  whisperServer: process.env.CORVANA_WHISPER_SERVER,
  llamaServer: process.env.CORVANA_LLAMA_SERVER,
  whisperModel: process.env.CORVANA_WHISPER_MODEL,
  gemmaModel: process.env.CORVANA_GEMMA_MODEL,
};
for (const [k, v] of Object.entries(real)) if (!v) throw new Error(`${k} is not set: run bench/latency/run.sh`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- audio -------------------------------------------------------------------------------------------

// The 16-bit mono samples and rate of a WAV file of espeak-ng.
function readWav(file) {
  const b = readFileSync(file);
  let at = 12;
  let rate = 0;
  for (;;) {
    const id = b.toString('latin1', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = b.readUInt32LE(at + 12);
    if (id === 'data') {
      const n = Math.min(size, b.length - at - 8) >> 1;
      return { rate, samples: Int16Array.from({ length: n }, (_, i) => b.readInt16LE(at + 8 + 2 * i)) };
    }
    at += 8 + size + (size & 1);
  }
}

// Linear interpolation to 16 kHz (the page's tab audio rate).
function to16k({ rate, samples }) {
  const n = Math.floor((samples.length * kRate) / rate);
  const out = new Int16Array(n);
  for (let i = 0; i < n; i++) {
    const x = (i * rate) / kRate;
    const j = Math.floor(x);
    const f = x - j;
    out[i] = Math.round(samples[j] * (1 - f) + (samples[Math.min(j + 1, samples.length - 1)] ?? 0) * f);
  }
  return out;
}

const firstLoud = (s) => s.findIndex((v) => Math.abs(v) > kLoud);
function lastLoud(s) {
  for (let i = s.length - 1; i >= 0; i--) if (Math.abs(s[i]) > kLoud) return i;
  return -1;
}

// A timeline of 16 kHz samples: the sentences one after the other with `gapMs` of silence before each
// but the first, and where each sentence's speech ends (ms from the timeline's first sample).
function timeline(clips, gapMs) {
  const gap = Math.round((gapMs * kRate) / 1000);
  const total = clips.reduce((n, c) => n + c.length, 0) + gap * (clips.length - 1);
  const samples = new Int16Array(total);
  const ends = [];
  let at = 0;
  clips.forEach((c, i) => {
    if (i > 0) at += gap;
    samples.set(c, at);
    ends.push(((at + lastLoud(c) + 1) * 1000) / kRate);
    at += c.length;
  });
  return { samples, ends, firstLoudMs: (firstLoud(samples) * 1000) / kRate };
}

// --- the program ---------------------------------------------------------------------------------------

const pulse = await Pulse.start();
const engines = await startStandInEngines({ buildDir, real });
const work = mkdtempSync(path.join(os.tmpdir(), 'corvana-latency-'));
const corvana = startCorvana({ buildDir, env: { ...engines.env, XDG_RUNTIME_DIR: pulse.dir }, args: ['--no-browser'],
  cwd: engines.dir });

const recognised = new Map();  // seq -> { at, row }
const translated = new Map();  // seq -> at
let partials = 0;

function percentile(v, q) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

try {
  await corvana.ready;
  const token = await corvana.token();
  const headers = { Host: '127.0.0.1:8776', 'X-Corvana-Token': token, 'Content-Type': 'application/json' };
  const sock = await openMainSocket(token, (text, at) => {
    const e = JSON.parse(text);
    if (e.type === 'partial') partials++;
    if (e.type !== 'row' || e.row.gap) return;
    if (e.row.status === 'done') { if (!translated.has(e.row.seq)) translated.set(e.row.seq, at); }
    else if (!recognised.has(e.row.seq)) recognised.set(e.row.seq, { at, row: e.row });
  });

  // The sentences, spoken.
  const clips = kSentences.map((text, i) => {
    const file = path.join(work, `s${i}.wav`);
    execFileSync('espeak-ng', ['-v', 'en', '-s', '165', '-w', file, text]);
    return to16k(readWav(file));
  });

  // One run of `source`; the session clock of its start mapped to ours.
  async function startRun(source) {
    const sent = performance.now();
    const r = await fetch('http://127.0.0.1:8776/api/start', { method: 'POST', headers,
      body: JSON.stringify({ source, language: 'auto-all', target_lang: 'en', domain: 'general' }) });
    const body = await r.json();
    if (r.status !== 200) throw new Error('start: ' + JSON.stringify(body));
    // The clock starts while the request is served: between sending it and its answer.
    const answered = performance.now();
    return { clockAt: (ms) => sent + (answered - sent) / 2 + (ms - body.elapsed_ms) };
  }
  const stopRun = () => fetch('http://127.0.0.1:8776/api/stop', { method: 'POST', headers });

  // The rows that came after `before` (seqs), waiting until there are `n` translated ones.
  async function awaitRows(before, n, timeoutMs) {
    const end = performance.now() + timeoutMs;
    for (;;) {
      const fresh = [...recognised.keys()].filter((s) => !before.has(s));
      if (fresh.filter((s) => translated.has(s)).length >= n || performance.now() > end) return fresh;
      await sleep(20);
    }
  }

  // Matches rows to the utterances whose speech ended last before each row's cut.
  function measure(seqs, ends, clock) {
    const out = [];
    for (const seq of seqs) {
      const { at, row } = recognised.get(seq);
      const cut = clock.clockAt(row.end_ms);
      let k = -1;
      ends.forEach((e, i) => { if (e <= cut) k = i; });
      if (k < 0 || out.some((m) => m.k === k)) continue;
      out.push({ k, cut: cut - ends[k], row: at - ends[k], done: translated.has(seq) ? translated.get(seq) - ends[k] : NaN,
        stt: row.stt_ms });
    }
    return out;
  }

  // Tab audio: the timeline streamed in 40 ms messages, each when its last sample would have been
  // captured; silence goes on while `keepGoing()` says so. Returns the end of each sentence's speech.
  async function streamTab(t, keepGoing) {
    const frame = 640;
    const t0 = performance.now();
    let k = 0;
    const silence = Buffer.alloc(frame * 2);
    for (;; k++) {
      const due = t0 + ((k + 1) * frame * 1000) / kRate;
      const wait = due - performance.now();
      if (wait > 1) await sleep(wait - 1);
      while (performance.now() < due) { /* the last millisecond */ }
      const from = k * frame;
      if (from < t.samples.length) {
        const part = t.samples.subarray(from, from + frame);
        sock.sendBinary(Buffer.from(part.buffer, part.byteOffset, part.byteLength));
      } else if (keepGoing()) {
        sock.sendBinary(silence);
      } else {
        break;
      }
    }
    return t.ends.map((e) => t0 + e);
  }

  const results = {};
  async function scenario(name, source, separate) {
    const clock = await startRun(source);
    await sleep(1500);  // streams open, the segmenter's noise floor settles
    const found = [];
    if (source === 'system') {
      const monitor = monitorListener(pulse);
      const plays = separate ? clips.map((c) => [c]) : [clips];
      for (const group of plays) {
        const t = timeline(group, kGapMs);
        const file = writeWav(work, 'play', Array.from(t.samples, (v) => v / 32767), kRate);
        const before = new Set(recognised.keys());
        const started = performance.now();
        await pulse.play(file);
        const first = monitor.firstLoudAfter(started);
        const ends = t.ends.map((e) => first + e - t.firstLoudMs);
        const seqs = await awaitRows(before, group.length, 60_000);
        found.push(...measure(seqs, ends, clock).map((m) => ({ ...m, k: m.k + found.length })));
        await sleep(1000);
      }
      monitor.stop();
    } else {
      const groups = separate ? clips.map((c) => [c]) : [clips];
      for (const group of groups) {
        const t = timeline(group, kGapMs);
        const before = new Set(recognised.keys());
        // Silence goes on until every sentence's translation is in, and a second more (60 s at most).
        let until = Infinity;
        let deadline = Infinity;
        const ends = await streamTab(t, () => {
          const now = performance.now();
          if (deadline === Infinity) deadline = now + 60_000;
          const done = [...recognised.keys()].filter((s) => !before.has(s) && translated.has(s));
          if (done.length >= group.length && until === Infinity) until = now + 1000;
          return now < Math.min(until, deadline);
        });
        const seqs = [...recognised.keys()].filter((s) => !before.has(s));
        found.push(...measure(seqs, ends, clock).map((m) => ({ ...m, k: m.k + found.length })));
      }
    }
    await stopRun();
    await sleep(500);
    results[name] = found;
  }

  await scenario('system, separate', 'system', true);
  await scenario('system, continuous', 'system', false);
  await scenario('tab, separate', 'tab', true);
  await scenario('tab, continuous', 'tab', false);
  sock.close();

  // --- report ----------------------------------------------------------------------------------------
  const f = (v) => (Number.isFinite(v) ? Math.round(v).toString() : '-');
  const mp = (v) => `${f(percentile(v, 0.5))} / ${f(percentile(v, 0.9))}`;
  console.log(`end of speech to rows on /ws, real engines (whisper base and Gemma 3 1B sizes, built for this processor),`);
  console.log(`${kSentences.length} sentences each; median / p90 in ms:`);
  console.log('  scenario              rows   cut          recognised    translated    whisper (stt_ms)');
  const med = {};
  for (const [name, m] of Object.entries(results)) {
    const col = (key) => m.map((x) => x[key]).filter(Number.isFinite);
    med[name] = { row: percentile(col('row'), 0.5), stt: percentile(col('stt'), 0.5),
      own: percentile(m.map((x) => x.row - x.cut), 0.5),
      tr: percentile(m.slice(1).map((x) => x.done - x.row).filter(Number.isFinite), 0.5) };
    console.log(`  ${name.padEnd(21)} ${String(m.length).padStart(2)}/${kSentences.length}  ${mp(col('cut')).padEnd(12)} ` +
      `${mp(col('row')).padEnd(13)} ${mp(col('done')).padEnd(13)} ${mp(col('stt'))}`);
  }
  console.log(`  partial events on /ws: ${partials}`);
  console.log('goals (ratios of the same run):');
  for (const [name, v] of Object.entries(med)) {
    console.log(`  ${name}: (recognised - cut) / whisper = ${(v.own / v.stt).toFixed(2)} (goal <= 1.5);` +
      ` translated - recognised = ${f(v.tr)} ms after the first (goal <= 500)`);
  }
  for (const src of ['system', 'tab']) {
    const a = med[`${src}, continuous`];
    const b = med[`${src}, separate`];
    console.log(`  ${src}: continuous - separate (recognised) = ${f(a.row - b.row)} ms, one whisper pass = ${f(b.stt)} ms` +
      ` (goal: no more than one pass)`);
  }
  const restarts = corvana.err.filter((l) => l.startsWith('[watchdog]'));
  if (restarts.length) console.log(`  engine restarts: ${restarts.length} (${restarts[0]})`);
} finally {
  await corvana.stop();
  await engines.close();
  await pulse.stop();
  rmSync(work, { recursive: true, force: true });
}
