// The Windows build's Core Audio layer under Wine, which speaks to a private PulseAudio daemon (a null
// sink "spk" and a null source "micnull", fresh XDG_RUNTIME_DIR) through its PulseAudio driver. The
// test program wasapi_test.exe says when it listens; a tone is then played into the sink with paplay
// until it has finished listening.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { wine64 } from '../e2e/engines.mjs';

const require = createRequire(import.meta.url);
const { Pulse, writeWav } = require('../browser/pulse.js');

const buildDir = process.env.CORVANA_WINDOWS_BUILD_DIR;
const exe = path.join(buildDir, 'tests', 'windows', 'wasapi_test.exe');

let pulse;
before(async () => { pulse = await Pulse.start(); });
after(async () => { await pulse?.stop(); });

// Runs the test program with a GoogleTest filter, playing the tone between its "listening" and "done"
// lines. Resolves to its exit code and output.
function runTests(filter) {
  // One second of 440 Hz at half scale.
  const tone = writeWav(pulse.dir, 'tone', Array.from({ length: 48000 }, (_, i) => 0.5 * Math.sin(2 * Math.PI * 440 * i / 48000)));
  return new Promise((resolve, reject) => {
    const child = spawn(wine64, [exe, '--gtest_filter=' + filter], { env: pulse.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let stdout = '';
    let playing = false;
    let player = null;
    let seen = 0;
    // The tone again and again until the program has done listening; then at once silence.
    const play = () => {
      if (!playing) return;
      player = spawn('/usr/bin/paplay', ['-d', 'spk', tone], { env: pulse.env, stdio: 'ignore' });
      player.on('exit', () => { player = null; play(); });
    };
    const quiet = () => {
      playing = false;
      player?.kill('SIGKILL');
    };
    const onText = (chunk) => {
      out += chunk.toString('utf8');
      stdout += chunk.toString('utf8');
      const lines = stdout.split('\n');
      for (; seen < lines.length - 1; seen++) {
        const line = lines[seen].trim();
        if (line === '[wasapi-test] listening' && !playing) {
          playing = true;
          play();
        } else if (line === '[wasapi-test] done') {
          quiet();
        }
      }
    };
    child.stdout.on('data', onText);
    child.stderr.on('data', (c) => { out += c.toString('utf8'); });
    child.on('error', reject);
    child.on('close', (code) => {
      quiet();
      resolve({ code, out });
    });
  });
}

test('endpoints, defaults, the device list, and capture endpoints and capture threads that hear the speaker', { timeout: 180_000 }, async () => {
  const { code, out } = await runTests('-WasapiCapture.TheDefaultSpeakerIsHeardByLoopback');
  assert.equal(code, 0, out);
  assert.match(out, /\[  PASSED  \] \d+ tests/, out);
  assert.doesNotMatch(out, /\[  SKIPPED \]/, out);
});

test('loopback capture of the default speaker', { timeout: 120_000 }, async (t) => {
  const { code, out } = await runTests('WasapiCapture.TheDefaultSpeakerIsHeardByLoopback');
  assert.equal(code, 0, out);
  const skipped = out.match(/Skipped\s*\n(Wine[^\n]*)/);
  if (skipped) t.skip(skipped[1].trim());
  else assert.match(out, /\[  PASSED  \] 1 test\./, out);
});
