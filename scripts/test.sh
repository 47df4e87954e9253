#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites (CTest) and the browser suites.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh" --test
"$root/scripts/build.sh" -DCORVANA_TESTS=ON
jobs="$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
"$root/tests/e2e/run.sh" "$build"
if [ -x "$root/tests/browser/run.sh" ]; then
  "$root/tests/browser/run.sh" "$build"
fi
echo "[test] all suites passed"
