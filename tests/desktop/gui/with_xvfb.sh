#!/bin/sh
# with_xvfb.sh CMD ARGS...: runs CMD on an Xvfb display of its own (a free number chosen by
# Xvfb itself), then stops the server.
set -eu
fifo_dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo_dir/display" >/dev/null 2>&1 &
xvfb=$!
read -r number <"$fifo_dir/display"
DISPLAY=":$number" "$@"
