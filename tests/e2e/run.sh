#!/usr/bin/env bash
# End-to-end suites of the real program with stand-in engines. Usage: tests/e2e/run.sh <build-dir>
# The program serves on the fixed port 8776: the suites run in a network namespace of their own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export CORVANA_BUILD_DIR="$(cd "$1" && pwd)"
exec "$here/../support/in_netns.sh" node --test --test-concurrency=1 "$here"/*.test.mjs
