#!/usr/bin/env bash
# The engine suite's Windows half: whisper-server.exe and llama-server.exe, cross-built from the same
# npm-carried sources as the Linux half (scripts/build-engines.sh --target windows, cached), run under
# Wine through the Windows build's own code: the engine clients' suite (real_engines_test.exe) and
# Corvana-e2e.exe with the real engines (the *.test.mjs here).
# Usage: tests/engines/windows/run.sh <windows-build-dir>
#
# Like tests/wine/run.sh: a Wine prefix made for this run (removed afterwards), a network namespace of
# its own with only loopback up (the program's fixed port, downloads that reach nothing outside), Wine's
# own messages off, the Wine server ended at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="$(cd "${1:?usage: tests/engines/windows/run.sh <windows-build-dir>}" && pwd)"

if [ -z "${CORVANA_WINE_INSIDE:-}" ]; then
  # Outside the namespace: the packages may have to be fetched once.
  "$root/tests/engines/install.sh"
  engines="$("$root/scripts/build-engines.sh" --target windows | tail -n 1)"
  exec "$root/tests/support/in_netns.sh" env CORVANA_WINE_INSIDE=1 CORVANA_WINDOWS_ENGINES="$engines" "$0" "$@"
fi

engines="${CORVANA_WINDOWS_ENGINES:?}"
wine64="${CORVANA_WINE64:-/usr/lib/wine/wine64}"
wineserver="${CORVANA_WINESERVER:-/usr/lib/wine/wineserver}"
[ -x "$wine64" ] || { echo "[wine] $wine64 is missing: run scripts/setup.sh --test" >&2; exit 1; }

models="$(mktemp -d)"
export WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/corvana-wine.XXXXXX")"
export WINEDEBUG=-all
# The Wine debugger stays off: a program that crashes then fails with the exception's code, where the
# debugger could end it with code 0.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$models"
}
trap cleanup EXIT

# Debian's interpreter, which has python3-numpy (a python3 earlier on PATH may not).
/usr/bin/python3 "$root/tests/engines/make_models.py" --gguf-py "$engines/gguf-py" \
  --whisper "$models/ggml-tiny-test.bin" --gemma "$models/gemma-test.gguf"
export CORVANA_WHISPER_SERVER="$engines/bin/whisper-server.exe"
export CORVANA_LLAMA_SERVER="$engines/bin/llama-server.exe"
export CORVANA_WHISPER_MODEL="$models/ggml-tiny-test.bin"
export CORVANA_GEMMA_MODEL="$models/gemma-test.gguf"
export CORVANA_WINDOWS_BUILD_DIR="$build"
export CORVANA_WINE64="$wine64"

"$wine64" wineboot -i >/dev/null 2>&1
"$wine64" "$build/tests/engines/real_engines_test.exe"
node --test --test-concurrency=1 "$here"/*.test.mjs
echo "[wine] engine suite passed"
