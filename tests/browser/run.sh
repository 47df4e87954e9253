#!/usr/bin/env bash
# Runs the browser suites: the main page in headless Chromium against the real corvana binary.
# Usage: tests/browser/run.sh <build-dir>
# The binary serves on the fixed port 8776, so the suites run one file at a time, in a network
# namespace of their own (the suites that need a LAN address nest one more inside it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:?usage: tests/browser/run.sh <build-dir>}"
build="$(cd "$build" && pwd)"

if [ ! -x "$build/corvana" ]; then
  echo "[browser] $build/corvana is missing: build the corvana target first" >&2
  exit 1
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "[browser] /usr/bin/chromium is missing: run scripts/setup.sh --test" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

export CORVANA_BUILD_DIR="$build"
export CORVANA_ARTIFACTS="${CORVANA_ARTIFACTS:-$root/test-artifacts/browser}"
mkdir -p "$CORVANA_ARTIFACTS"
cd "$here"
shift
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(ls -1 ./*.test.js | sort)
fi
exec "$root/tests/support/in_netns.sh" node --test --test-concurrency=1 --test-timeout=600000 "${files[@]}"
