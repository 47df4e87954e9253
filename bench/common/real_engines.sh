#!/usr/bin/env bash
# The real engines for the benchmarks that time them: whisper-server and llama-server built for this
# processor (scripts/build-engines.sh --cpu native) and random-weight models of the published sizes
# (whisper base, Gemma 3 1B), written once and kept beside the engine cache.
# Source it; it sets CORVANA_WHISPER_SERVER, CORVANA_WHISPER_MODEL, CORVANA_LLAMA_SERVER and
# CORVANA_GEMMA_MODEL (exported).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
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
export CORVANA_WHISPER_SERVER="$engines/bin/whisper-server" CORVANA_WHISPER_MODEL="$models/ggml-base-q5_1.bin"
export CORVANA_LLAMA_SERVER="$engines/bin/llama-server" CORVANA_GEMMA_MODEL="$models/gemma-3-1b-it-Q4_K_M.gguf"
