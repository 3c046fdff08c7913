#!/bin/sh
# Runs a command in network and mount namespaces of its own where every name is resolved by
# dns_stub.py, whose answers change between lookups. Exit 77 where that is refused.
here=$(dirname "$0")
if ! unshare -n -m true 2>/dev/null || ! command -v ip >/dev/null 2>&1; then
  echo "namespaces are refused here: skipped" >&2
  exit 77
fi
conf=$(mktemp) || exit 77
trap 'rm -f "$conf" "$conf.out"' EXIT
echo "nameserver 127.0.0.53" > "$conf"
unshare -n -m sh -c '
  here=$1; conf=$2; shift 2
  ip link set lo up || exit 77
  mount --bind "$conf" /etc/resolv.conf || exit 77
  python3 "$here"/dns_stub.py > "$conf.out" &
  for i in 1 2 3 4 5 6 7 8 9 10; do grep -q ready "$conf.out" 2>/dev/null && break; sleep 0.2; done
  "$@"; rc=$?
  kill $! 2>/dev/null
  exit $rc' rebind "$here" "$conf" "$@"
