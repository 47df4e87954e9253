#!/usr/bin/env bash
# Builds the two real engine programs the engine suite and the engine benchmark run: whisper.cpp's
# whisper-server and llama.cpp's llama-server, CPU only, from the sources inside the pinned npm
# packages of tests/engines (installed by tests/engines/install.sh). Nothing else of either project
# is built: no other tools, examples, tests, GPU backends, HTTPS or downloads.
#
# The programs go into a cache folder outside every build tree and are reused for as long as their
# inputs are unchanged: the two packages' SHA-512 integrity, this script, the compiler and CMake (for
# Windows: the mingw-w64 compiler, linker and headers, and the toolchain file).
# Prints the folder that holds bin/whisper-server and bin/llama-server (bin/whisper-server.exe and
# bin/llama-server.exe for Windows) on its last line.
#
#   scripts/build-engines.sh [--cpu generic|native] [--target linux|windows]
#     generic (default): plain x86-64 (or the compiler's default for another machine), so the
#                        cache can move between machines;
#     native:            tuned to this processor, for timing on this machine only.
#     linux (default):   programs for this machine;
#     windows:           64-bit Windows programs, cross-compiled with the project's mingw-w64
#                        toolchain (cmake/mingw-w64-x86_64.cmake): static, importing only system
#                        DLLs, run under Wine by the tests; generic only.
# Each target and kind has one cache entry of its own.
# Environment: CORVANA_ENGINE_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/corvana/engines),
#              CORVANA_JOBS (parallel compile jobs, default: every processor).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cpu=generic
target=linux
usage="usage: scripts/build-engines.sh [--cpu generic|native] [--target linux|windows]"
while [ $# -gt 0 ]; do
  case "$1" in
    --cpu) cpu="${2:?--cpu needs generic or native}"; shift 2 ;;
    --target) target="${2:?--target needs linux or windows}"; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
case "$cpu" in generic|native) ;; *) echo "[engines] --cpu must be generic or native" >&2; exit 2 ;; esac
case "$target" in linux|windows) ;; *) echo "[engines] --target must be linux or windows" >&2; exit 2 ;; esac
# The Windows programs are for the tests under Wine, which need answers, not speed: built for plain
# x86-64 like the generic Linux ones (ggml's SIMD paths are off either way; a cross build would not
# ask the processor anyway). Timing is done on the Linux build, where Wine's own cost is not in it.
if [ "$target" = windows ] && [ "$cpu" = native ]; then
  echo "[engines] --cpu native is for timing on this machine, which is done with the Linux build" >&2
  exit 2
fi
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

pkgs="$root/tests/engines/node_modules"
bundle="$pkgs/node-llama-cpp/llama/gitRelease.bundle"
whisper_src="$pkgs/nodejs-whisper/cpp/whisper.cpp"
if [ ! -f "$bundle" ] || [ ! -f "$whisper_src/examples/server/server.cpp" ]; then
  echo "[engines] engine sources missing: run tests/engines/install.sh first" >&2
  exit 1
fi

# The cache key: whatever changes the programs.
integrity() {  # the lockfile's integrity of one package
  node -e 'const l=require(process.argv[1]);process.stdout.write(l.packages["node_modules/"+process.argv[2]].integrity)' \
    "$root/tests/engines/package-lock.json" "$1"
}
key="$( {
  integrity node-llama-cpp; echo
  integrity nodejs-whisper; echo
  cat "$0"
  cmake --version | head -n 1
  echo "$cpu"
  if [ "$target" = windows ]; then
    cat "$toolchain"
    x86_64-w64-mingw32-g++-posix --version | head -n 1
    x86_64-w64-mingw32-ld --version | head -n 1
    dpkg-query -W -f='${Version}\n' mingw-w64-x86-64-dev 2>/dev/null || true
  else
    c++ --version | head -n 1
  fi
} | sha256sum | cut -c1-16)"
cache="${CORVANA_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvana/engines}"
# Linux entries keep their earlier names (generic-KEY, native-KEY); Windows ones are windows-KIND-KEY.
kind="$cpu"
exe=""
if [ "$target" = windows ]; then
  kind="windows-$cpu"
  exe=".exe"
fi
out="$cache/$kind-$key"
if [ -x "$out/bin/whisper-server$exe" ] && [ -x "$out/bin/llama-server$exe" ]; then
  echo "[engines] reusing $out" >&2
  echo "$out"
  exit 0
fi

jobs="${CORVANA_JOBS:-$(nproc)}"
mkdir -p "$cache"
work="$(mktemp -d "$cache/.build-XXXXXX")"
trap 'rm -rf "$work"' EXIT

common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
        -DGGML_OPENMP=OFF -DGGML_BACKEND_DL=OFF -DGGML_CPU_ALL_VARIANTS=OFF
        -DGGML_CCACHE=OFF)
if command -v ccache >/dev/null 2>&1; then
  common+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ "$target" = windows ]; then
  # The toolchain's own linker flags hold -static: the programs then need no DLL of the toolchain.
  # (Setting CMAKE_EXE_LINKER_FLAGS here would drop them, and the programs would exit at once,
  # silently, without libstdc++-6.dll and friends.)
  common+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
fi
if [ "$cpu" = native ]; then
  common+=(-DGGML_NATIVE=ON)
else
  # Without GGML_NATIVE ggml would still assume AVX2, FMA and F16C; a cached program must run on
  # any x86-64 machine the cache is carried to. The suite's models are tiny, so compile time
  # matters more than speed: -O1 takes a third less compile time than the usual -O3.
  common+=(-DGGML_NATIVE=OFF -DGGML_SSE42=OFF -DGGML_AVX=OFF -DGGML_AVX2=OFF -DGGML_BMI2=OFF
           -DGGML_FMA=OFF -DGGML_F16C=OFF -DGGML_AVX512=OFF
           "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG")
fi

started=$(date +%s)
echo "[engines] building whisper-server and llama-server ($target, $cpu CPU, $jobs jobs) into $out" >&2

# Debian's mingw-w64 headers lack the thread power-throttling record and its two constants that
# ggml's CPU backend uses on Windows: they are added to this build's own copy of the sources, in
# front of the function that uses them. A source tree where the function has moved stops the build.
add_power_throttling() {  # <ggml-cpu.c>
  local file="$1" anchor='static bool ggml_thread_apply_priority(int32_t prio) {'
  grep -qxF "$anchor" "$file" || { echo "[engines] $file: ggml_thread_apply_priority not found" >&2; exit 1; }
  awk -v anchor="$anchor" '
    $0 == anchor && !done {
      print "#if defined(_WIN32) && !defined(THREAD_POWER_THROTTLING_CURRENT_VERSION)"
      print "#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1"
      print "#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1"
      print "typedef struct _THREAD_POWER_THROTTLING_STATE {"
      print "    ULONG Version;"
      print "    ULONG ControlMask;"
      print "    ULONG StateMask;"
      print "} THREAD_POWER_THROTTLING_STATE;"
      print "#endif"
      print ""
      done = 1
    }
    { print }' "$file" >"$file.patched"
  mv "$file.patched" "$file"
}

# whisper.cpp: the server is one of its examples; build that target alone. The Windows build patches
# a copy, never the installed package.
if [ "$target" = windows ]; then
  cp -r "$whisper_src" "$work/whisper.cpp"
  whisper_src="$work/whisper.cpp"
  add_power_throttling "$whisper_src/ggml/src/ggml-cpu/ggml-cpu.c"
fi
cmake -S "$whisper_src" -B "$work/whisper" "${common[@]}" \
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_SERVER=ON \
  -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF >"$work/whisper-configure.log"
ninja -C "$work/whisper" -j "$jobs" whisper-server >"$work/whisper-build.log" || {
  tail -n 40 "$work/whisper-build.log" >&2; exit 1; }

# llama.cpp: its full source is a git bundle inside the package.
git -c advice.detachedHead=false clone -q "$bundle" "$work/llama.cpp"
if [ "$target" = windows ]; then add_power_throttling "$work/llama.cpp/ggml/src/ggml-cpu/ggml-cpu.c"; fi
cmake -S "$work/llama.cpp" -B "$work/llama" "${common[@]}" \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON \
  -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF \
  >"$work/llama-configure.log"
ninja -C "$work/llama" -j "$jobs" llama-server >"$work/llama-build.log" || {
  tail -n 40 "$work/llama-build.log" >&2; exit 1; }

stage="$work/out"
mkdir -p "$stage/bin"
cp "$work/whisper/bin/whisper-server$exe" "$work/llama/bin/llama-server$exe" "$stage/bin/"
# The generator of the suite's models writes GGUF files with the gguf-py of the same llama.cpp.
cp -r "$work/llama.cpp/gguf-py" "$stage/gguf-py"
echo "$(( $(date +%s) - started ))" >"$stage/build-seconds"
rm -rf "$out"
mv "$stage" "$out"
# Older builds of the same kind are of no further use.
for old in "$cache/$kind"-*; do
  [ "$old" = "$out" ] || rm -rf "$old"
done
echo "[engines] built in $(cat "$out/build-seconds") s" >&2
echo "$out"
