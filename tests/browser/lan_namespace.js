// Runs a test file inside a network namespace of its own, so the LAN share finds a LAN address: loopback
// up and one interface holding 192.0.2.10/24 with the default route through it. Nothing can leave it.
// Needs root (unshare -n).
'use strict';

const { spawn } = require('node:child_process');
const { test } = require('node:test');
const assert = require('node:assert/strict');

const LAN_IP = '192.0.2.10';
const MARK = 'CORVANA_TEST_LAN_NAMESPACE';

// A dummy interface where the kernel has the driver, else a bridge without ports, which holds an
// address and a route just as well.
const SETUP = [
  'set -e',
  'ip link set lo up',
  'ip link add corvana0 type dummy 2>/dev/null || ip link add corvana0 type bridge',
  `ip addr add ${LAN_IP}/24 dev corvana0`,
  'ip link set corvana0 up',
  'ip route add default via 192.0.2.1 dev corvana0 onlink',
  'exec "$@"',
].join('\n');

function inside() {
  return process.env[MARK] === '1';
}

// Registers one test that runs `file`'s own tests under `node --test` in a fresh namespace and passes
// when they all pass; their report is printed as it comes.
function runInside(file) {
  test('in a network namespace with a LAN address: ' + require('node:path').basename(file), async () => {
    // The file runs as a plain script: its tests run themselves. Node's marker of a test child is
    // dropped, or the inner run would take itself for a nested one and skip the file.
    const env = Object.assign({}, process.env, { [MARK]: '1' });
    delete env.NODE_TEST_CONTEXT;
    const child = spawn('unshare', ['-n', 'bash', '-c', SETUP, 'lan-setup',
      process.execPath, '--test-reporter=spec', file], {
      env,
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    const code = await new Promise(resolve => child.on('exit', (c, signal) => resolve(c === null ? signal : c)));
    assert.equal(code, 0, 'the tests inside the namespace failed');
  });
}

module.exports = { LAN_IP, inside, runInside };
