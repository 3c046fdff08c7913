#!/usr/bin/env bash
# package_check.sh SOURCE_DIR JOBS UNIT_CHECK: the Debian packages as a user meets them. Builds
# tolvane and tolvane-resolver with dpkg-buildpackage from a clean copy of SOURCE_DIR (JOBS
# compilers at once), then checks them: lintian (no error, no warning), desktop-file-validate,
# the hardening of every program, the man pages, every systemd unit (UNIT_CHECK), and an install
# into a throw-away root (an overlay over / with its changes in memory, in mount and network
# namespaces of its own): the programs run, a loopback page resolves from the command line and
# from the service started as its unit starts it, the edited settings file survives an upgrade
# and a remove, and a purge takes it. Everything lives in one temporary directory, removed at
# the end. Exit 77 (skipped) without the tools, or without root for the install.
set -euo pipefail
src=$(cd "$1" && pwd)
jobs="$2"
unit_check="$3"

for tool in dpkg-buildpackage dh lintian desktop-file-validate systemd-analyze help2man man \
            lexgrog unshare chroot python3 ip readelf; do
  command -v "$tool" >/dev/null 2>&1 || { echo "no $tool: skipped"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "the install in a throw-away root needs root: skipped"; exit 77; }

work=$(mktemp -d /tmp/tolvane-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
phase_start=$SECONDS
phase() { echo "-- $1 ($((SECONDS - phase_start)) s so far)"; }

# ---- a clean copy of the source: what git tracks or would track, no build trees ----
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
upstream=${version%-*}
tree="$work/src/tolvane-$upstream"
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # (obj-*: the build tree of a dpkg-buildpackage run in the source itself.)
  git -C "$src" ls-files -z --cached --others --exclude-standard | grep -zv '^obj-' |
    (cd "$src" && tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$tree"
else
  (cd "$src" && tar --exclude='./build*' --exclude=./out --exclude=./obj-* -cf - .) |
    tar -xf - -C "$tree"
fi
[ -d "$tree/build" ] && fail "the copy holds a build tree"

# ---- the build ----
phase "dpkg-buildpackage -us -uc -b (parallel=$jobs)"
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) \
  > "$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage"; }
changes="$work/src/tolvane_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes"
[ -f "$changes" ] || fail "no $changes"
deb_program=$(ls "$work"/src/tolvane_"$version"_*.deb)
deb_resolver=$(ls "$work"/src/tolvane-resolver_"$version"_*.deb)
grep -q -- '-DTOLVANE_BUILD_TESTS=OFF' "$work/build.log" || fail "the package build built the tests"
grep -q -- '-D_FORTIFY_SOURCE=2' "$work/build.log" || fail "no Debian build flags"

# ---- lintian: no error and no warning (overrides explain themselves) ----
phase "lintian"
# Overridden tags are shown (O:) with their reasons; an error or warning (E:, W:) fails.
lintian --fail-on none --show-overrides "$changes" 2>&1 | tee "$work/lintian.log" ||
  fail "lintian did not run"
grep -q '^[EW]: ' "$work/lintian.log" && fail "lintian errors or warnings"
echo "ok lintian: $(grep -c '^[EW]: ' "$work/lintian.log") errors and warnings," \
  "$(grep -c '^O: ' "$work/lintian.log" || true) overridden"

# ---- what the packages hold ----
phase "contents"
for deb in "$deb_program" "$deb_resolver"; do dpkg-deb -x "$deb" "$work/tree"; done
t="$work/tree"
field() { dpkg-deb -f "$1" "$2"; }
grep -qF "tolvane-resolver (= $version)" <<< "$(field "$deb_program" Depends)" ||
  fail "tolvane must depend on its own tolvane-resolver"
grep -qF 'fonts-wqy-microhei | fonts-noto-cjk' <<< "$(field "$deb_program" Depends)" ||
  fail "no CJK font for the window's texts"
[ "$(field "$deb_resolver" Recommends)" = chromium ] || fail "chromium is not recommended"
grep -q chromium <<< "$(field "$deb_resolver" Depends)" && fail "chromium must not be required"
[ "$(field "$deb_resolver" Suggests)" = "nginx, redis-server" ] || fail "suggests"
dpkg-deb -e "$deb_resolver" "$work/control"
[ "$(cat "$work/control/conffiles")" = "/etc/tolvane/resolver.conf" ] || fail "conffiles"
for f in usr/bin/tolvane usr/bin/tolvane-cipher usr/lib/tolvane/libtolvane-webkit.so \
         usr/lib/tolvane/libtolvane-fetch.so usr/share/applications/tolvane.desktop \
         usr/share/icons/hicolor/48x48/apps/tolvane.png usr/bin/tolvane-resolver \
         usr/lib/tolvane/tolvane-resolver-parse etc/tolvane/resolver.conf \
         lib/systemd/system/tolvane-resolver.service lib/systemd/system/tolvane-resolver@.service \
         usr/lib/systemd/user/tolvane-resolver.service usr/lib/systemd/user/tolvane-resolver.socket \
         usr/share/doc/tolvane/copyright usr/share/doc/tolvane-resolver/copyright \
         usr/share/doc/tolvane-resolver/resolver.md \
         usr/share/doc/tolvane-resolver/nginx-tolvane-resolver.conf; do
  [ -e "$t/$f" ] || fail "missing /$f"
done
[ -e "$t/usr/bin/tolvane-resolver-parse" ] && fail "the parse worker is on PATH"
find "$t" -name '*test*' -o -name '*bench*' | grep . && fail "tests or benchmarks shipped"
echo "ok contents"

# Its hints too: none is left.
validate=$(desktop-file-validate "$t/usr/share/applications/tolvane.desktop" 2>&1) ||
  fail "desktop-file-validate: $validate"
[ -z "$validate" ] || fail "desktop-file-validate: $validate"
echo "ok desktop-file-validate"

# Debian's hardening: PIE, full RELRO with immediate binding, fortified calls.
# (Each output is read whole: grep -q would end readelf early, and pipefail count that.)
for elf in "$t"/usr/bin/* "$t"/usr/lib/tolvane/*; do
  name=${elf#"$t"}
  grep -q 'Type: *DYN' <<< "$(readelf -hW "$elf")" || fail "$name is not position independent"
  grep -q GNU_RELRO <<< "$(readelf -lW "$elf")" || fail "$name has no RELRO"
  grep -Eq 'BIND_NOW|FLAGS.*NOW' <<< "$(readelf -dW "$elf")" || fail "$name binds lazily"
done
for elf in usr/bin/tolvane usr/bin/tolvane-cipher usr/bin/tolvane-resolver \
           usr/lib/tolvane/tolvane-resolver-parse; do
  grep -Eq '__[a-z]+_chk@' <<< "$(readelf -W --dyn-syms "$t/$elf")" ||
    fail "/$elf is not fortified"
done
echo "ok hardening"

for page in "$t"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $(basename "$page"): $warnings"
  lexgrog "$page" >/dev/null || fail "lexgrog $(basename "$page")"
done
[ "$(ls "$t"/usr/share/man/man1 | sort | tr '\n' ' ')" = \
  "tolvane-cipher.1.gz tolvane-resolver.1.gz tolvane.1.gz " ] || fail "man pages"
resolver_page=$(zcat "$t/usr/share/man/man1/tolvane-resolver.1.gz")
grep -q 'rate\\-limit' <<< "$resolver_page" || fail "the resolver's page lacks its options"
grep -q '^\.SH "EXIT STATUS"' <<< "$resolver_page" || fail "the resolver's page lacks its exit codes"
echo "ok man pages"

for unit in "$t"/lib/systemd/system/tolvane-resolver* "$t"/usr/lib/systemd/user/tolvane-resolver*; do
  sh "$unit_check" "$unit" "$t/usr/bin/tolvane-resolver" "$t/usr/share/man" ||
    fail "unit $(basename "$unit")"
done

# ---- the install, in a throw-away root ----
phase "install in a throw-away root"
# The same packages as the next Debian revision, for the upgrade.
mkdir "$work/repack"
next_version="${upstream}-$(( ${version##*-} + 1 ))"
for deb in "$deb_program" "$deb_resolver"; do
  name=$(field "$deb" Package)
  dpkg-deb -R "$deb" "$work/repack/$name"
  sed -i "s/^Version: .*/Version: $next_version/; s/(= $version)/(= $next_version)/" \
    "$work/repack/$name/DEBIAN/control"
  dpkg-deb -b "$work/repack/$name" "$work/${name}_next.deb" >/dev/null
done
mkdir -p "$work/site/media" "$work/root" "$work/layer"
cat > "$work/site/page.html" <<'EOF'
<!doctype html>
<title>A video</title>
<video src="/media/clip.mp4" controls></video>
EOF
printf 'not a real video\n' > "$work/site/media/clip.mp4"
cat > "$work/get.py" <<'EOF'
import sys
import urllib.error
import urllib.request
try:
    with urllib.request.urlopen(sys.argv[1], timeout=60) as answer:
        print(answer.status)
        print(answer.read().decode("utf-8", "replace"))
except urllib.error.HTTPError as error:
    print(error.code)
EOF
# Inside the root: the steps a user takes, each checked.
cat > "$work/inside.sh" <<'EOF'
set -euo pipefail
work="$1"
deb_program="$2"
deb_resolver="$3"
next_version="$4"
fail() { echo "FAIL: $*"; exit 1; }
# wait_for FILE REGEX: the first line of FILE that matches (a hang guard of a minute).
wait_for() {
  for _ in $(seq 600); do
    line=$(grep -m1 -E "$2" "$1" 2>/dev/null || true)
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  fail "no '$2' in $1: $(cat "$1")"
}
ip link set lo up
dpkg -i "$deb_resolver" "$deb_program" > "$work/dpkg-i.log" 2>&1 ||
  { cat "$work/dpkg-i.log"; fail "dpkg -i"; }
echo "ok dpkg -i"
[ "$(tolvane-resolver --version)" = "tolvane-resolver $(dpkg-query -W -f='${Version}' tolvane-resolver | cut -d- -f1)" ] ||
  fail "tolvane-resolver --version: $(tolvane-resolver --version)"
command -v tolvane-resolver-parse && fail "the parse worker is on PATH"
cipher=$(tolvane-cipher encipher --key k 'http://127.0.0.1:8720/resolve?url=')
[ "$(tolvane-cipher decipher --key k "$cipher")" = 'http://127.0.0.1:8720/resolve?url=' ] ||
  fail "tolvane-cipher"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY tolvane 2>&1) && fail "tolvane ran without a display"
grep -q 'cannot open the display' <<< "$out" || fail "tolvane without a display: $out"
for module in /usr/lib/tolvane/*.so /usr/bin/tolvane /usr/bin/tolvane-resolver; do
  ldd "$module" | grep 'not found' && fail "$module misses a library"
done
echo "ok programs run"

# A loopback origin with one video page.
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" > "$work/origin.log" 2>&1 &
origin=$!
port=$(wait_for "$work/origin.log" 'port [0-9]+' | sed -E 's/.*port ([0-9]+).*/\1/')
page="http://127.0.0.1:$port/page.html"
media="http://127.0.0.1:$port/media/clip.mp4"
[ "$(tolvane-resolver resolve --allow-private "$page")" = "$media" ] || fail "resolve $page"
echo "ok tolvane-resolver resolve $page"

# The settings file as an operator edits it, and the service started as its unit starts it,
# without the browser: it must say so once and answer from the markup.
conf=/etc/tolvane/resolver.conf
printf '\n# edited by the package check\nlisten = 127.0.0.1:0\nallow-private = true\n' >> "$conf"
rm -f /usr/lib/chromium/chromium
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/tolvane-resolver.service)
$exec_start > "$work/service.out" 2> "$work/service.err" &
service=$!
listen=$(wait_for "$work/service.out" 'listening on 127\.0\.0\.1:[0-9]+' | sed 's/.* on //')
answer=$(python3 "$work/get.py" "http://$listen/resolve?url=$page")
[ "$(head -n1 <<< "$answer")" = 200 ] || fail "GET /resolve: $answer"
grep -qF "$media" <<< "$answer" || fail "the answer lacks $media: $answer"
[ "$(python3 "$work/get.py" "http://$listen/healthz" | sed -n 1p)" = 200 ] || fail "/healthz"
kill -TERM "$service"
wait "$service" || fail "the service stopped with $?"
[ "$(grep -c 'pages are not rendered' "$work/service.err")" = 1 ] ||
  fail "the missing browser must be said once: $(cat "$work/service.err")"
kill "$origin"
echo "ok $exec_start: /resolve answered on $listen, the missing browser said once"

# The edit survives an upgrade and a remove; a purge takes it.
dpkg -i "$work/tolvane-resolver_next.deb" "$work/tolvane_next.deb" < /dev/null \
  > "$work/dpkg-upgrade.log" 2>&1 || { cat "$work/dpkg-upgrade.log"; fail "the upgrade"; }
[ "$(dpkg-query -W -f='${Version}' tolvane-resolver)" = "$next_version" ] || fail "not upgraded"
grep -q '^# edited by the package check$' "$conf" || fail "the upgrade lost the edit"
echo "ok the upgrade to $next_version kept the edited $conf"
dpkg -r tolvane tolvane-resolver > "$work/dpkg-r.log" 2>&1 ||
  { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
[ -e /usr/bin/tolvane-resolver ] && fail "dpkg -r left the program"
grep -q '^# edited by the package check$' "$conf" || fail "dpkg -r took the edited settings"
[ "$(dpkg-query -W -f='${Status}' tolvane-resolver)" = "deinstall ok config-files" ] ||
  fail "status after dpkg -r"
echo "ok dpkg -r kept the edited $conf"
dpkg -P tolvane tolvane-resolver > "$work/dpkg-p.log" 2>&1 ||
  { cat "$work/dpkg-p.log"; fail "dpkg -P"; }
[ -e "$conf" ] && fail "dpkg -P left $conf"
[ -e /etc/tolvane ] && fail "dpkg -P left /etc/tolvane"
echo "ok dpkg -P removed $conf"
EOF
# An overlay over / whose changes go to a tmpfs of this mount namespace: nothing reaches the
# machine, and it all goes when the namespace ends. A network namespace of its own: loopback only.
unshare --mount --net --fork /bin/bash -c '
  set -e
  work="$1"; shift
  mount --make-rprivate /
  mount -t tmpfs tmpfs "$work/layer"
  mkdir "$work/layer/upper" "$work/layer/work"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$work/root"
  mount -t proc proc "$work/root/proc"
  mount --rbind /dev "$work/root/dev"
  mount -t tmpfs tmpfs "$work/root/run"
  # Inside, the work directory is the real one: its logs stay readable after the namespace.
  mount --bind "$work" "$work/root$work"
  exec chroot "$work/root" /bin/bash "$work/inside.sh" "$work" "$@"
' sh "$work" "$deb_program" "$deb_resolver" "$next_version" ||
  fail "the install in a throw-away root"
grep -qF "$work" <<< "$(mount)" && fail "a mount outlived its namespace"
phase "done"
echo "PASS package"
