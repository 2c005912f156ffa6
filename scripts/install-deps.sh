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
  tzdata hyperfine netcat-openbsd iproute2 util-linux procps strace
  openvpn sudo nftables
  libsystemd-dev dbus-daemon dnsmasq-base
  chromium
  scdoc lintian dpkg-dev man-db adduser
  libgtk-3-dev libayatana-appindicator3-dev xvfb at-spi2-core dbus-x11
  python3-pyatspi python3-gi gir1.2-gtk-3.0 desktop-file-utils xdotool weston gettext
)

# One dpkg query for all packages keeps the common case (everything present) quick.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done

# systemd-resolved for the DNS end-to-end test and the demo, which run it inside
# a private namespace: its files (and those of the shared library it links)
# are unpacked from the packages into this directory, never installed, since
# installing it would repoint the machine's own /etc/resolv.conf.
resolved_root=/var/cache/pelmar-deps/resolved
need_resolved=0
[ -x "$resolved_root/lib/systemd/systemd-resolved" ] || need_resolved=1

if [ ${#missing[@]} -eq 0 ] && [ "$need_resolved" = 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root to install: ${missing[*]} ${resolved_root}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "$need_resolved" = 1 ]; then
  debs=$(mktemp -d)
  chmod 0755 "$debs" # apt downloads as its own user
  (cd "$debs" && apt-get download -qq libsystemd-shared systemd-resolved)
  rm -rf "$resolved_root.new"
  mkdir -p "$resolved_root.new"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$resolved_root.new"; done
  rm -rf "$debs" "$resolved_root"
  mv "$resolved_root.new" "$resolved_root"
fi
