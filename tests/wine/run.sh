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

wine64="${CORVANA_WINE64:-/usr/lib/wine/wine64}"
wineserver="${CORVANA_WINESERVER:-/usr/lib/wine/wineserver}"
[ -x "$wine64" ] || { echo "[wine] $wine64 is missing: run scripts/setup.sh --test" >&2; exit 1; }

export WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/corvana-wine.XXXXXX")"
export WINEDEBUG=-all
# A fresh prefix would offer to install Mono and Gecko, which nothing here needs. The Wine debugger
# stays off: a program that crashes then fails with the exception's code, where the debugger could end
# it with code 0.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# The prefix is made once, before the test programs start side by side.
"$wine64" wineboot -i >/dev/null 2>&1
jobs="${CORVANA_JOBS:-$(nproc)}"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
CORVANA_WINDOWS_BUILD_DIR="$build" CORVANA_WINE64="$wine64" node --test --test-concurrency=1 "$here"/*.test.mjs
echo "[wine] Windows suites passed"
