#!/bin/sh
# Runs a Windows test exe under Wine on an Xvfb display of its own (its windows and the
# clipboard need a display): wine_xvfb.sh WINE EXE ARGS... With TOLVANE_WINE_DISPLAY set
# (scripts/test-wine.sh sets it) the exe runs on that display instead.
set -eu
if [ -n "${TOLVANE_WINE_DISPLAY:-}" ]; then
  DISPLAY="$TOLVANE_WINE_DISPLAY" exec "$@"
fi
fifo_dir=$(mktemp -d)
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$fifo_dir/display" >/dev/null 2>&1 &
xvfb=$!
read -r number <"$fifo_dir/display"
rm -rf "$fifo_dir"
status=0
DISPLAY=":$number" "$@" || status=$?
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true
exit "$status"
