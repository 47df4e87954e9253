"""Median time from exec to the ready line, and resident memory (VmRSS) when it appears."""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

binary, runs = sys.argv[1], int(sys.argv[2])
ready = b"[ready] Host UI on "
times, rss = [], []
for _ in range(runs):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, CORVANA_HOME=home)
        t0 = time.perf_counter()
        p = subprocess.Popen([binary, "--no-browser", "--no-nmt"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        for line in p.stdout:
            if line.startswith(ready):
                times.append((time.perf_counter() - t0) * 1000)
                with open(f"/proc/{p.pid}/status") as f:
                    for l in f:
                        if l.startswith("VmRSS:"):
                            rss.append(int(l.split()[1]) / 1024)
                break
        p.send_signal(signal.SIGINT)
        p.wait(timeout=20)
print(f"start-up to ready: median {statistics.median(times):.1f} ms (min {min(times):.1f}, max {max(times):.1f}) over {runs} runs")
print(f"resident memory at ready: median {statistics.median(rss):.1f} MB (max {max(rss):.1f})")
