#!/usr/bin/env bash
# End of speech to rows on the page's socket, with the program and the real engines (built for this
# processor, published-size models): speech from espeak-ng played into a private PulseAudio sink
# (source "system") and streamed as tab audio over /ws. Binds 127.0.0.1:8776, so it runs in a network
# namespace of its own (needs root for unshare).
# Usage: bench/latency/run.sh <build-dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
[ -x "$build/corvana-e2e" ] || { echo "corvana-e2e not built in $build (configure with -DCORVANA_TESTS=ON)" >&2; exit 1; }
source "$here/../common/real_engines.sh"
exec "$here/../../tests/support/in_netns.sh" node "$here/latency.mjs" "$build"
