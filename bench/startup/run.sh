#!/usr/bin/env bash
# Start-up to the "[ready] Host UI" line with --no-browser --no-nmt, and resident memory at that moment.
# Usage: bench/startup/run.sh <build-dir> [runs]
set -euo pipefail
build="$1"
runs="${2:-20}"
exec python3 "$(dirname "$0")/startup.py" "$build/corvana" "$runs"
