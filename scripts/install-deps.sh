#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the demo need.
# Idempotent: when all packages are present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-format clang-16 libclang-rt-16-dev python3
  libssl-dev openssl libcurl4-openssl-dev ca-certificates curl
  nlohmann-json3-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  tzdata hyperfine netcat-openbsd iproute2 util-linux procps
  openvpn sudo nftables
  chromium
  scdoc lintian dpkg-dev man-db adduser
)

# One dpkg query for all packages keeps the common case (everything present) quick.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root to install: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
