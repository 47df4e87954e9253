#!/usr/bin/env bash
# Cross-compiles the Windows program build-windows/Corvana.exe (64-bit, one file with its runtime
# linked in, without a symbol table in the Release build) and its test programs, Corvana-e2e.exe (the
# same program with its symbols, for the end-to-end suites) among them, with Debian's mingw-w64
# toolchain. Extra arguments go to cmake.
#   CORVANA_WINDOWS_BUILD_DIR  the build folder (default build-windows/)
#   CORVANA_JOBS               caps the parallel compile jobs (default: ninja's own choice)
# tests/wine/run.sh <build folder> runs the test programs and the program under Wine;
# tests/engines/windows/run.sh <build folder> the engine suite's Windows half.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANA_WINDOWS_BUILD_DIR:-$root/build-windows}"
"$root/scripts/setup.sh" --windows
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${CORVANA_BUILD_TYPE:-Release}" -DCORVANA_TESTS=ON "$@" >/dev/null
ninja -C "$build" ${CORVANA_JOBS:+-j "$CORVANA_JOBS"}
