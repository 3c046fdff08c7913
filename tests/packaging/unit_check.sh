#!/bin/sh
# unit_check.sh UNIT BINARY MANDIR: checks one of the resolver's systemd units as installed,
# with ExecStart pointed at BINARY and the man pages under MANDIR (a man path: MANDIR/man1/):
# systemd-analyze verify must accept it (a template as one of its instances; a unit from a
# user/ directory for the user manager, with the units beside it), a system service keeps its
# hardening less what the browser needs and reads the settings file, the user units are socket
# activated. Exit 77 (skipped) without systemd-analyze.
unit="$1"
binary="$2"
mandir="$3"
command -v systemd-analyze >/dev/null 2>&1 || { echo "no systemd-analyze: skipped"; exit 77; }
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL $name: $*"; exit 1; }
name=$(basename "$unit")
scope=system
case "$unit" in */user/*) scope=user ;; esac
# The resolver's units beside it too: a socket needs its service.
mkdir "$dir/units" "$dir/runtime"
for sibling in "$(dirname "$unit")"/tolvane-resolver*; do
  sed "s|^ExecStart=[^ ]*|ExecStart=$binary|" "$sibling" > "$dir/units/$(basename "$sibling")"
done
file="$dir/units/$name"
verified="$name"
case "$name" in
  *@.service)
    verified="${name%@.service}@8721.service"
    cp "$file" "$dir/units/$verified" ;;
esac
flag=""
[ "$scope" = user ] && flag="--user"
out=$(cd "$dir" && XDG_RUNTIME_DIR="$dir/runtime" MANPATH="$mandir" \
      systemd-analyze $flag verify "$dir/units/$verified" 2>&1) || fail "verify: $out"
# verify also reports problems on stderr with exit 0 for some kinds of mistake.
echo "$out" | grep -q "${verified%.*}" && fail "verify: $out"
has() { grep -q "^$1\$" "$file"; }
exec_line=$(grep '^ExecStart=' "$file")
case "$scope:$name" in
  system:*.service)
    has 'MemoryDenyWriteExecute=yes' && fail "MemoryDenyWriteExecute=yes keeps the browser's JIT from running"
    has 'RestrictNamespaces=user pid net' ||
      fail "RestrictNamespaces must allow exactly the sandbox's user, pid and net namespaces"
    for kept in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
        PrivateDevices=yes DynamicUser=yes CapabilityBoundingSet= LockPersonality=yes \
        'LimitNOFILE=[0-9]*' 'Documentation=man:tolvane-resolver(1) .*' \
        'WantedBy=multi-user.target' 'MemoryMax=[0-9]*[KMGT]' OOMPolicy=continue; do
      has "$kept" || fail "lost $kept"
    done
    echo "$exec_line" | grep -q -- ' --config /[^ ]*/tolvane/resolver\.conf' ||
      fail "ExecStart does not read the settings file: $exec_line"
    case "$name" in
      *@.service) echo "$exec_line" | grep -q -- ' --listen 127\.0\.0\.1:%i$' ||
                    fail "an instance listens on its own port: $exec_line" ;;
      *) echo "$exec_line" | grep -q -- '--listen' &&
           fail "the settings' listen line must stay in force: $exec_line" ;;
    esac
    if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
      security=$(cd "$dir" && systemd-analyze security --offline=yes "$dir/units/$verified" 2>&1) ||
        true
      echo "$security" | tail -1
      echo "$security" | grep -q "RestrictNamespaces" || fail "security: $security"
    fi ;;
  user:*.service)
    echo "$exec_line" | grep -q -- ' --exit-after-idle [0-9]' ||
      fail "the user's resolver must end when idle: $exec_line"
    echo "$exec_line" | grep -q -- '--listen\|--config' &&
      fail "the socket is handed in and the defaults hold: $exec_line"
    grep -q '^\[Install\]' "$file" && fail "only the socket starts it"
    has 'Requires=tolvane-resolver.socket' || fail "not tied to its socket" ;;
  user:*.socket)
    has 'ListenStream=127.0.0.1:8720' || fail "not on the program's default address"
    has 'WantedBy=sockets.target' || fail "cannot be enabled" ;;
  *) fail "unknown kind of unit" ;;
esac
echo "PASS systemd unit $name"
