#!/usr/bin/env bash
# Times recognition and translation on the real whisper-server and llama-server, built for this
# processor (scripts/build-engines.sh --cpu native), with random-weight models of the published
# sizes (whisper base, Gemma 3 1B; made once and kept beside the engine cache), and prints the
# program's share beside curl.
# Usage: bench/engines/run.sh <build-dir> [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:?usage: run.sh <build-dir> [runs]}"
exe="$build/bench/engines/bench_engines"
[ -x "$exe" ] || { echo "bench_engines not built in $build (configure with -DCORVANA_BENCH=ON)" >&2; exit 1; }
"$root/tests/engines/install.sh"
engines="$("$root/scripts/build-engines.sh" --cpu native | tail -n 1)"
models="$engines/bench-models-$(sha256sum "$root/tests/engines/make_models.py" | cut -c1-12)"
if [ ! -f "$models/done" ]; then
  rm -rf "$engines"/bench-models-*
  mkdir -p "$models"
  echo "[bench] writing the published-size models into $models" >&2
  /usr/bin/python3 "$root/tests/engines/make_models.py" --gguf-py "$engines/gguf-py" \
    --whisper "$models/ggml-base-q5_1.bin" --whisper-size base \
    --gemma "$models/gemma-3-1b-it-Q4_K_M.gguf" --gemma-size 1b
  touch "$models/done"
fi
"$exe" "$engines/bin/whisper-server" "$models/ggml-base-q5_1.bin" \
  "$engines/bin/llama-server" "$models/gemma-3-1b-it-Q4_K_M.gguf" "${2:-9}"
