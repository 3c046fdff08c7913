#!/usr/bin/env bash
# Every test of Tolvane: installs what the tests need, builds, and runs CTest (unit tests, the
# command-line tools, the service tests and the tests in a real window), then the suites that
# need a build of their own (the Windows program under Wine, when it exists).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

"$root/scripts/install-deps.sh"

build="${TOLVANE_BUILD_DIR:-$root/build}"
jobs="$(nproc)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON
cmake --build "$build" -j "$jobs"
# The GUI tests share one display each and take their own time-out; they run in parallel with
# the rest but not with each other (RESOURCE_LOCK).
ctest --test-dir "$build" --output-on-failure -j "$jobs"

for extra in "$root"/scripts/test-*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra")"
  bash "$extra"
done
