#!/bin/bash
# The root-only end-to-end sandbox: runs one command as root inside private
# mount, network and PID namespaces that hold the whole installed system, and
# tears everything down when the command ends, however it ends.
#
#   tests/e2e/sandbox.sh [--no-sudo-rule] [--no-marker] [--no-vpn-server] [--server ID:NAME:PORT ...] [--other-user]
#                        [--push-dns | --push-dns-server ID ...] [--resolved] [--keepalive]
#                        [--no-auth-token] [--server-conf LINE ...] [--uplink] -- COMMAND [ARG...]
#
# Inside (nothing of it is visible outside, nothing is left behind):
#   - only "lo", up; every process dies with the namespace (unshare --pid --kill-child);
#   - /usr/local/bin a tmpfs holding the built pelmar, root:root 0755;
#   - /run a fresh tmpfs (the helper makes /run/pelmar itself);
#   - /etc an overlay whose changes live in the sandbox: /etc/pelmar holds the
#     test-origin marker (root 0600), /etc/sudoers.d a tmpfs with one rule file
#     "pelmar" (0440, checked with visudo -cf) that lets the desktop user run
#     "/usr/local/bin/pelmar vpn-helper-connect" as root without a password,
#     and passwd, group and shadow carry that desktop user;
#   - with --other-user, a second desktop user "pelmarother" (uid 4343, its own
#     home) with the same sudo rule, and a portal account of its own (mallory,
#     password mallory-pw, the same code);
#   - the development portal on http://127.0.0.1:8080 (account alice, password
#     alice-pw, code 123456, server vpn-one on 127.0.0.1:1194 named vpn-one.example;
#     each --server ID:NAME:PORT replaces that default list: server ID called
#     NAME on 127.0.0.1:PORT, certificate name ID.example);
#   - a real OpenVPN server for each of them (vpn-one: 127.0.0.1:1194/udp) whose
#     auth-user-pass-verify script accepts only "GRANT1:" followed by a grant
#     that the portal's /dev/grant-check vouches for, for the grant's own user,
#     with auth-gen-token.
#   - with --push-dns, each VPN server (tunnel address 10.N.0.1) also pushes
#     "dhcp-option DNS 10.N.0.1" and "dhcp-option DOMAIN corp.example", and a
#     DNS responder (dnsmasq) on 10.N.0.1:53 answers the one name
#     intranet.corp.example with 10.N.0.1 (and no other name under corp.example);
#     each --push-dns-server ID does the same for that server only;
#   - with --keepalive, each VPN server runs "keepalive 2 10": it pings every
#     2 s and pushes "ping 2" and "ping-restart 10", so a client restarts its
#     connection 10 s after its server went silent;
#   - with --no-auth-token, the servers hand out no session token (no
#     "auth-gen-token"): every renegotiation asks the client for its password;
#   - each --server-conf LINE is one more line of every VPN server's
#     configuration, after the sandbox's own (a later line of OpenVPN's wins
#     where an option is given twice, as "auth-gen-token" or "topology"), with
#     @ID@ replaced by the server's ID and @DIR@ by its directory (as in
#     "management @DIR@/management.sock unix"); the whole configuration is
#     $SANDBOX_DIR/server/server.conf;
#   - with --resolved, systemd-resolved (unpacked by scripts/install-deps.sh into
#     $PELMAR_RESOLVED_ROOT, default /var/cache/pelmar-deps/resolved, never
#     installed) on a private system bus at /run/dbus/system_bus_socket, with no
#     fallback servers, LLMNR or mDNS; $SANDBOX_DIR/resolvectl runs its resolvectl,
#     and $SANDBOX_DIR/resolved.pid holds its PID.
#   - with --uplink, a second network namespace stands for the outside world
#     ($UPLINK_NS; $SANDBOX_DIR/outside CMD runs a command there), joined by a
#     veth pair: "uplink0" here (192.0.2.2/24, 2001:db8:2::2/64, the default
#     routes of both families through the far end) and "uplink1" there
#     (192.0.2.1/24, 2001:db8:2::1/64). The portal and the VPN servers live
#     outside, on 192.0.2.1 (the portal's origin stays http://127.0.0.1:8080,
#     where root's relay, uplink_relay.py, carries it over the link), and so
#     does a far host that answers on 198.51.100.7 and 2001:db8:7::7 (TCP port
#     80 and UDP port 9 refused, ICMP echo answered) and 198.51.100.53 (no
#     resolver: port 53 refused). Table "netdev uplink" of the outside counts
#     every packet that arrives from this side, once each, in the first of its
#     named counters that matches: tunnel (UDP to a VPN server's port on
#     192.0.2.1, and ICMP unreachable to it: a dead client's closed port),
#     portal (TCP 192.0.2.1:8080), neighbour (ARP, neighbour and
#     router discovery, multicast listener reports), probe_tcp (198.51.100.7
#     TCP 80), probe_udp (198.51.100.7 UDP 9), probe_icmp (198.51.100.7 ICMP),
#     probe_dns (198.51.100.53 port 53), probe_ipv6 (anything to
#     2001:db8:7::7), other (the rest); and inbound, every packet sent this
#     way. $SANDBOX_DIR/uplink-counts prints "NAME PACKETS" for each. Every
#     user may send ICMP echo here (net.ipv4.ping_group_range).
#
# The command gets these variables:
#   SANDBOX_DIR      the sandbox's private work directory (root 0755)
#   SANDBOX_USER     the desktop test user's name ("pelmardesk"); SANDBOX_UID, SANDBOX_GID
#   SANDBOX_HOME     that user's home (its XDG_CONFIG_HOME is $SANDBOX_HOME/.config)
#   OTHER_USER, OTHER_UID, OTHER_HOME  the same for the second user (--other-user only)
#   PORTAL_ORIGIN    "http://127.0.0.1:8080"; PORTAL_STATE_DIR the portal's --state-dir
#   VPN_SERVER_STATUS the first OpenVPN server's status file (status-version 2, every second)
#   VPN_SERVER_LOG   the first OpenVPN server's log (further servers: $SANDBOX_DIR/server-ID/log)
#   UPLINK_NS        the outside's network namespace file (--uplink only)
# The script's exit status is the command's.
#
# Needs: root, unshare, nsenter, ip, nft (--uplink), overlayfs, /usr/sbin/openvpn, /usr/bin/sudo, curl,
# dnsmasq (--push-dns), dbus-daemon and the unpacked resolved (--resolved),
# and the built binaries: PELMAR_BIN_DIR (default: build/bin next to this tree).
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

here=$(cd "$(dirname "$0")" && pwd)
bin_dir=${PELMAR_BIN_DIR:-$here/../../build/bin}

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "sandbox.sh: needs root" >&2; exit 2; }
  exec unshare --mount --net --pid --fork --mount-proc --kill-child --propagation private \
    env PELMAR_BIN_DIR="$bin_dir" "$0" --inside "$@"
fi
shift

sudo_rule=1 marker=1 vpn_server=1 servers=() other_user=0 push_dns=0 resolved=0 push_dns_ids=" " keepalive=0
server_conf=() auth_token=1 uplink=0
while [ $# -gt 0 ]; do
  case $1 in
    --no-sudo-rule) sudo_rule=0 ;;
    --no-marker) marker=0 ;;
    --no-vpn-server) vpn_server=0 ;;
    --other-user) other_user=1 ;;
    --push-dns) push_dns=1 ;;
    --push-dns-server) shift; push_dns_ids+="${1:?--push-dns-server takes ID} " ;;
    --resolved) resolved=1 ;;
    --keepalive) keepalive=1 ;;
    --no-auth-token) auth_token=0 ;;
    --uplink) uplink=1 ;;
    --server-conf) shift; server_conf+=("${1?--server-conf takes a configuration line}") ;;
    --server) shift; servers+=("${1:?--server takes ID:NAME:PORT}") ;;
    --) shift; break ;;
    *) echo "sandbox.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "sandbox.sh: no command" >&2; exit 2; }
[ ${#servers[@]} -gt 0 ] || servers=("vpn-one:VPN One:1194")

# We are PID 1 of the namespace: when this script ends, the kernel kills every
# process left in it, the network namespace and its tun devices go with them,
# and the mounts vanish with the mount namespace. The trap only makes the
# order gentle (servers first, while their tun devices still exist).
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "${W:-/nonexistent}"/server*/pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done || true
}
trap cleanup EXIT

ip link set lo up

mount -t tmpfs -o mode=0755 sandbox-run /run
W=/run/sandbox
mkdir -m 0755 "$W"

mkdir -p "$W/etc-upper" "$W/etc-work"
mount -t overlay sandbox-etc -o lowerdir=/etc,upperdir="$W/etc-upper",workdir="$W/etc-work" /etc
mkdir -p -m 0755 /etc/pelmar /etc/sudoers.d
mount -t tmpfs -o mode=0755 sandbox-marker /etc/pelmar
mount -t tmpfs -o mode=0755 sandbox-sudoers /etc/sudoers.d
if [ "$marker" = 1 ]; then
  printf 'http://127.0.0.1:8080\n' > /etc/pelmar/test-origin
  chmod 0600 /etc/pelmar/test-origin
fi

user=pelmardesk uid=4242 gid=4242
home="$W/home"
desktop_users=("$user:$uid:$home")
accounts='alice:alice-pw\n'
if [ "$other_user" = 1 ]; then
  desktop_users+=("pelmarother:4343:$W/home-other")
  accounts+='mallory:mallory-pw\n'
fi
for u in "${desktop_users[@]}"; do
  IFS=: read -r name id dir <<<"$u"
  echo "$name:x:$id:$id:Pelmar desktop test user:$dir:/bin/sh" >> /etc/passwd
  echo "$name:x:$id:" >> /etc/group
  echo "$name:*:19000:0:99999:7:::" >> /etc/shadow
  mkdir -m 0700 "$dir"
  mkdir -m 0700 "$dir/.config"
  chown -R "$id:$id" "$dir"
done
if [ "$sudo_rule" = 1 ]; then
  rule="$W/sudoers-rule"
  for u in "${desktop_users[@]}"; do
    echo "${u%%:*} ALL=(root) NOPASSWD: /usr/local/bin/pelmar vpn-helper-connect"
  done > "$rule"
  chmod 0440 "$rule"
  visudo -cqf "$rule"
  install -m 0440 -o root -g root "$rule" /etc/sudoers.d/pelmar
fi

mount -t tmpfs -o mode=0755 sandbox-bin /usr/local/bin
install -m 0755 -o root -g root "$PELMAR_BIN_DIR/pelmar" /usr/local/bin/pelmar

# Where the portal and the VPN servers live: here on loopback, or outside.
far=127.0.0.1 outside=()
if [ "$uplink" = 1 ]; then
  far=192.0.2.1
  ip netns add pelmar-outside
  export UPLINK_NS=/run/netns/pelmar-outside
  outside=(nsenter --net="$UPLINK_NS")
  printf '#!/bin/sh\nexec nsenter --net=%s "$@"\n' "$UPLINK_NS" > "$W/outside"
  chmod 0755 "$W/outside"
  ip link add uplink0 type veth peer name uplink1 netns pelmar-outside
  "${outside[@]}" ip link set lo up
  # Every refusal answered, however fast the probes come.
  "${outside[@]}" sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
  "${outside[@]}" ip addr add 192.0.2.1/24 dev uplink1
  "${outside[@]}" ip -6 addr add 2001:db8:2::1/64 dev uplink1 nodad
  "${outside[@]}" ip addr add 198.51.100.7/32 dev lo
  "${outside[@]}" ip addr add 198.51.100.53/32 dev lo
  "${outside[@]}" ip -6 addr add 2001:db8:7::7/128 dev lo nodad
  ports=()
  for s in "${servers[@]}"; do ports+=("${s##*:}"); done
  ports=$(IFS=,; echo "${ports[*]}")
  "${outside[@]}" nft -f - <<NFT
table netdev uplink {
  counter tunnel {}
  counter portal {}
  counter neighbour {}
  counter probe_tcp {}
  counter probe_udp {}
  counter probe_icmp {}
  counter probe_dns {}
  counter probe_ipv6 {}
  counter other {}
  counter inbound {}
  chain arriving {
    type filter hook ingress device uplink1 priority 0; policy accept;
    ip daddr 192.0.2.1 udp dport { $ports } counter name tunnel accept
    ip daddr 192.0.2.1 icmp type destination-unreachable counter name tunnel accept
    ip daddr 192.0.2.1 tcp dport 8080 counter name portal accept
    meta protocol arp counter name neighbour accept
    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, mld2-listener-report } counter name neighbour accept
    ip daddr 198.51.100.7 tcp dport 80 counter name probe_tcp accept
    ip daddr 198.51.100.7 udp dport 9 counter name probe_udp accept
    ip daddr 198.51.100.7 ip protocol icmp counter name probe_icmp accept
    ip daddr 198.51.100.53 th dport 53 counter name probe_dns accept
    ip6 daddr 2001:db8:7::7 counter name probe_ipv6 accept
    counter name other accept
  }
  chain leaving {
    type filter hook egress device uplink1 priority 0; policy accept;
    counter name inbound accept
  }
}
NFT
  # (the counters are read in their order above)
  cat > "$W/uplink-counts" <<SCRIPT
#!/bin/sh
exec nsenter --net=$UPLINK_NS nft list counters table netdev uplink |
  awk '\$1 == "counter" { name = \$2 } \$1 == "packets" { print name, \$2 }'
SCRIPT
  chmod 0755 "$W/uplink-counts"
  "${outside[@]}" ip link set uplink1 up
  # No router advertisements or address autoconfiguration: the addresses
  # and routes are the ones set here.
  sysctl -qw net.ipv6.conf.uplink0.accept_ra=0 net.ipv6.conf.uplink0.autoconf=0
  ip addr add 192.0.2.2/24 dev uplink0
  ip -6 addr add 2001:db8:2::2/64 dev uplink0 nodad
  ip link set uplink0 up
  ip route add default via 192.0.2.1
  ip -6 route add default via 2001:db8:2::1
  # ICMP echo for every user, as a desktop system allows it.
  sysctl -qw net.ipv4.ping_group_range="0 2147483647"
fi

# The portal.
mkdir -m 0700 "$W/portal-out"
portal_servers=()
for s in "${servers[@]}"; do
  IFS=: read -r id name port <<<"$s"
  portal_servers+=(--server "$id:$name:$far:$port:$id.example")
done
printf '%b' "$accounts" | "${outside[@]}" "$PELMAR_BIN_DIR/pelmar-devportal" --listen "$far:8080" --state-dir "$W/portal" \
  --accounts - --fixed-code 123456 "${portal_servers[@]}" \
  --request-log "$W/portal-out/requests" > "$W/portal-out/out" 2> "$W/portal-out/err" &
pids+=($!)
for _ in $(seq 2400); do grep -qs '^url ' "$W/portal-out/out" && break; sleep 0.025; done
grep -q '^url ' "$W/portal-out/out" || { echo "sandbox.sh: the portal did not start" >&2; cat "$W/portal-out/err" >&2; exit 3; }
if [ "$uplink" = 1 ]; then
  python3 "$here/uplink_relay.py" 127.0.0.1:8080 "$far:8080" > "$W/portal-out/relay" 2>&1 &
  pids+=($!)
  for _ in $(seq 2400); do grep -qs '^listening' "$W/portal-out/relay" && break; sleep 0.025; done
  grep -q '^listening' "$W/portal-out/relay" || { echo "sandbox.sh: the portal's relay did not start" >&2; cat "$W/portal-out/relay" >&2; exit 3; }
fi

# The VPN servers: the first in $W/server, any further one in $W/server-ID.
S="$W/server"
mkdir -m 0700 "$S"
if [ "$vpn_server" = 1 ]; then
  cat > "$S/check-grant" <<'SCRIPT'
#!/bin/sh
# auth-user-pass-verify via-file: line 1 the user name, line 2 "GRANT1:<grant>".
# Accepts only a grant the portal issued to that user.
user=$(sed -n 1p "$1")
pass=$(sed -n 2p "$1")
case $pass in GRANT1:*) ;; *) exit 1 ;; esac
grant=${pass#GRANT1:}
printf '%s' "$grant" | grep -Eqx '[A-Za-z0-9_-]{43}' || exit 1
printf '%s' "$user" | grep -Eqx '[a-z][a-z0-9._-]{2,31}' || exit 1
reply=$(curl -s -m 5 -H 'Content-Type: application/json' -d "{\"grant\":\"$grant\"}" http://127.0.0.1:8080/dev/grant-check) || exit 1
printf '%s' "$reply" | grep -q '"valid":true' || exit 1
printf '%s' "$reply" | grep -q "\"username\":\"$user\"" || exit 1
exit 0
SCRIPT
  [ "$far" = 127.0.0.1 ] || sed -i "s|http://127.0.0.1:8080/|http://$far:8080/|" "$S/check-grant"
  chmod 0700 "$S/check-grant"
  openvpn --genkey auth-token "$S/token.key" 2>/dev/null
  n=0
  for s in "${servers[@]}"; do
    IFS=: read -r id _ port <<<"$s"
    D=$S
    [ "$n" = 0 ] || { D="$W/server-$id"; mkdir -m 0700 "$D"; }
    cat > "$D/server.conf" <<CONF
mode server
tls-server
local $far
port $port
proto udp
dev tun
topology subnet
server 10.$((8 + n)).0.0 255.255.255.0
ca $W/portal/vpn-ca.crt
cert $W/portal/server-$id.crt
key $W/portal/server-$id.key
dh none
tls-version-min 1.2
data-ciphers AES-256-GCM
verify-client-cert require
script-security 2
auth-user-pass-verify $S/check-grant via-file
status $D/status 1
status-version 2
verb 3
CONF
    [ "$auth_token" = 0 ] || printf 'auth-gen-token 0\nauth-gen-token-secret %s\n' "$S/token.key" >> "$D/server.conf"
    [ "$keepalive" = 0 ] || echo "keepalive 2 10" >> "$D/server.conf"
    for line in "${server_conf[@]}"; do
      line=${line//@DIR@/$D}
      printf '%s\n' "${line//@ID@/$id}"
    done >> "$D/server.conf"
    pushes=$push_dns
    [[ "$push_dns_ids" != *" $id "* ]] || pushes=1
    if [ "$pushes" = 1 ]; then
      printf 'push "dhcp-option DNS 10.%d.0.1"\npush "dhcp-option DOMAIN corp.example"\n' $((8 + n)) >> "$D/server.conf"
    fi
    "${outside[@]}" openvpn --config "$D/server.conf" --daemon --writepid "$D/pid" --log "$D/log" ||
      { echo "sandbox.sh: the VPN server $id did not start" >&2; cat "$D/log" >&2; exit 3; }
    for _ in $(seq 2400); do grep -q 'Initialization Sequence Completed' "$D/log" 2>/dev/null && break; sleep 0.025; done
    grep -q 'Initialization Sequence Completed' "$D/log" || { echo "sandbox.sh: the VPN server $id did not start" >&2; cat "$D/log" >&2; exit 3; }
    if [ "$pushes" = 1 ]; then
      a=10.$((8 + n)).0.1
      "${outside[@]}" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --pid-file= \
        --user=nobody --group=nogroup --listen-address="$a" --bind-interfaces --port=53 \
        --local=/corp.example/ --host-record="intranet.corp.example,$a" --log-facility="$D/dns.log" --log-queries \
        2> "$D/dns.err" &
      pids+=($!)
      for _ in $(seq 200); do grep -q 'started, version' "$D/dns.log" 2>/dev/null && break; sleep 0.025; done
      grep -q 'started, version' "$D/dns.log" || { echo "sandbox.sh: the DNS responder of $id did not start" >&2; cat "$D/dns.err" "$D/dns.log" >&2; exit 3; }
    fi
    n=$((n + 1))
  done
fi

if [ "$resolved" = 1 ]; then
  R=${PELMAR_RESOLVED_ROOT:-/var/cache/pelmar-deps/resolved}
  [ -x "$R/lib/systemd/systemd-resolved" ] || { echo "sandbox.sh: no systemd-resolved in $R (run scripts/install-deps.sh)" >&2; exit 3; }
  lib=$R/usr/lib/x86_64-linux-gnu/systemd
  # resolved drops to its own user, which the machine need not have.
  if ! getent passwd systemd-resolve >/dev/null; then
    ruid=990
    while getent passwd "$ruid" >/dev/null || getent group "$ruid" >/dev/null; do ruid=$((ruid - 1)); done
    echo "systemd-resolve:x:$ruid:$ruid::/:/usr/sbin/nologin" >> /etc/passwd
    echo "systemd-resolve:x:$ruid:" >> /etc/group
  fi
  mkdir -p /etc/systemd /run/dbus /run/systemd
  printf '[Resolve]\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\nDNSStubListener=no\n' > /etc/systemd/resolved.conf
  # No servers of the machine's own: only what a link is given counts.
  : > "$W/resolv.conf"
  # A bind mount where the file is one itself (containers); else the overlay's copy.
  mount --bind "$W/resolv.conf" /etc/resolv.conf 2>/dev/null || { rm -f /etc/resolv.conf && : > /etc/resolv.conf; }
  pids+=("$(dbus-daemon --config-file="$here/system_bus.conf" --fork --print-pid)")
  LD_LIBRARY_PATH=$lib "$R/lib/systemd/systemd-resolved" > "$W/resolved.log" 2>&1 &
  pids+=($!)
  echo $! > "$W/resolved.pid"
  printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' "$lib" "$R/usr/bin/resolvectl" > "$W/resolvectl"
  chmod 0755 "$W/resolvectl"
  for _ in $(seq 200); do "$W/resolvectl" status >/dev/null 2>&1 && break; sleep 0.025; done
  "$W/resolvectl" status >/dev/null 2>&1 || { echo "sandbox.sh: systemd-resolved did not start" >&2; cat "$W/resolved.log" >&2; exit 3; }
fi

export SANDBOX_DIR="$W" SANDBOX_USER="$user" SANDBOX_UID="$uid" SANDBOX_GID="$gid" SANDBOX_HOME="$home"
export PORTAL_ORIGIN="http://127.0.0.1:8080" PORTAL_STATE_DIR="$W/portal"
[ "$other_user" = 0 ] || export OTHER_USER=pelmarother OTHER_UID=4343 OTHER_HOME="$W/home-other"
export VPN_SERVER_STATUS="$S/status" VPN_SERVER_LOG="$S/log"
set +e
"$@"
status=$?
set -e
exit "$status"
