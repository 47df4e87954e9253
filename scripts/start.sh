#!/usr/bin/env bash
# Sets up, builds and starts corvana. Arguments are passed to corvana (for example --no-browser).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DCORVANA_TESTS=OFF
exec "${CORVANA_BUILD_DIR:-$root/build}/corvana" "$@"
