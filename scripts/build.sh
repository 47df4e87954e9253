#!/usr/bin/env bash
# Configures and builds into build/ (or $CORVANA_BUILD_DIR). Extra arguments go to cmake.
# CORVANA_JOBS, when set, caps the parallel compile jobs (default: ninja's own choice).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANA_BUILD_DIR:-$root/build}"
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${CORVANA_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
ninja -C "$build" ${CORVANA_JOBS:+-j "$CORVANA_JOBS"}
