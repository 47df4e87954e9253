// Stand-in engines for end-to-end runs of corvana-e2e: packs our fake whisper.cpp, sherpa-onnx and
// llama.cpp servers into archives laid out like the published Linux builds, serves them and the
// stand-in model files from a local HTTP server, and writes the asset table that points at them.
// With `real`, the real whisper-server and llama-server and their models take the stand-ins' places
// (the engine suite); the sherpa-onnx stand-in stays. With `windows`, the archives are laid out like
// the published Windows builds (zip files, programs ending in .exe) around the Windows stand-ins,
// for Corvana-e2e.exe under Wine, and every path the program or an engine reads is written as Wine
// names it (drive Z: is the root of this machine's file system).
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, createReadStream, mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync, rmSync, chmodSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const ZIPFORMER_DIR = 'sherpa-onnx-zipformer-vi-30M-int8-2026-02-09';

// The published builds' names and layouts, per system.
const LAYOUTS = {
  linux: {
    exe: '',
    sherpaDir: 'sherpa-onnx-v2.0.1-linux-x64-shared-no-tts',
    whisperRuntimes: { whisper_cpu_runtime: 'whisper-bin-ubuntu-x64.tar.gz' },
    llamaRuntimes: { llama_cpu_runtime: ['b12202', 'llama-b12202-bin-ubuntu-x64.tar.gz'],
      llama_vulkan_runtime: ['b12819', 'llama-b12819-bin-ubuntu-vulkan-x64.tar.gz'] },
    none: { whisper_blas_runtime: 'whisper-blas-bin.tar.gz' },
  },
  windows: {
    exe: '.exe',
    sherpaDir: 'sherpa-onnx-v2.0.3-win-x64-shared-MD-Release-no-tts',
    // whisper.cpp's zip files hold the server in a Release folder.
    whisperRuntimes: { whisper_blas_runtime: 'whisper-v1.9.2-blas-x64.zip', whisper_cpu_runtime: 'whisper-v1.8.3-x64.zip' },
    llamaRuntimes: { llama_cpu_runtime: ['b12810', 'llama-b12810-bin-win-cpu-x64.zip'],
      llama_vulkan_runtime: ['b12819', 'llama-b12819-bin-win-vulkan-x64.zip'] },
    none: {},
  },
};

// Wine's name of a path of this machine: drive Z: is the root of its file system.
export const windowsPath = (unixPath) => 'Z:' + unixPath.replaceAll('/', '\\');
// How the program and the engines name a path of this machine: as it is, or as Wine shows it.
const asSeen = (windows, unixPath) => (windows ? windowsPath(unixPath) : unixPath);
// The Wine loader the Windows suites run programs with.
export const wine64 = process.env.CORVANA_WINE64 ?? '/usr/lib/wine/wine64';

// Packs the folder `name` inside `from` into `archive`: tar with bzip2 or gzip, or zip.
function pack(archive, from, name) {
  if (archive.endsWith('.zip')) {
    execFileSync('/usr/bin/python3', ['-m', 'zipfile', '-c', archive, name], { cwd: from });
  } else {
    execFileSync('tar', [archive.endsWith('.bz2') ? '-cjf' : '-czf', archive, '-C', from, name]);
  }
}

function sha256(file) {
  return createHash('sha256').update(readFileSync(file)).digest('hex');
}

function installProgram(from, to) {
  mkdirSync(path.dirname(to), { recursive: true });
  copyFileSync(from, to);
  chmodSync(to, 0o755);
}

// Builds the archives and model files in `dir`; returns the table entries keyed by table member.
// `real`: { whisperServer, llamaServer, whisperModel, gemmaModel } paths, or undefined.
function buildFiles(buildDir, dir, knobs, real, windows) {
  const layout = LAYOUTS[windows ? 'windows' : 'linux'];
  const fake = (name) => path.join(buildDir, 'tests', 'fakes', name, `fake_${name}_server${layout.exe}`);
  const stage = path.join(dir, 'stage');
  const serve = path.join(dir, 'serve');
  mkdirSync(serve, { recursive: true });
  const files = {};

  // sherpa-onnx runtime: <top>/bin/<server>, <top>/lib/
  const sherpaDir = layout.sherpaDir;
  installProgram(fake('sherpa'), path.join(stage, 'sherpa', sherpaDir, 'bin', `sherpa-onnx-offline-websocket-server${layout.exe}`));
  mkdirSync(path.join(stage, 'sherpa', sherpaDir, 'lib'), { recursive: true });
  files.sherpa_runtime = `${sherpaDir}.tar.bz2`;
  pack(path.join(serve, files.sherpa_runtime), path.join(stage, 'sherpa'), sherpaDir);

  // Zipformer model folder; the stand-in reads its knobs from fake.conf beside tokens.txt.
  const zdir = path.join(stage, 'zip', ZIPFORMER_DIR);
  mkdirSync(zdir, { recursive: true });
  for (const f of ['encoder.int8.onnx', 'decoder.onnx', 'joiner.int8.onnx', 'bpe.model', 'tokens.txt']) writeFileSync(path.join(zdir, f), `${f}\n`);
  writeFileSync(path.join(zdir, 'bpe.vocab'), '▁XIN\t-1\n▁CHÀO\t-2\n');
  writeFileSync(path.join(zdir, 'fake.conf'), `record_dir=${asSeen(windows, path.join(dir, 'sherpa-records'))}\n${knobs.sherpa ?? ''}`);
  mkdirSync(path.join(dir, 'sherpa-records'), { recursive: true });
  files.zipformer_model = `${ZIPFORMER_DIR}.tar.bz2`;
  pack(path.join(serve, files.zipformer_model), path.join(stage, 'zip'), ZIPFORMER_DIR);

  // whisper.cpp builds: whisper-server at the top of the Linux archive, in Release/ in the Windows ones.
  for (const [member, name] of Object.entries(layout.whisperRuntimes)) {
    const top = windows ? 'Release' : `whisper-server${layout.exe}`;
    const program = windows ? path.join(stage, member, top, `whisper-server${layout.exe}`) : path.join(stage, member, top);
    installProgram(real?.whisperServer ?? fake('whisper'), program);
    files[member] = name;
    pack(path.join(serve, name), path.join(stage, member), top);
  }
  mkdirSync(path.join(dir, 'whisper-records'), { recursive: true });
  files.whisper_base_model = 'ggml-base-q5_1.bin';
  if (real) copyFileSync(real.whisperModel, path.join(serve, 'ggml-base-q5_1.bin'));
  else writeFileSync(path.join(serve, 'ggml-base-q5_1.bin'), `record_dir=${asSeen(windows, path.join(dir, 'whisper-records'))}\n${knobs.whisper ?? ''}`);

  // llama.cpp builds: llama-<tag>/llama-server.
  for (const [member, [tag, name]] of Object.entries(layout.llamaRuntimes)) {
    installProgram(real?.llamaServer ?? fake('llama'), path.join(stage, tag, `llama-${tag}`, `llama-server${layout.exe}`));
    files[member] = name;
    pack(path.join(serve, name), path.join(stage, tag), `llama-${tag}`);
  }
  files.gemma_model = 'gemma-3-1b-it-Q4_K_M.gguf';
  if (real) copyFileSync(real.gemmaModel, path.join(serve, 'gemma-3-1b-it-Q4_K_M.gguf'));
  // (The llama stand-in reads a backslash in a value as an escape: its path keeps forward slashes.)
  else writeFileSync(path.join(serve, 'gemma-3-1b-it-Q4_K_M.gguf'), `record=${windows ? 'Z:' : ''}${path.join(dir, 'llama-records.jsonl')}\n${knobs.llama ?? ''}`);

  return { serve, files, layout };
}

// Starts the stand-in engine server. Returns { env, dir, baseUrl, requests, close() }:
// `env` holds what corvana-e2e needs (the asset table, a data folder and an app-data folder of its own).
export async function startStandInEngines({ buildDir, knobs = {}, real, windows = false } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvana-e2e-'));
  const { serve, files, layout } = buildFiles(buildDir, dir, knobs, real, windows);
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const name = decodeURIComponent(req.url.slice(1));
    const file = path.join(serve, path.basename(name));
    try {
      const size = statSync(file).size;
      res.writeHead(200, { 'Content-Length': size, 'Content-Type': 'application/octet-stream' });
      createReadStream(file).pipe(res);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const baseUrl = `http://127.0.0.1:${server.address().port}/`;

  const none = (file) => ({ file_name: file, url: '', sha256: '0'.repeat(64), max_bytes: 1 });
  const spec = (member) => {
    const file = files[member];
    const full = path.join(serve, file);
    return { file_name: file, url: baseUrl + file, sha256: sha256(full), max_bytes: statSync(full).size * 2 + 1024 };
  };
  const table = {
    sherpa_runtime: spec('sherpa_runtime'),
    zipformer_model: spec('zipformer_model'),
    whisper_cuda_runtime: none('whisper-cuda-bin.tar.gz'),
    whisper_turbo_model: none('ggml-large-v3-turbo-q5_0.bin'),
    phowhisper_model: none('ggml-phowhisper-small-q5_0.bin'),
    whisper_blas_runtime: files.whisper_blas_runtime ? spec('whisper_blas_runtime') : none(layout.none.whisper_blas_runtime),
    whisper_cpu_runtime: spec('whisper_cpu_runtime'),
    whisper_base_model: spec('whisper_base_model'),
    gemma_model: spec('gemma_model'),
    llama_vulkan_runtime: spec('llama_vulkan_runtime'),
    llama_cpu_runtime: spec('llama_cpu_runtime'),
    sherpa_marker: `${layout.sherpaDir}/bin/sherpa-onnx-offline-websocket-server${layout.exe}`,
    zipformer_marker: `${ZIPFORMER_DIR}/encoder.int8.onnx`,
  };
  const tablePath = path.join(dir, 'asset-table.json');
  writeFileSync(tablePath, JSON.stringify(table, null, 2));
  const home = path.join(dir, 'home');
  const localAppData = path.join(dir, 'local-app-data');
  mkdirSync(localAppData, { recursive: true });
  return {
    dir,
    baseUrl,
    requests,
    llamaRecords: path.join(dir, 'llama-records.jsonl'),
    env: { CORVANA_E2E_ASSET_TABLE: asSeen(windows, tablePath), CORVANA_HOME: asSeen(windows, home),
      LOCALAPPDATA: asSeen(windows, localAppData) },
    close: () => new Promise((resolve) => server.close(() => { rmSync(dir, { recursive: true, force: true }); resolve(); })),
  };
}

// Starts <buildDir>/corvana-e2e with the given extra arguments and environment; resolves once the
// "[ready] Host UI" line is out. The result collects standard output and error lines. `command`
// starts another program instead, with arguments of its own before `args` (Wine and Corvana.exe).
export function startCorvana({ buildDir, env = {}, args = ['--no-browser'], cwd, command } = {}) {
  const [program, ...lead] = command ?? [path.join(buildDir, 'corvana-e2e')];
  const child = spawn(program, [...lead, ...args], {
    env: { ...process.env, ...env },
    cwd: cwd ?? os.tmpdir(),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = [];
  const err = [];
  const collect = (stream, lines) => {
    let pending = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        lines.push(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
      }
    });
  };
  collect(child.stdout, out);
  collect(child.stderr, err);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? 128 + os.constants.signals[signal])));
  const ready = new Promise((resolve, reject) => {
    const timer = setInterval(() => {
      if (out.some((l) => l.startsWith('[ready] Host UI on '))) { clearInterval(timer); resolve(); }
    }, 20);
    exited.then((code) => { clearInterval(timer); reject(new Error(`${path.basename(lead.at(-1) ?? program)} exited with ${code}\n${out.join('\n')}\n${err.join('\n')}`)); });
  });
  ready.catch(() => {});  // a start that is meant to fail is awaited through `exited`
  return {
    child, out, err, exited, ready,
    // The session token, read from the page the binary serves.
    async token() {
      const html = await (await fetch('http://127.0.0.1:8776/', { headers: { Host: '127.0.0.1:8776' } })).text();
      const m = html.match(/[0-9a-f]{48}/);
      return m ? m[0] : null;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGINT');
      return exited;
    },
  };
}
