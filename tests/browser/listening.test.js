// The page's listening controls against the real routes and a private PulseAudio daemon: the device list,
// the audio test, start and stop with the level meters, a device lost during a run, and browser-tab audio.
'use strict';

const { test, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { Pulse, writeWav } = require('./pulse');

const MIC_QUIET = 'Thiết bị Mic đã mở thành công (hiện đang yên lặng — hãy nói thử gần mic).';
const CALL_HEARD = 'Đã nhận tốt tín hiệu âm thanh cuộc họp WASAPI.';

let pulse;
const suite = h.useCorvanaAndBrowser(async () => {
  pulse = await Pulse.start();
  return { env: { XDG_RUNTIME_DIR: pulse.dir } };
});
after(async () => { if (pulse) await pulse.stop(); });
let corvana;
let context;

beforeEach(async () => {
  corvana = suite.corvana;
  if (context) await context.close();
  await corvana.api('POST', '/api/stop');
  await corvana.clear();
  await corvana.api('POST', '/api/preferences', {});
  context = await h.newContext(suite.browser);
});

// A 440 Hz tone at half scale as a 16-bit mono WAV file for paplay.
function toneFile(name, seconds) {
  const rate = 48000;
  const samples = Array.from({ length: Math.round(rate * seconds) }, (_, i) => 0.5 * Math.sin(2 * Math.PI * 440 * i / rate));
  return writeWav(pulse.dir, name, samples, rate);
}

async function statusIs(page, text) {
  await page.waitForFunction(t => document.getElementById('statusText').textContent === t, text, { timeout: 15000 });
}

async function meterWidth(page, id) {
  return page.evaluate(i => parseFloat(document.getElementById(i).style.width || '0'), id);
}

test('the microphone choice lists the sound server\'s sources with the default marked', async () => {
  const page = await h.openMain(context);
  assert.deepEqual(await page.$$eval('#micDeviceSelect option', o => o.map(x => [x.value, x.textContent])),
    [['', 'Mặc định Windows'], ['micnull', 'Null Input (Mặc định)']]);
  const devices = (await corvana.api('GET', '/api/devices')).json;
  assert.deepEqual(devices, [
    { id: 'micnull', name: 'Null Input', kind: 'input', is_default: true },
    { id: 'spk', name: 'Null Output', kind: 'output', is_default: true },
  ]);
  assert.deepEqual(page.problems, []);
});

test('the audio test opens the chosen source and says what it heard', async () => {
  const page = await h.openMain(context);
  await page.click('#audioCheckBtn');
  await statusIs(page, MIC_QUIET);
  assert.equal(await page.textContent('#audioCheckBtn'), 'Thử âm thanh');

  await page.click('.tick-pill[data-val="system"]');
  const playing = pulse.play(toneFile('check', 2.5));
  await page.click('#audioCheckBtn');
  await statusIs(page, CALL_HEARD);
  await playing;
});

test('start and stop run the real capture, and the meter follows what the speakers play', async () => {
  const page = await h.openMain(context);
  await page.click('.tick-pill[data-val="system"]');
  await page.click('#startBtn');
  await page.waitForSelector('#stopBtn', { state: 'visible' });
  await statusIs(page, 'Đang nghe');
  assert.equal((await corvana.api('GET', '/api/ready')).json.running, true);
  assert.equal(await meterWidth(page, 'partnerMeterFill'), 0);

  const playing = pulse.play(toneFile('run', 1.5));
  await h.waitFor(async () => (await meterWidth(page, 'partnerMeterFill')) >= 100, 'the partner meter', 10000);
  await playing;
  await h.waitFor(async () => (await meterWidth(page, 'partnerMeterFill')) === 0, 'the meter falling back', 10000);

  await page.click('#stopBtn');
  await page.waitForSelector('#startBtn', { state: 'visible' });
  await statusIs(page, 'Sẵn sàng');
  const ready = (await corvana.api('GET', '/api/ready')).json;
  assert.equal(ready.running, false);
  assert.ok(ready.elapsed_ms >= 1500, String(ready.elapsed_ms));
  assert.match(corvana.stdout, /\[wasapi:partner\] LIVE \(loopback=true, rate=\d+Hz, ch=2\)/);
  assert.deepEqual(page.problems, []);
});

test('a start that a stop overtakes while the sound server is frozen leaves the page stopped, as the server is', async () => {
  const page = await h.openMain(context);
  await page.click('.tick-pill[data-val="system"]');
  const lives = (corvana.stdout.match(/\[wasapi:partner\] LIVE /g) || []).length;
  const daemon = pulse.pid();
  process.kill(daemon, 'SIGSTOP');
  try {
    await page.click('#startBtn');
    // The start has taken the run and waits for the sound server; another window stops the run.
    await h.waitFor(async () => (await corvana.api('GET', '/api/ready')).json.running === true, 'the start to take the run');
    assert.equal((await corvana.api('POST', '/api/stop')).status, 200);
  } finally {
    process.kill(daemon, 'SIGCONT');
  }
  await page.waitForFunction(() => !document.getElementById('startBtn').disabled, null, { timeout: 15000 });
  assert.equal((await corvana.api('GET', '/api/ready')).json.running, false);
  await page.waitForSelector('#stopBtn', { state: 'hidden' });
  await page.waitForSelector('#startBtn', { state: 'visible' });
  await statusIs(page, 'Sẵn sàng');
  assert.equal(await page.isHidden('#liveStrip'), true);
  assert.equal((corvana.stdout.match(/\[wasapi:partner\] LIVE /g) || []).length, lives, 'the stopped run opened its device');
  assert.deepEqual(page.problems, []);
});

test('a microphone that goes away during a run shows as a warning', async () => {
  const module = await pulse.loadModule('module-null-source', 'source_name=desk', 'description=Desk');
  const page = await h.openMain(context);
  await page.click('#settingsBtn');
  await page.selectOption('#micDeviceSelect', 'desk');
  await page.click('#closeSettingsBtn');
  await page.click('#startBtn');
  await page.waitForSelector('#stopBtn', { state: 'visible' });
  await h.waitFor(() => corvana.stdout.includes('[wasapi:mic] LIVE'), 'the microphone thread');
  await pulse.pactl('unload-module', module);
  await page.waitForFunction(() => document.getElementById('statusText').textContent
    .startsWith('Thiết bị mic: Mất kết nối thiết bị âm thanh ('), null, { timeout: 15000 });
  assert.equal(await page.getAttribute('#statusLed', 'class'), 'status-led warn');
  assert.match(corvana.stderr, /\[wasapi:mic\] capture stopped: Mất kết nối thiết bị âm thanh \(.+\)/);
  // The run itself goes on until the page stops it.
  assert.equal((await corvana.api('GET', '/api/ready')).json.running, true);
  await page.click('#stopBtn');
  await page.waitForSelector('#startBtn', { state: 'visible' });
});

test('browser-tab audio goes to the server over the socket and comes back as the meter', async () => {
  const page = await h.openMain(context, {
    setup: p => p.addInitScript(() => {
      // A tab that plays a loud tone.
      navigator.mediaDevices.getDisplayMedia = async () => {
        const ctx = new AudioContext({ sampleRate: 16000 });
        const osc = ctx.createOscillator();
        osc.frequency.value = 1000;
        const gain = ctx.createGain();
        gain.gain.value = 0.5;
        const dest = ctx.createMediaStreamDestination();
        osc.connect(gain).connect(dest);
        osc.start();
        return dest.stream;
      };
    }),
  });
  await page.click('.tick-pill[data-val="tab"]');
  const lives = (corvana.stdout.match(/\] LIVE /g) || []).length;
  await page.click('#startBtn');
  await page.waitForSelector('#stopBtn', { state: 'visible' });
  await h.waitFor(async () => (await meterWidth(page, 'partnerMeterFill')) >= 100, 'the tab meter', 10000);
  assert.equal((await corvana.api('GET', '/api/ready')).json.running, true);
  assert.equal((corvana.stdout.match(/\] LIVE /g) || []).length, lives);  // no capture thread for a tab
  await page.click('#stopBtn');
  await page.waitForSelector('#startBtn', { state: 'visible' });
});
