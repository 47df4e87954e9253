# Sourced by the suites that run under Wine. Sets `wine64` and `wineserver`, a Wine prefix made for
# this run, Wine's own messages off (WINEDEBUG=-all), and `wine_cleanup`, which ends the Wine server
# and removes the prefix (for the caller's exit trap). The prefix itself is made by the caller's
# "$wine64" wineboot -i, once, before programs start side by side.
wine64="${CORVANA_WINE64:-/usr/lib/wine/wine64}"
wineserver="${CORVANA_WINESERVER:-/usr/lib/wine/wineserver}"
[ -x "$wine64" ] || { echo "[wine] $wine64 is missing: run scripts/setup.sh --test" >&2; exit 1; }

export WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/corvana-wine.XXXXXX")"
export WINEDEBUG=-all
# A fresh prefix would offer to install Mono and Gecko, which nothing here needs. The Wine debugger
# stays off: a program that crashes then fails with the exception's code, where the debugger could end
# it with code 0.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wine_cleanup() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
