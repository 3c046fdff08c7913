#!/bin/sh
# install_check.sh BUILD_DIR: `cmake --install` into a scratch root (DESTDIR) at the prefix the
# build was configured with puts the programs, the modules, the .desktop file, the hicolor icons,
# the man pages and the resolver's units, settings file and documentation where a Debian user
# expects them, and the units name the paths they were installed to.
set -eu
build="$1"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
configured=$(cache_value CMAKE_INSTALL_PREFIX)
DESTDIR="$root" cmake --install "$build" >/dev/null
prefix="$root$configured"
status=0
missing() { echo "missing $1"; status=1; }
for f in bin/tolvane bin/tolvane-cipher share/applications/tolvane.desktop \
         share/icons/hicolor/16x16/apps/tolvane.png share/icons/hicolor/48x48/apps/tolvane.png \
         share/icons/hicolor/256x256/apps/tolvane.png; do
  [ -f "$prefix/$f" ] || missing "$f"
done
for m in libtolvane-webkit.so libtolvane-fetch.so; do
  found=$(find "$prefix" -name "$m" -path "*/tolvane/*" | head -n 1)
  [ -n "$found" ] || missing "module $m"
done
# The program itself links neither the browser engine nor libcurl; its modules do.
if ldd "$prefix/bin/tolvane" | grep -E "webkit|curl"; then
  echo "tolvane links the engine or libcurl"; status=1
fi
grep -q '^Exec=tolvane$' "$prefix/share/applications/tolvane.desktop" || status=1
grep -q '^Icon=tolvane$' "$prefix/share/applications/tolvane.desktop" || status=1

if [ "$(cache_value TOLVANE_MAN_PAGES)" = ON ]; then
  for page in tolvane tolvane-cipher tolvane-resolver; do
    [ -f "$prefix/share/man/man1/$page.1" ] || missing "share/man/man1/$page.1"
  done
fi

if [ -x "$build/resolver/tolvane-resolver" ]; then
  # The parse worker is the resolver's own: off PATH, under libexec.
  [ -x "$prefix/libexec/tolvane/tolvane-resolver-parse" ] ||
    missing "libexec/tolvane/tolvane-resolver-parse"
  [ -e "$prefix/bin/tolvane-resolver-parse" ] && { echo "the parse worker is on PATH"; status=1; }
  for f in bin/tolvane-resolver lib/systemd/system/tolvane-resolver.service \
           lib/systemd/system/tolvane-resolver@.service lib/systemd/user/tolvane-resolver.socket \
           lib/systemd/user/tolvane-resolver.service share/doc/tolvane-resolver/resolver.md \
           share/doc/tolvane-resolver/nginx-tolvane-resolver.conf; do
    [ -f "$prefix/$f" ] || missing "$f"
  done
  config=$(find "$root" -path '*/tolvane/resolver.conf' | head -n 1)
  [ -n "$config" ] || missing "tolvane/resolver.conf"
  # Every unit names the installed program and the installed settings file.
  for unit in "$prefix"/lib/systemd/system/tolvane-resolver*.service \
              "$prefix"/lib/systemd/user/tolvane-resolver.service; do
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    [ -x "$root${exec_start%% *}" ] || { echo "$unit runs $exec_start"; status=1; }
    case "$unit" in
      */system/*) [ -f "$root$(echo "$exec_start" | sed 's/.*--config \([^ ]*\).*/\1/')" ] ||
                    { echo "$unit reads no installed settings file: $exec_start"; status=1; } ;;
    esac
  done
fi
[ "$status" -eq 0 ] && echo "install ok"
exit "$status"
