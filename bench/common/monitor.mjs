// A listener of our own on the private PulseAudio daemon's sink monitor ("spk.monitor", 20 ms
// fragments, 16-bit mono): it notes when each fragment holding a sample above 1 % of full scale
// arrives, which is when the program's own capture of that monitor gets it too.
import { spawn } from 'node:child_process';

export const kLoud = 328;  // 1 % of full scale, 16-bit

// `pulse` is a started Pulse (tests/browser/pulse.js). The result: last() is when the last loud
// fragment arrived, firstLoudAfter(t) the first one at or after `t`; stop() ends the listener.
export function monitorListener(pulse, rate = 16000) {
  const p = spawn('/usr/bin/parec', ['-d', 'spk.monitor', '--latency-msec=20', '--format=s16le', `--rate=${rate}`,
    '--channels=1', '--raw'], { env: pulse.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const loud = [];
  let odd = null;
  p.stdout.on('data', (d) => {
    const at = performance.now();
    if (odd) { d = Buffer.concat([odd, d]); odd = null; }
    if (d.length % 2) { odd = d.subarray(d.length - 1); d = d.subarray(0, d.length - 1); }
    for (let i = 0; i < d.length; i += 2) {
      if (Math.abs(d.readInt16LE(i)) > kLoud) { loud.push(at); break; }
    }
  });
  return {
    last: () => loud.at(-1) ?? 0,
    firstLoudAfter: (t) => loud.find((x) => x >= t),
    stop: () => p.kill('SIGKILL'),
  };
}
