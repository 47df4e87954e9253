#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites (CTest) and the browser suites.
# Tests build into their own folder at -O1 without debug information, which roughly halves
# the compile time of a clean build; asserts stay on.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANA_BUILD_DIR:-$root/build-test}"
"$root/scripts/setup.sh" --test
CORVANA_BUILD_DIR="$build" CORVANA_BUILD_TYPE="${CORVANA_BUILD_TYPE:-Release}" \
  "$root/scripts/build.sh" -DCORVANA_TESTS=ON -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1
jobs="$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
"$root/tests/e2e/run.sh" "$build"
if [ -x "$root/tests/browser/run.sh" ]; then
  "$root/tests/browser/run.sh" "$build"
fi
echo "[test] all suites passed"
