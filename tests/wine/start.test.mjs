// Corvana.exe under Wine, end to end: the banner, the hardware and ready lines, the page behind its
// guards, a second program refused on the same data folder, a row and the preferences kept across a
// restart, and the quit route ending the program with exit code 0. Run by tests/wine/run.sh, which
// provides the Wine prefix and a network namespace with loopback only (so every download fails).
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { startCorvana, windowsPath, wine64 } from '../e2e/engines.mjs';

const buildDir = process.env.CORVANA_WINDOWS_BUILD_DIR;
const exe = path.join(buildDir, 'Corvana.exe');
const readyLine = '[ready] Host UI on http://127.0.0.1:8776/ (loopback only, session token protected)';
const closingLine = '[shutdown] Closing Corvana cleanly...';

// The Windows name of a folder of this machine: Wine shows the root of the file system as drive Z.

function startExe(home) {
  return startCorvana({ command: [wine64, exe], args: ['--no-browser', '--no-nmt'], env: { CORVANA_HOME: windowsPath(home) } });
}

// One request on its own connection, written byte for byte (fetch would set Host itself).
function request(method, target, headers = {}, body = '') {
  return new Promise((resolve, reject) => {
    const socket = net.connect(8776, '127.0.0.1');
    let raw = `${method} ${target} HTTP/1.1\r\nConnection: close\r\n`;
    for (const [k, v] of Object.entries({ Host: '127.0.0.1:8776', ...headers })) raw += `${k}: ${v}\r\n`;
    raw += `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const split = text.indexOf('\r\n\r\n');
      resolve({ status: Number(text.slice(9, 12)), body: split < 0 ? '' : text.slice(split + 4) });
    });
    socket.write(raw);
  });
}

const row = {
  seq: 1, start_ms: 1000, end_ms: 1900, source: 'Mic', lang: 'vi', raw: 'Câu số một', vi: 'Câu số một', en: '',
  target_lang: 'en', translated: 'Sentence one', status: 'done', provider: 'Offline NMT', model: 'gemma-3-1b-it-Q4_K_M',
  stt_ms: 120, review: false, gap: false, error: '',
};
const prefs = {
  perf_profile: 'eco', source: 'systemmix', language: 'vi-en', target_lang: 'ja', domain: 'finance', view: 'translated',
  primary_lang: 'source', theme: 'light', font_size: 40, save_audio_recovery: true, custom_glossary: 'BIM = mô hình',
};

test('Corvana.exe starts, guards its page, keeps its data folder to itself and quits with code 0', { timeout: 300_000 }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvana-wine-'));
  // A folder name beyond ASCII: the path travels as UTF-16 inside the program and as UTF-8 on the console.
  const home = path.join(dir, 'dữ liệu');
  try {
    const first = startExe(home);
    await first.ready;
    const all = () => `${first.out.join('\n')}\n${first.err.join('\n')}`;
    assert.deepEqual(first.out.slice(0, 4), [
      '='.repeat(60), '  CORVANA v3.2.0 — Local-First Meeting Interpreter', `  Data Dir: ${windowsPath(home)}`, '='.repeat(60),
    ], all());
    assert.match(first.out[4], /^\[hw\] CPU logical cores: [1-9][0-9]* \| .+$/, all());
    assert.ok(existsSync(path.join(home, 'logs')), 'the logs folder is made under the data folder');
    // The Windows asset table is the one compiled in; without network its first file cannot be had.
    assert.match(first.err[0] ?? '', /^\[asset\] Could not get sherpa-onnx-v[0-9.]+-win-x64-[^:]+\.tar\.bz2: download sherpa-onnx-v[0-9.]+-win-x64-.+: .+$/, all());
    assert.ok(first.out.some((l) => l.startsWith('[ready] Topology: ')), all());
    assert.equal(first.out.at(-1), readyLine, all());

    const page = await request('GET', '/');
    assert.equal(page.status, 200);
    const token = page.body.match(/"([0-9a-f]{48})"/)?.[1];
    assert.ok(token, 'the main page carries the session token');
    assert.deepEqual(await request('GET', '/', { Host: 'localhost:8776' }), { status: 403, body: 'Invalid host' });
    assert.deepEqual(await request('POST', '/api/quit'), { status: 403, body: 'Invalid session token' });

    // A second program on the same data folder stops before it downloads anything.
    const second = startExe(home);
    assert.equal(await second.exited, 101);
    assert.ok(second.err.some((l) => l === `Data folder ${windowsPath(home)} is in use by another Corvana — close previous Corvana first`),
      second.err.join('\n'));

    const auth = { 'X-Corvana-Token': token, 'Content-Type': 'application/json' };
    assert.equal((await request('POST', '/api/session/row', auth, JSON.stringify(row))).status, 200);
    assert.equal((await request('POST', '/api/preferences', auth, JSON.stringify(prefs))).status, 200);
    assert.deepEqual(JSON.parse(readFileSync(path.join(home, 'preferences.json'), 'utf8')), prefs);

    assert.deepEqual(await request('POST', '/api/quit', { 'X-Corvana-Token': token }), { status: 200, body: '{"ok":true}' });
    assert.equal(await first.exited, 0, all());
    assert.equal(first.out.at(-1), closingLine, all());

    // The journal and the preferences written above are what the next start finds.
    const again = startExe(home);
    await again.ready;
    const token2 = (await request('GET', '/')).body.match(/"([0-9a-f]{48})"/)?.[1];
    const session = JSON.parse((await request('GET', '/api/session', { 'X-Corvana-Token': token2 })).body);
    assert.deepEqual(session, [row]);
    assert.equal((await request('POST', '/api/quit', { 'X-Corvana-Token': token2 })).status, 200);
    assert.equal(await again.exited, 0);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
