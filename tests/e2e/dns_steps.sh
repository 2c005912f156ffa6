#!/bin/bash
# Runs inside tests/e2e/sandbox.sh --push-dns: a connect to a VPN server that
# pushes a DNS server and a domain, with or without systemd-resolved, and what
# resolved answers for the one name the server-side responder knows. Writes a
# transcript for dns_e2e_test to compare whole.
#
#   dns_steps.sh resolved | no-resolved | full-tunnel
set -uo pipefail

. "$(dirname "$0")/steps_common.sh"

# The client's tun device: the one that holds 10.8.0.2.
client_tun() {
  ip -4 -o addr show to 10.8.0.2 | awk '{print $2}'
}
# The settings resolved holds for the client's tun device, without its index.
link_settings() {
  local dev
  dev=$(client_tun)
  echo "dns: $("$SANDBOX_DIR/resolvectl" dns "$dev" | sed 's/^Link [0-9]* ([^)]*)://')"
  echo "domain: $("$SANDBOX_DIR/resolvectl" domain "$dev" | sed 's/^Link [0-9]* ([^)]*)://')"
  echo "default route: $("$SANDBOX_DIR/resolvectl" default-route "$dev" | sed 's/^Link [0-9]* ([^)]*)://')"
}
# What `pelmar doctor` says of systemd-resolved.
doctor_resolver() {
  echo "\$ pelmar doctor"
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" /usr/local/bin/pelmar doctor 2>&1 |
    grep -F systemd-resolved
}
# The answer's first line, without the link it came in on.
query() {
  echo "\$ resolvectl query $1"
  "$SANDBOX_DIR/resolvectl" query --cache=no "$1" 2>&1 | head -n 1 | sed 's/ *-- link: .*//'
}

# Whether any query went to the other link's server ("none" or "some": a
# resolver's retries make the number vary).
lan_queries() {
  local n
  n=$(nft list chain inet lan_dns out | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
  if [ "$n" = 0 ]; then echo none; else echo some; fi
}

case ${1:?} in
  resolved)
    login
    doctor_resolver
    query intranet.corp.example
    pelmar connect
    link_settings
    query intranet.corp.example
    query other.corp.example
    pelmar disconnect
    query intranet.corp.example
    after_stop
    ;;
  no-resolved)
    login
    doctor_resolver
    pelmar connect
    pelmar status
    pelmar disconnect
    after_stop
    ;;
  full-tunnel)
    # Another link with a DNS server of its own, as a LAN's DHCP would give
    # it; a counter sees what is sent to that server.
    ip link add lan0 type veth peer name lan1
    ip addr add 192.0.2.1/24 dev lan0
    ip link set lan1 up
    ip link set lan0 up
    ip neigh replace 192.0.2.53 lladdr 02:00:00:00:00:53 dev lan0 nud permanent
    "$SANDBOX_DIR/resolvectl" dns lan0 192.0.2.53
    "$SANDBOX_DIR/resolvectl" default-route lan0 yes
    nft -f - <<'NFT'
table inet lan_dns {
  chain out {
    type filter hook postrouting priority 500; policy accept;
    ip daddr 192.0.2.53 udp dport 53 counter
  }
}
NFT
    login
    pelmar connect
    link_settings
    query intranet.corp.example
    timeout 3 "$SANDBOX_DIR/resolvectl" query --cache=no www.example.org >/dev/null 2>&1
    echo "queries to the LAN's server: $(lan_queries)"
    pelmar disconnect
    timeout 3 "$SANDBOX_DIR/resolvectl" query --cache=no www.example.org >/dev/null 2>&1
    echo "queries to the LAN's server after the tunnel: $(lan_queries)"
    after_stop
    ;;
esac
