#!/usr/bin/env bash
# End-to-end suites of the real program with stand-in engines. Usage: tests/e2e/run.sh <build-dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export CORVANA_BUILD_DIR="$(cd "$1" && pwd)"
exec node --test --test-concurrency=1 "$here"/*.test.mjs
