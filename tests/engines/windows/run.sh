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
. "$root/tests/wine/prefix.sh"
. "$root/tests/engines/models.sh"
models="$(mktemp -d)"
trap 'wine_cleanup; rm -rf "$models"' EXIT
write_engine_models "$engines" "$models" .exe
export CORVANA_WINDOWS_BUILD_DIR="$build"
export CORVANA_WINE64="$wine64"

"$wine64" wineboot -i >/dev/null 2>&1
"$wine64" "$build/tests/engines/real_engines_test.exe"
node --test --test-concurrency=1 "$here"/*.test.mjs
echo "[wine] engine suite passed"
