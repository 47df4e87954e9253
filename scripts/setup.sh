#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need; does nothing when all are there.
# Usage: scripts/setup.sh [--test] [--bench] [--windows]
#   --windows  the mingw-w64 cross toolchain, zlib for it and Wine, for scripts/build-windows.sh and
#              tests/wine/run.sh (--test brings them too: the test command runs the Windows suites)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libicu-dev libcurl4-openssl-dev libssl-dev libbz2-dev zlib1g-dev
  nlohmann-json3-dev libpulse-dev libqrcodegencpp-dev
)
windows_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine googletest)
for arg in "$@"; do
  case "$arg" in
    --test) packages+=(libgtest-dev libgmock-dev pulseaudio pulseaudio-utils espeak-ng chromium desktop-file-utils bzip2 zip iproute2 libzbar-dev
                  python3-numpy python3-yaml "${windows_packages[@]}") ;;
    --windows) packages+=("${windows_packages[@]}") ;;
    --bench) packages+=(libbenchmark-dev wrk hyperfine curl) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  for arg in "$@"; do [ "$arg" = --test ] && missing+=(nodejs npm); done
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
