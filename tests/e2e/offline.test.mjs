// A start where no engine file can be downloaded: each file is named with its reason, one line names
// the missing engines and where their files go, and the program serves all the same.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { startCorvana } from './engines.mjs';

const buildDir = process.env.CORVANA_BUILD_DIR;

// A loopback port with nothing listening on it: every download is refused.
async function deadPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test('without network every missing file and engine is named, and the page is served', { timeout: 120_000 }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvana-offline-'));
  try {
    const base = `http://127.0.0.1:${await deadPort()}/`;
    const spec = (file) => ({ file_name: file, url: base + file, sha256: 'a'.repeat(64), max_bytes: 1 << 20 });
    const none = (file) => ({ file_name: file, url: '', sha256: '0'.repeat(64), max_bytes: 1 });
    const files = ['sherpa-onnx-v2.0.1-linux-x64-shared-no-tts.tar.bz2', 'sherpa-onnx-zipformer-vi-30M-int8-2026-02-09.tar.bz2',
      'whisper-bin-ubuntu-x64.tar.gz', 'ggml-base-q5_1.bin', 'gemma-3-1b-it-Q4_K_M.gguf'];
    const table = {
      sherpa_runtime: spec(files[0]),
      zipformer_model: spec(files[1]),
      whisper_cuda_runtime: none('whisper-cuda-bin.tar.gz'),
      whisper_turbo_model: none('ggml-large-v3-turbo-q5_0.bin'),
      phowhisper_model: none('ggml-phowhisper-small-q5_0.bin'),
      whisper_blas_runtime: none('whisper-blas-bin.tar.gz'),
      whisper_cpu_runtime: spec(files[2]),
      whisper_base_model: spec(files[3]),
      gemma_model: spec(files[4]),
      llama_vulkan_runtime: spec('llama-b12819-bin-ubuntu-vulkan-x64.tar.gz'),
      llama_cpu_runtime: spec('llama-b12202-bin-ubuntu-x64.tar.gz'),
      sherpa_marker: 'sherpa-onnx-v2.0.1-linux-x64-shared-no-tts/bin/sherpa-onnx-offline-websocket-server',
      zipformer_marker: 'sherpa-onnx-zipformer-vi-30M-int8-2026-02-09/encoder.int8.onnx',
    };
    writeFileSync(path.join(dir, 'asset-table.json'), JSON.stringify(table));
    const home = path.join(dir, 'home');
    mkdirSync(path.join(dir, 'app-data'));
    const env = { CORVANA_E2E_ASSET_TABLE: path.join(dir, 'asset-table.json'), CORVANA_HOME: home, LOCALAPPDATA: path.join(dir, 'app-data') };

    const run = startCorvana({ buildDir, env, args: ['--no-browser'], cwd: dir });
    await run.ready;
    const err = run.err.join('\n');
    // One line per file, in the order they were asked for, each with the client's reason.
    const could = run.err.filter((l) => l.startsWith('[asset] Could not get '));
    assert.deepEqual(could.map((l) => l.slice('[asset] Could not get '.length).split(':')[0]), files, err);
    for (const [i, line] of could.entries()) {
      assert.match(line, new RegExp(`^\\[asset\\] Could not get ${files[i].replaceAll('.', '\\.')}: download ${files[i].replaceAll('.', '\\.')}: .+`), line);
    }
    assert.ok(run.err.some((l) => l.startsWith('[asr] Zipformer download error: Err(')), err);
    assert.equal(run.err.at(-1), `[asset] Missing engines: Zipformer-VI, Whisper, Offline NMT; their files go in ${home}/assets `
      + `(archives are unpacked into ${home}/runtimes): place them there by hand and start again`, err);
    assert.ok(run.out.includes('[ready] Topology: VI: none · EN/Auto: none (none) · Dịch offline: Browser Translator'), run.out.join('\n'));

    const page = await fetch('http://127.0.0.1:8776/', { headers: { Host: '127.0.0.1:8776' } });
    assert.equal(page.status, 200);
    assert.equal(await run.stop(), 0);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
