#!/usr/bin/env bash
# A short run of every fuzz target (the long run is `fuzz/run.sh 600`).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh" fuzz
exec "$root/fuzz/run.sh" "${TOLVANE_FUZZ_SECONDS:-20}"
