// Corvana-e2e.exe under Wine with the Windows stand-in engines, provisioned from a local server as
// the Windows builds are published (zip files, .exe programs): every engine starts as a Windows
// process from the command line the program builds, translation goes through the started engine, and
// no engine outlives the program, whether it quits or is killed.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { startCorvana, startStandInEngines, wine64 } from '../e2e/engines.mjs';
import { ENGINE_PROGRAMS, processesGone, windowsProcesses } from './windows_processes.mjs';

const buildDir = process.env.CORVANA_WINDOWS_BUILD_DIR;
const exe = path.join(buildDir, 'Corvana-e2e.exe');

async function translate(token, text) {
  const reply = await fetch('http://127.0.0.1:8776/api/translate', {
    method: 'POST',
    headers: { Host: '127.0.0.1:8776', 'Content-Type': 'application/json', 'X-Corvana-Token': token },
    body: JSON.stringify({ text, src_lang: 'vi', tgt_lang: 'en' }),
  });
  return { status: reply.status, body: await reply.json() };
}

test('the stand-in engines run as Windows processes and end with the program, quit or killed', { timeout: 300_000 }, async () => {
  const engines = await startStandInEngines({ buildDir, windows: true });
  const marker = `CORVANA_HOME=${engines.env.CORVANA_HOME}`;
  const started = [];
  const start = () => {
    const app = startCorvana({ command: [wine64, exe], env: engines.env, args: ['--no-browser'], cwd: engines.dir });
    started.push(app);
    return app;
  };
  try {
    const first = start();
    await first.ready;
    const all = () => `${first.out.join('\n')}\n${first.err.join('\n')}`;
    assert.ok(first.out.includes('[asr] Zipformer-VI-30M-INT8 ready (CPU-ONNX, ~29ms/clip, 0 MB VRAM)'), all());
    assert.ok(first.out.includes('[asr] Whisper base-q5_1 ready (CPU BLAS, audio_ctx=0)'), all());
    const topology = first.out.find((l) => l.startsWith('[ready] Topology: '));
    assert.match(topology ?? '', /^\[ready\] Topology: VI: Zipformer-VI CPU · EN\/Auto: base-q5_1 \(BLAS\) · Dịch offline: gemma-3-1b-it-Q4_K_M \((CPU|Vulkan-GPU)\)$/, all());

    // The three engines, started from the runtimes folder with the command lines the program builds.
    const running = windowsProcesses(ENGINE_PROGRAMS, marker);
    assert.deepEqual(running.map((p) => p.argv[0].split(/[\\/]/).at(-1)).sort(), [...ENGINE_PROGRAMS].sort(), JSON.stringify(running));
    const argv = (program) => running.find((p) => p.argv[0].endsWith(program)).argv.slice(1);
    const whisper = argv('whisper-server.exe');
    assert.deepEqual(whisper, ['-m', '..\\..\\assets\\ggml-base-q5_1.bin', '--host', '127.0.0.1', '--port', whisper[5],
      '-t', whisper[7], '-l', 'auto', '-nt', '-sns', '-ng']);
    const llama = argv('llama-server.exe');
    assert.deepEqual(llama, ['-m', '..\\..\\assets\\gemma-3-1b-it-Q4_K_M.gguf', '--host', '127.0.0.1', '--port', llama[5],
      '-c', '1024', '-np', '1', '-fa', 'on', '-t', llama[13], '-ngl', llama[15]]);
    // The model files in the model folder, named with Windows' separator throughout.
    const model = '..\\..\\sherpa-onnx-zipformer-vi-30M-int8-2026-02-09\\';
    assert.deepEqual(argv('sherpa-onnx-offline-websocket-server.exe').filter((a) => a.includes(model.slice(0, 6))), [
      `--tokens=${model}tokens.txt`, `--encoder=${model}encoder.int8.onnx`, `--decoder=${model}decoder.onnx`,
      `--joiner=${model}joiner.int8.onnx`, `--bpe-vocab=${model}bpe.vocab`, `--hotwords-file=${model}hotwords_vi.txt`]);

    const token = await first.token();
    const reply = await translate(token, 'Xin chào');
    assert.equal(reply.status, 200, JSON.stringify(reply.body));
    assert.equal(reply.body.translated, 'Hello.');

    assert.deepEqual(await fetch('http://127.0.0.1:8776/api/quit', { method: 'POST', headers: { Host: '127.0.0.1:8776', 'X-Corvana-Token': token } })
      .then((r) => r.status), 200);
    assert.equal(await first.exited, 0, all());
    assert.deepEqual(await processesGone(ENGINE_PROGRAMS, marker), [], 'engines end when the program quits');

    // Killed outright: the kill-on-close jobs end the engines all the same.
    const second = start();
    await second.ready;
    assert.equal(windowsProcesses(ENGINE_PROGRAMS, marker).length, 3);
    second.child.kill('SIGKILL');
    await second.exited;
    assert.deepEqual(await processesGone(ENGINE_PROGRAMS, marker), [], 'engines end when the program is killed');
  } finally {
    for (const app of started) app.child.kill('SIGKILL');
    await engines.close();
  }
});
