#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so that nothing a
# test's browser might send can leave the machine. Exit 77 (skipped) where that is refused.
if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
  echo "unshare or ip is missing: skipped" >&2
  exit 77
fi
if ! unshare -n true 2>/dev/null; then
  echo "network namespaces are refused here: skipped" >&2
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' in_netns "$@"
