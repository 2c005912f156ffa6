# Sourced by the benchmarks that need a live OpenVPN management interface
# without root or a tun device: an OpenVPN daemon with the null device and no
# peer, and a tunnel record that points at it.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_idle_openvpn DIR: starts the daemon with its password, PID file and
# log in DIR, and waits for its management port. Sets port, secret and vpn
# (the daemon's PID).
start_idle_openvpn() {
  port=$(free_port)
  secret=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' | cut -c1-43)
  printf '%s\n' "$secret" >"$1/pw"
  chmod 600 "$1/pw"
  /usr/sbin/openvpn --daemon --dev null --nobind --remote 127.0.0.1 "$(free_port)" \
    --management 127.0.0.1 "$port" "$1/pw" --writepid "$1/openvpn.pid" --log "$1/openvpn.log" --verb 1
  for _ in $(seq 50); do
    nc -z 127.0.0.1 "$port" 2>/dev/null && break
    sleep 0.1
  done
  vpn=$(cat "$1/openvpn.pid")
}

# write_tunnel_record CONFIG_HOME: CONFIG_HOME/pelmar/tunnel.json (0600 in a
# 0700 directory) for that daemon.
write_tunnel_record() {
  mkdir -p -m 700 "$1/pelmar"
  printf '{"server_id":"bench","port":%s,"secret":"%s"}' "$port" "$secret" >"$1/pelmar/tunnel.json"
  chmod 600 "$1/pelmar/tunnel.json"
}
