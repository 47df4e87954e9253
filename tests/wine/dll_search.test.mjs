// Corvana.exe takes the system DLLs it needs from the system folder only. Windows looks for a DLL
// that is not one of its known DLLs beside the program first, so a program started from a
// Downloads folder could be made to load a DLL that somebody left there. Wine prefers its own
// built-in DLLs; told to prefer files (WINEDLLOVERRIDES "n,b"), it searches as Windows does.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { startCorvana, windowsPath, wine64 } from '../e2e/engines.mjs';

const buildDir = process.env.CORVANA_WINDOWS_BUILD_DIR;
// The system DLLs Corvana.exe uses that are not known DLLs, under the names it asks for.
const planted = ['bcrypt.dll', 'IPHLPAPI.DLL', 'MSWSOCK.dll', 'PROPSYS.dll', 'WINHTTP.dll'];

test('a DLL planted beside Corvana.exe under a system DLL\'s name is never loaded', { timeout: 300_000 }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvana-planted-'));
  try {
    const folder = path.join(dir, 'Downloads');
    mkdirSync(folder);
    copyFileSync(path.join(buildDir, 'Corvana.exe'), path.join(folder, 'Corvana.exe'));
    for (const name of planted) copyFileSync(path.join(buildDir, 'tests', 'windows', 'planted.dll'), path.join(folder, name));
    const overrides = `${process.env.WINEDLLOVERRIDES ?? ''};bcrypt,iphlpapi,mswsock,propsys,winhttp=n,b`;
    const app = startCorvana({
      command: [wine64, path.join(folder, 'Corvana.exe')], args: ['--no-browser', '--no-nmt'], cwd: folder,
      env: { CORVANA_HOME: windowsPath(path.join(dir, 'home')), WINEDLLOVERRIDES: overrides },
    });
    await app.ready;
    // The page is served (a connection accepted), the downloads were tried (through WinHTTP), and the
    // session token was drawn (through BCrypt): each of those DLLs has been loaded by now.
    const token = await app.token();
    assert.ok(token, `${app.out.join('\n')}\n${app.err.join('\n')}`);
    assert.ok(app.err.some((l) => l.startsWith('[asset] Could not get ')), app.err.join('\n'));
    const quit = await fetch('http://127.0.0.1:8776/api/quit', { method: 'POST', headers: { Host: '127.0.0.1:8776', 'X-Corvana-Token': token } });
    assert.equal(quit.status, 200);
    assert.equal(await app.exited, 0);
    assert.deepEqual(readdirSync(folder).filter((f) => f.endsWith('.loaded')), []);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
