#!/usr/bin/env bash
# The run command's stand-in on a machine without a display: the real window on an Xvfb display
# of its own, against the bundled resolver and a sample video page, both on loopback. It types
# the page's address, presses 获取地址 as a user would, and prints what reached the clipboard and
# where the screenshot is.
#   scripts/demo-headless.sh BUILD_DIR [WORK_DIR]
# WORK_DIR (default: a new temporary folder) keeps the screenshot and the logs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
tolvane="$build/bin/tolvane"
resolver="$build/bin/tolvane-resolver"
cipher="$build/bin/tolvane-cipher"
work="${2:-$(mktemp -d)}"
mkdir -p "$work"
rm -f "$work/fifo"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work/fifo"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the descriptor it is given.
mkfifo "$work/fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/fifo" >/dev/null 2>&1 &
pids+=($!)
read -r display <"$work/fifo"
export DISPLAY=":$display"
openbox >/dev/null 2>&1 &
pids+=($!)

/usr/bin/python3 "$root/tests/support/sample_origin.py" >"$work/origin.out" &
pids+=($!)
"$resolver" --listen 127.0.0.1:0 --allow-private >"$work/resolver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^http' "$work/origin.out" 2>/dev/null && grep -q 'listening on' "$work/resolver.log" && break
  sleep 0.1
done
page="$(grep '^http' "$work/origin.out")"
listen="$(grep -o 'listening on [0-9.:]*' "$work/resolver.log" | awk '{print $3}')"
echo "sample video page: $page"
echo "resolver:          http://$listen/ (for this demonstration only; the window asks it)"

# Point this run of the window at the demonstration's resolver, enciphered as the settings are.
key="demo1234"
export TOLVANE_RESOLVER_KEY="$key"
TOLVANE_RESOLVER_CIPHER="$("$cipher" encipher --key "$key" "http://$listen/resolve?url=")"
export TOLVANE_RESOLVER_CIPHER

"$tolvane" 2>"$work/tolvane.log" &
app=$!
pids+=($app)
wid="$(xdotool search --sync --onlyvisible --name '^Tolvane$' | head -n 1)"
xdotool windowactivate --sync "$wid"
sleep 0.5
xdotool type --delay 30 "$page"
# 获取地址 sits at 68,56 in the client area and is 80 x 40.
origin_x="$(xwininfo -id "$wid" | awk '/Absolute upper-left X/ {print $4}')"
origin_y="$(xwininfo -id "$wid" | awk '/Absolute upper-left Y/ {print $4}')"
xdotool mousemove --sync $((origin_x + 108)) $((origin_y + 76))
xdotool click 1
echo "pressed 获取地址; the window counts ten seconds down"
clip=""
for _ in $(seq 250); do
  clip="$(xclip -o -selection clipboard 2>/dev/null || true)"
  [ -n "$clip" ] && break
  sleep 0.1
done
sleep 1.2  # the last countdown tick shows the status text
shot="$work/tolvane.png"
import -window root -crop 400x300+440+250 "$shot" 2>/dev/null || xwd -root -silent | convert xwd:- "$shot"
xdotool windowactivate --sync "$wid" key Escape
rc=""
for _ in $(seq 50); do
  if ! kill -0 "$app" 2>/dev/null; then
    set +e; wait "$app"; rc=$?; set -e
    break
  fi
  sleep 0.1
done
echo "address on the clipboard: ${clip:-(nothing)}"
echo "screenshot: $shot"
echo "window closed with exit code ${rc:-(still open)}"
[ -n "$clip" ]
