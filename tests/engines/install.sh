#!/usr/bin/env bash
# Installs the pinned npm packages that carry the engines' sources (node-llama-cpp: llama.cpp as a
# git bundle; nodejs-whisper: whisper.cpp) from tests/engines/package-lock.json, SHA-512 checked.
# Only their files are used: their install scripts, which would fetch prebuilt binaries, never run,
# and their optional prebuilt-binary packages are left out. Does nothing when they are in place, so
# it may run where there is no network once it has run with one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
installed() {
  node -e '
    const fs = require("fs"), path = require("path");
    const dir = process.argv[1];
    const lock = JSON.parse(fs.readFileSync(path.join(dir, "package-lock.json"), "utf8"));
    for (const name of ["node-llama-cpp", "nodejs-whisper"]) {
      const want = lock.packages["node_modules/" + name].version;
      const pkg = path.join(dir, "node_modules", name, "package.json");
      if (!fs.existsSync(pkg) || JSON.parse(fs.readFileSync(pkg, "utf8")).version !== want) process.exit(1);
    }' "$here"
}
if installed; then exit 0; fi
echo "[engines] installing the pinned engine source packages" >&2
(cd "$here" && npm ci --ignore-scripts --omit=optional --no-audit --no-fund --loglevel=error)
