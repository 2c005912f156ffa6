#!/bin/bash
# Builds the Debian package of Pelmar for one organisation's portal, in one
# command:
#
#   scripts/package.sh --portal https://vpn.example.org [--build-dir DIR] [-DNAME=VALUE ...]
#
# The portal's origin (https, scheme and host only) is built into the program:
# the root helper trusts no other. The build goes to DIR (default
# build-package next to this tree; tests, benchmarks and the development
# portal are left out), and the package's path is the last line printed.
# `pelmar --version` of the built program names the origin on its second line.
# Further -D options go to cmake as they are (for example -DPELMAR_WERROR=ON).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: scripts/package.sh --portal https://HOST [--build-dir DIR] [-DNAME=VALUE ...]" >&2
  exit 2
}

portal="" build="$root/build-package" options=()
while [ $# -gt 0 ]; do
  case $1 in
    --portal) [ $# -ge 2 ] || usage; portal=$2; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build=$2; shift ;;
    -D?*) options+=("$1") ;;
    *) usage ;;
  esac
  shift
done
[ -n "$portal" ] || usage

"$root/scripts/install-deps.sh" >/dev/null

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Each step's output is shown only when it fails.
quiet() {
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; exit 1; }
}
# The configure step refuses an origin that is not https with a host alone.
quiet cmake -S "$root" -B "$build" -G Ninja -DPELMAR_APPROVED_ORIGIN="$portal" -DPELMAR_BUILD_TESTS=OFF \
  -DPELMAR_BUILD_BENCH=OFF -DPELMAR_BUILD_DEVPORTAL=OFF "${launcher[@]}" "${options[@]}"
quiet cmake --build "$build" -j "$(nproc)"
rm -f "$build"/pelmar_*.deb
(cd "$build" && quiet cpack -G DEB)

"$build/bin/pelmar" --version
ls "$build"/pelmar_*.deb
