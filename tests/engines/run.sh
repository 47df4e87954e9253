#!/usr/bin/env bash
# The engine suite: the engine clients and the corvana binary against the real whisper-server and
# llama-server. Builds the two programs (or reuses them from the cache, see scripts/build-engines.sh),
# writes the random-weight test models, then runs the C++ suite and the binary suite.
# Usage: tests/engines/run.sh <build-dir>
# The binary suite serves on the fixed port 8776: it runs in a network namespace of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: tests/engines/run.sh <build-dir>}" && pwd)"

"$here/install.sh"
engines="$("$root/scripts/build-engines.sh" | tail -n 1)"
. "$here/models.sh"
models="$(mktemp -d)"
trap 'rm -rf "$models"' EXIT
write_engine_models "$engines" "$models" ""
export CORVANA_BUILD_DIR="$build"
"$build/tests/engines/real_engines_test"
"$root/tests/support/in_netns.sh" node --test --test-concurrency=1 "$here"/*.test.mjs
