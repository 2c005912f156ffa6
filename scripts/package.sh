#!/bin/bash
# Builds the Debian package of Pelmar for one organisation's portal, in one
# command:
#
#   scripts/package.sh --portal https://vpn.example.org [--version X.Y.Z] [--build-dir DIR] [-DNAME=VALUE ...]
#
# The portal's origin (https, scheme and host only) is built into the program:
# the root helper trusts no other. The build goes to DIR (default
# build-package next to this tree; tests, benchmarks and the development
# portal are left out), and the package's path is the last line printed.
# The package's version is X.Y.Z when given; by default it is the project's
# version followed by "+" and the UTC date and time of the last commit
# (0.1.0+20261218.093000), or of now when the tree has changes not committed
# or is no git checkout: each new build upgrades the one installed.
# `pelmar --version` of the built program names the origin on its second line.
# Further -D options go to cmake as they are (for example -DPELMAR_WERROR=ON).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: scripts/package.sh --portal https://HOST [--version X.Y.Z] [--build-dir DIR] [-DNAME=VALUE ...]" >&2
  exit 2
}

portal="" version="" build="$root/build-package" options=()
while [ $# -gt 0 ]; do
  case $1 in
    --portal) [ $# -ge 2 ] || usage; portal=$2; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build=$2; shift ;;
    --version) [ $# -ge 2 ] || usage; version=$2; shift ;;
    -D?*) options+=("$1") ;;
    *) usage ;;
  esac
  shift
done
[ -n "$portal" ] || usage
if [ -z "$version" ]; then
  base=$(sed -n 's/^project(pelmar VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
  stamp=""
  if git -C "$root" rev-parse --git-dir >/dev/null 2>&1 && [ -z "$(git -C "$root" status --porcelain 2>/dev/null)" ]; then
    stamp=$(TZ=UTC git -C "$root" log -1 --format=%cd --date=format-local:%Y%m%d.%H%M%S)
  fi
  [ -n "$stamp" ] || stamp=$(date -u +%Y%m%d.%H%M%S)
  version=$base+$stamp
fi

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
# The configure step refuses a version that is not X.Y.Z or X.Y.Z+DIGITS.
quiet cmake -S "$root" -B "$build" -G Ninja -DPELMAR_APPROVED_ORIGIN="$portal" -DPELMAR_VERSION="$version" \
  -DPELMAR_BUILD_TESTS=OFF \
  -DPELMAR_BUILD_BENCH=OFF -DPELMAR_BUILD_DEVPORTAL=OFF "${launcher[@]}" "${options[@]}"
quiet cmake --build "$build" -j "$(nproc)"
rm -f "$build"/pelmar_*.deb
(cd "$build" && quiet cpack -G DEB)

"$build/bin/pelmar" --version
ls "$build"/pelmar_*.deb
