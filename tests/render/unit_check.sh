#!/bin/sh
# Checks the systemd unit as installed, with ExecStart pointed at the built binary:
# systemd-analyze verify must accept it, and its security summary keeps the hardening less
# what the browser needs. Exit 77 (skipped) without systemd-analyze.
unit="$1"
binary="$2"
command -v systemd-analyze >/dev/null 2>&1 || { echo "no systemd-analyze: skipped"; exit 77; }
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$binary|" "$unit" > "$dir/tolvane-resolver.service"
fail() { echo "FAIL: $*"; exit 1; }
out=$(systemd-analyze verify "$dir/tolvane-resolver.service" 2>&1) || fail "verify: $out"
# verify also reports problems on stderr with exit 0 for some kinds of mistake.
echo "$out" | grep -q "tolvane-resolver.service" && fail "verify: $out"
grep -q '^MemoryDenyWriteExecute=yes' "$dir/tolvane-resolver.service" &&
  fail "MemoryDenyWriteExecute=yes keeps the browser's JIT from running"
grep -q '^RestrictNamespaces=user pid net$' "$dir/tolvane-resolver.service" ||
  fail "RestrictNamespaces must allow exactly the sandbox's user, pid and net namespaces"
for kept in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
    PrivateDevices=yes DynamicUser=yes CapabilityBoundingSet= LockPersonality=yes; do
  grep -q "^$kept\$" "$dir/tolvane-resolver.service" || fail "lost $kept"
done
if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  security=$(systemd-analyze security --offline=yes "$dir/tolvane-resolver.service" 2>&1) ||
    true
  echo "$security" | tail -1
  echo "$security" | grep -q "RestrictNamespaces" || fail "security: $security"
fi
echo "PASS systemd unit"
