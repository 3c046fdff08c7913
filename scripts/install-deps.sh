#!/usr/bin/env bash
# Installs the Debian packages that scripts/packages/<area>.txt list, for the areas named on
# the command line (all of them when none is named). Idempotent: packages already installed
# are not asked for again, and apt-get runs only when something is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
  for f in "$here"/packages/*.txt; do areas+=("$(basename "$f" .txt)"); done
fi

wanted=()
for area in "${areas[@]}"; do
  while read -r pkg _; do
    case "$pkg" in ''|'#'*) continue ;; esac
    wanted+=("$pkg")
  done < "$here/packages/$area.txt"
done

# The resolver's player corpus installs its web players with npm: Debian's npm only where no
# npm is on the PATH, so that a machine's own Node.js installation is kept, not replaced.
for area in "${areas[@]}"; do
  if [ "$area" = resolver ] && ! command -v npm >/dev/null 2>&1; then
    wanted+=(npm)
  fi
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
