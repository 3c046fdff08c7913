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
# Every test in a real window starts its own display (and session bus) and has its own
# time-out, so all of them run side by side with the rest.
ctest --test-dir "$build" --output-on-failure -j "$jobs"

for extra in "$root"/scripts/test-*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra")"
  bash "$extra"
done
