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
models="$(mktemp -d)"
trap 'rm -rf "$models"' EXIT
# Debian's interpreter, which has python3-numpy (a python3 earlier on PATH may not).
/usr/bin/python3 "$here/make_models.py" --gguf-py "$engines/gguf-py" \
  --whisper "$models/ggml-tiny-test.bin" --gemma "$models/gemma-test.gguf"

export CORVANA_WHISPER_SERVER="$engines/bin/whisper-server"
export CORVANA_LLAMA_SERVER="$engines/bin/llama-server"
export CORVANA_WHISPER_MODEL="$models/ggml-tiny-test.bin"
export CORVANA_GEMMA_MODEL="$models/gemma-test.gguf"
export CORVANA_BUILD_DIR="$build"
"$build/tests/engines/real_engines_test"
"$root/tests/support/in_netns.sh" node --test --test-concurrency=1 "$here"/*.test.mjs
