#!/usr/bin/env bash
# Runs Tolvane with its bundled resolver: installs what it needs (Debian 12, apt-get), builds,
# starts tolvane-resolver on 127.0.0.1:8720 unless one already answers there, opens the window,
# and stops the resolver it started when the window closes.
#
# Without a display it shows the same job under Xvfb: a sample video page served on loopback,
# the real window, the button pressed as a user would, and the address that reached the
# clipboard.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVANE_BUILD_DIR:-$root/build-run}"

"$root/scripts/install-deps.sh" core gtk resolver demo
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF \
  -DTOLVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

tolvane="$build/bin/tolvane"
resolver="$build/bin/tolvane-resolver"
healthz() { curl -fsS -m 2 "http://127.0.0.1:${1:-8720}/healthz" >/dev/null 2>&1; }

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  if healthz; then
    echo "using the resolver that already answers on 127.0.0.1:8720"
  else
    "$resolver" &
    pids+=($!)
    for _ in $(seq 50); do healthz && break; sleep 0.1; done
  fi
  "$tolvane"
  exit $?
fi

echo "no display (neither DISPLAY nor WAYLAND_DISPLAY is set): showing the job under Xvfb instead"
exec "$root/scripts/demo-headless.sh" "$build"
