#!/usr/bin/env bash
# Start-up to the "[ready] Host UI" line with --no-browser --no-nmt, and resident memory at that moment.
# The program binds 127.0.0.1:8776: it runs in a network namespace of its own (needs root).
# Usage: bench/startup/run.sh <build-dir> [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
runs="${2:-20}"
exec "$here/../../tests/support/in_netns.sh" python3 "$here/startup.py" "$build/corvana" "$runs"
