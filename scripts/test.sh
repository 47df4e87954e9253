#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites (CTest), the end-to-end and browser suites,
# the Windows program and its suites (cross-compiled, run under Wine), then the engine suite against
# the real whisper-server and llama-server, on Linux and (cross-built) under Wine.
# Tests build into their own folder at -O1 without debug information, which roughly halves
# the compile time of a clean build; asserts stay on.
#   scripts/test.sh              the suites as CI runs them
#   scripts/test.sh --sanitize   the same Linux suites built with the address and undefined-behaviour
#                                sanitizers, into build-san/ (no Windows build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flags=(-DCORVANA_TESTS=ON -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1)
default_build="$root/build-test"
if [ "${1:-}" = "--sanitize" ]; then
  flags+=(-DCORVANA_SANITIZE=ON -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g" -DCMAKE_C_FLAGS_RELEASE="-O1 -g")
  default_build="$root/build-san"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
elif [ $# -gt 0 ]; then
  echo "usage: scripts/test.sh [--sanitize]" >&2
  exit 2
fi
build="${CORVANA_BUILD_DIR:-$default_build}"
# The suites that bind the program's fixed ports run in network namespaces of their own, which needs
# root: said now rather than after the build.
"$root/tests/support/in_netns.sh" true
"$root/scripts/setup.sh" --test
# The engine suite's source packages come from the npm registry: fetched here, before anything runs
# (skipped when they are in place).
"$root/tests/engines/install.sh"
CORVANA_BUILD_DIR="$build" CORVANA_BUILD_TYPE="${CORVANA_BUILD_TYPE:-Release}" \
  "$root/scripts/build.sh" "${flags[@]}"
jobs="${CORVANA_JOBS:-$(nproc)}"
# While the suites run, something else listens on the fixed ports in this machine's network, as a
# Corvana in use would: every suite must pass all the same, so none may bind them out here.
exec {ports}< <(exec node "$root/tests/support/hold_ports.js" 8776 8777)
ports_holder=$!
trap 'kill "$ports_holder" 2>/dev/null || true' EXIT
while read -r -u "$ports" line && [ "$line" != ready ]; do echo "$line"; done
exec {ports}<&-
[ "${line:-}" = ready ] || { echo "[test] could not hold the fixed ports" >&2; exit 1; }
ctest --test-dir "$build" --output-on-failure -j "$jobs"
"$root/tests/e2e/run.sh" "$build"
if [ -x "$root/tests/browser/run.sh" ]; then
  "$root/tests/browser/run.sh" "$build"
fi
if [ "${1:-}" != "--sanitize" ]; then
  windows_build="${CORVANA_WINDOWS_BUILD_DIR:-$root/build-windows-test}"
  CORVANA_WINDOWS_BUILD_DIR="$windows_build" "$root/scripts/build-windows.sh" \
    -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1
  "$root/tests/wine/run.sh" "$windows_build"
fi
# Last: the real engines. Their first build costs minutes (see the README), later runs reuse it.
CORVANA_JOBS="$jobs" "$root/tests/engines/run.sh" "$build"
if [ "${1:-}" != "--sanitize" ]; then
  # The same engines cross-built for Windows, under Wine through the Windows build.
  CORVANA_JOBS="$jobs" "$root/tests/engines/windows/run.sh" "$windows_build"
fi
echo "[test] all suites passed"
