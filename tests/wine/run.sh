#!/usr/bin/env bash
# Runs the Windows build's test programs and an end-to-end start of Corvana.exe under Wine.
# Usage: tests/wine/run.sh <windows-build-dir>
#
# Everything runs in a Wine prefix made for this run (removed afterwards) and in a network namespace
# of its own with only loopback up, so the program's fixed port and its downloads reach nothing
# outside. Wine's own messages are off (WINEDEBUG=-all); the Wine server is ended at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"

if [ -z "${CORVANA_WINE_INSIDE:-}" ]; then
  exec "$here/../support/in_netns.sh" env CORVANA_WINE_INSIDE=1 "$0" "$@"
fi

. "$here/prefix.sh"
trap wine_cleanup EXIT

# The prefix is made once, before the test programs start side by side.
"$wine64" wineboot -i >/dev/null 2>&1
jobs="${CORVANA_JOBS:-$(nproc)}"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
CORVANA_WINDOWS_BUILD_DIR="$build" CORVANA_WINE64="$wine64" node --test --test-concurrency=1 "$here"/*.test.mjs
echo "[wine] Windows suites passed"
