#!/usr/bin/env bash
# Times recognition and translation on the real whisper-server and llama-server, built for this
# processor, with random-weight models of the published sizes (bench/common/real_engines.sh), and
# prints the program's share beside curl.
# Usage: bench/engines/run.sh <build-dir> [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: run.sh <build-dir> [runs]}"
exe="$build/bench/engines/bench_engines"
[ -x "$exe" ] || { echo "bench_engines not built in $build (configure with -DCORVANA_BENCH=ON)" >&2; exit 1; }
source "$here/../common/real_engines.sh"
"$exe" "$CORVANA_WHISPER_SERVER" "$CORVANA_WHISPER_MODEL" "$CORVANA_LLAMA_SERVER" "$CORVANA_GEMMA_MODEL" "${2:-9}"
