#!/usr/bin/env bash
# The Windows program: cross-builds it with mingw-w64 into build-win and runs its CTest suite
# under Wine (the core's unit tests, tolvane-cipher.exe and the tests in a real window).
# Prints "N passed, M failed" last and exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Whatever fails, the last line counts it.
summary_printed=0
on_exit() {
  local code="${1:-$?}"
  if [ "$summary_printed" -eq 0 ]; then
    echo "0 passed, 1 failed (the run stopped before a test summary: exit code $code)"
  fi
}
trap on_exit EXIT

"$root/scripts/install-deps.sh" win32

build="${TOLVANE_WIN_BUILD_DIR:-$root/build-win}"
jobs="${TOLVANE_JOBS:-$(nproc)}"
# The Linux build's resolver, when the README's test command has made it, answers the same pages
# beside tolvane-resolver.exe: the two must answer alike, byte for byte.
linux_resolver="${TOLVANE_BUILD_DIR:-$root/build}/bin/tolvane-resolver"
[ -x "$linux_resolver" ] || linux_resolver=""
# The optimisation of RelWithDebInfo without its debug information: nothing under Wine reads it
# (winedbg is off below), and it made a quarter of the compile and most of the link.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DTOLVANE_WERROR=ON -DTOLVANE_BUILD_BENCH=OFF \
  -DTOLVANE_RESOLVER=ON -DTOLVANE_LINUX_RESOLVER="$linux_resolver" >/dev/null

# Wine: quiet, and no debugger (with winedbg a crashing exe can exit 0). Wine's WinINet follows
# the proxy variables, and the tests talk to loopback only.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d"
export WINEARCH=win64
export no_proxy="127.0.0.1,localhost" NO_PROXY="127.0.0.1,localhost"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
unset DISPLAY WAYLAND_DISPLAY

# The build's test discovery runs the test exe under Wine, so the prefix comes first.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix in $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot -u >/dev/null 2>&1
  wineserver -w
fi

# One X display for the whole run. Every process of the server's default desktop talks to that
# desktop's one explorer.exe, which is bound to the display of the process that started it: an
# explorer started without a display, or on a display that a finished test took down, makes the
# next test's CreateWindowExW fail. The GUI tests still make displays and desktops of their own.
xvfb_dir="$(mktemp -d)"
mkfifo "$xvfb_dir/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$xvfb_dir/display" >/dev/null 2>&1 &
xvfb=$!
read -r display_number <"$xvfb_dir/display"
rm -rf "$xvfb_dir"
export DISPLAY=":$display_number" TOLVANE_WINE_DISPLAY=":$display_number"

# A persistent server outside CTest: one started by a test would hold CTest's pipes open.
wineserver -p >/dev/null 2>&1 </dev/null &
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
}
trap 'code=$?; stop_wine; on_exit "$code"' EXIT
# The first processes on a fresh server start Wine's services; several test exes doing that at
# once can hang, so one process starts them alone.
/usr/lib/wine/wine64 cmd.exe /c exit >/dev/null 2>&1 </dev/null

cmake --build "$build" -j "$jobs"
# --build-only: the build alone (scripts/test.sh makes it while the native tests run).
if [ "${1:-}" = "--build-only" ]; then
  summary_printed=1
  exit 0
fi

status=0
# Under load, a Wine process whose test has passed now and then does not end (seen in the
# resolver-start tests, never alone): such a test runs once more before it counts as failed.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2 \
  | tee "$build/ctest-wine.log" || status=$?

summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' \
  "$build/ctest-wine.log" | tail -1 || true)"
if [ -n "$summary" ]; then
  failed="$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$summary")"
  total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")"
  echo "$((total - failed)) passed, $failed failed"
  summary_printed=1
else
  status=1
fi
exit "$status"
