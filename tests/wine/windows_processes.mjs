// The Windows processes that Wine runs for one test: Wine gives each its own process on this machine,
// whose command line is the Windows one and whose environment is the Windows environment it was
// started with. A test finds its own by a value only its processes carry in their environment.
import { readdirSync, readFileSync } from 'node:fs';

// The command lines (argument arrays) of the running processes whose program name ends with one of
// `programs` and whose environment holds `marker` ("NAME=value").
export function windowsProcesses(programs, marker) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter((a) => a !== '');
      const program = (argv[0] ?? '').split(/[\\/]/).at(-1).toLowerCase();
      if (!programs.some((p) => program === p.toLowerCase())) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;  // ended, not yet reaped
      if (!readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(marker)) continue;
      out.push({ pid: Number(pid), argv });
    } catch { /* gone meanwhile, or not ours to read */ }
  }
  return out;
}

// Waits until none of the processes above is left (up to `ms`); returns those still there.
export async function processesGone(programs, marker, ms = 20_000) {
  const until = Date.now() + ms;
  let left = windowsProcesses(programs, marker);
  while (left.length > 0 && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 100));
    left = windowsProcesses(programs, marker);
  }
  return left;
}

export const ENGINE_PROGRAMS = ['whisper-server.exe', 'llama-server.exe', 'sherpa-onnx-offline-websocket-server.exe'];
