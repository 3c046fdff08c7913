#!/bin/sh
# install_check.sh BUILD_DIR: `cmake --install` into a fresh prefix puts the programs, the
# modules, the .desktop file and the hicolor icons where a Debian user expects them.
set -eu
prefix=$(mktemp -d)
root="$prefix"
trap 'rm -rf "$root"' EXIT
# DESTDIR keeps any absolute install destination inside the scratch tree too.
DESTDIR="$prefix" cmake --install "$1" --prefix /usr >/dev/null
root="$prefix"
prefix="$prefix/usr"
status=0
for f in bin/tolvane bin/tolvane-cipher share/applications/tolvane.desktop \
         share/icons/hicolor/16x16/apps/tolvane.png share/icons/hicolor/48x48/apps/tolvane.png \
         share/icons/hicolor/256x256/apps/tolvane.png; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; status=1; }
done
for m in libtolvane-webkit.so libtolvane-fetch.so; do
  found=$(find "$prefix" -name "$m" -path "*/tolvane/*" | head -n 1)
  [ -n "$found" ] || { echo "missing module $m"; status=1; }
done
# The program itself links neither the browser engine nor libcurl; its modules do.
if ldd "$prefix/bin/tolvane" | grep -E "webkit|curl"; then
  echo "tolvane links the engine or libcurl"; status=1
fi
grep -q '^Exec=tolvane$' "$prefix/share/applications/tolvane.desktop" || status=1
grep -q '^Icon=tolvane$' "$prefix/share/applications/tolvane.desktop" || status=1
[ "$status" -eq 0 ] && echo "install ok"
exit "$status"
