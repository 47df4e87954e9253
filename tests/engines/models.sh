# Sourced by the engine suite's two halves: `write_engine_models <engines> <models-dir> <suffix>`
# writes the random-weight test models into <models-dir> with the engines' own gguf-py and exports the
# paths the suites read (<suffix>: the programs' file ending, "" or ".exe").
write_engine_models() {
  local engines="$1" models="$2" suffix="$3"
  local here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  # Debian's interpreter, which has python3-numpy (a python3 earlier on PATH may not).
  /usr/bin/python3 "$here/make_models.py" --gguf-py "$engines/gguf-py" \
    --whisper "$models/ggml-tiny-test.bin" --gemma "$models/gemma-test.gguf"
  export CORVANA_WHISPER_SERVER="$engines/bin/whisper-server$suffix"
  export CORVANA_LLAMA_SERVER="$engines/bin/llama-server$suffix"
  export CORVANA_WHISPER_MODEL="$models/ggml-tiny-test.bin"
  export CORVANA_GEMMA_MODEL="$models/gemma-test.gguf"
}
