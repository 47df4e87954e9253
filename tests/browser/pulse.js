// A private PulseAudio daemon for the listening tests: a fresh XDG_RUNTIME_DIR (also its HOME), a null
// sink "spk" whose monitor is what "system" captures, and a null source "micnull" for "mic". Programs
// started with `pulse.env` (corvana, paplay, pactl) talk to it and to nothing else.
//
// A null sink renders in blocks of the longest latency nobody asked to shorten (2 s), so a monitor opened
// on an idle sink could wait that long for its first data. A sound card renders in short periods all the
// time; to behave like one, each sink here keeps one low-latency listener on its monitor, and the daemon
// is ready once that listener hears the sink.
'use strict';

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function run(file, args, env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${file} ${args.join(' ')}: ${err.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

async function waitForBytes(file, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (fs.statSync(file).size > 0) return;
    } catch (_) { /* not there yet */ }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 20));
  }
}

class Pulse {
  constructor(dir) {
    this.dir = dir;
    this.env = Object.assign({}, process.env, { XDG_RUNTIME_DIR: dir });
    delete this.env.PULSE_SERVER;
    this.listeners = [];
  }

  static async start() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvana-pulse-'));
    const p = new Pulse(dir);
    await run('/usr/bin/pulseaudio', [
      '--daemonize=yes', '--exit-idle-time=-1', '-n', '--load=module-native-protocol-unix',
      '--load=module-null-sink sink_name=spk', '--load=module-null-source source_name=micnull',
    ], Object.assign({}, p.env, { HOME: dir }));
    await p.keepRendering('spk');
    return p;
  }

  async keepRendering(sink) {
    const heard = path.join(this.dir, sink + '.monitor.raw');
    const out = fs.openSync(heard, 'w');
    const child = spawn('/usr/bin/parec', ['-d', sink + '.monitor', '--latency-msec=20', '--format=s16le',
      '--rate=8000', '--channels=1'], { env: this.env, stdio: ['ignore', out, 'ignore'] });
    fs.closeSync(out);
    this.listeners.push(child);
    await waitForBytes(heard, 'the monitor of ' + sink);
  }

  // The daemon's process id, as it wrote it into its runtime folder.
  pid() {
    return Number(fs.readFileSync(path.join(this.dir, 'pulse', 'pid'), 'utf8').trim());
  }

  pactl(...args) {
    return run('/usr/bin/pactl', args, this.env);
  }

  // Loads a module; resolves to its index.
  async loadModule(name, ...args) {
    return (await this.pactl('load-module', name, ...args)).trim();
  }

  // Plays a sound file into a sink; resolves once it has been played out.
  play(file, sink = 'spk') {
    return run('/usr/bin/paplay', ['-d', sink, file], this.env);
  }

  async stop() {
    for (const l of this.listeners) l.kill('SIGKILL');
    try {
      await run('/usr/bin/pulseaudio', ['-k'], this.env);
    } catch (_) { /* already gone */ }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Writes speech made by espeak-ng (16-bit mono WAV) and resolves to the file's path.
async function speak(dir, name, text, voice = 'vi') {
  const file = path.join(dir, name + '.wav');
  await run('/usr/bin/espeak-ng', ['-v', voice, '-s', '150', '-w', file, text], process.env);
  return file;
}

// Writes `samples` (numbers in -1..1, one channel at `rate` Hz) as a 16-bit mono WAV file for paplay and
// returns its path.
function writeWav(dir, name, samples, rate = 48000) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => data.writeInt16LE(Math.round(v * 32767), i * 2));
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  const file = path.join(dir, name + '.wav');
  fs.writeFileSync(file, Buffer.concat([head, data]));
  return file;
}

module.exports = { Pulse, speak, writeWav };
