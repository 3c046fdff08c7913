#!/usr/bin/env bash
# A short run of every fuzz target (the long run is `fuzz/run.sh 600`).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh" fuzz
# --build-only: the build alone (scripts/test.sh makes it while the native tests run).
if [ "${1:-}" = "--build-only" ]; then
  exec "$root/fuzz/run.sh" --build-only
fi
exec "$root/fuzz/run.sh" "${TOLVANE_FUZZ_SECONDS:-20}"
