# The measuring half of helper_vs_openvpn.sh; runs inside the sandbox.
import json, os, socket, statistics, subprocess, sys, time, urllib.request

runs, standin = int(sys.argv[1]), sys.argv[2]
origin = os.environ["PORTAL_ORIGIN"]
uid, gid = os.environ["SANDBOX_UID"], os.environ["SANDBOX_GID"]


def portal(path, body, cookie=""):
    req = urllib.request.Request(origin + path, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json", "Cookie": "swf_session=" + cookie})
    reply = urllib.request.urlopen(req)
    return reply, json.loads(reply.read())


reply, _ = portal("/api/login", {"code": "123456", "password": "alice-pw", "username": "alice"})
cookie = reply.headers["Set-Cookie"].split(";")[0].split("=", 1)[1]
_, device = portal("/api/devices", {"label": "bench", "server_id": "vpn-one"}, cookie)
_, grant = portal("/api/devices/%d/grant" % device["id"], {}, cookie)
request = json.dumps({"profile": device["profile"], "username": "alice", "grant": grant["grant"],
                      "portal_origin": origin, "cookie": cookie, "server_id": "vpn-one",
                      "device_id": device["id"]}).encode()
sudo = ["setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups",
        "/usr/bin/sudo", "-n", "/usr/local/bin/pelmar", "vpn-helper-connect"]
env = {"PATH": "/usr/bin:/bin", "HOME": "/var/empty"}


def management(port, secret, command):
    with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
        s.sendall((secret + "\n" + command + "\n").encode())
        data = b""
        while not data.endswith(b"END\r\n") and b"SUCCESS: signal" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode()


def stop(port, secret):
    management(port, secret, "signal SIGTERM")
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            time.sleep(0.01)
        except OSError:
            return


def helper_run():
    start = time.monotonic()
    p = subprocess.run(sudo, input=request, capture_output=True, env=env)
    took = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("helper failed: " + p.stderr.decode())
    r = json.loads(p.stdout)
    stop(r["port"], r["secret"])
    return took


def bare_run(workdir):
    port = free_port()
    secret = "b" * 43
    with open(workdir + "/pw", "w") as f:
        f.write(secret + "\n")
    start = time.monotonic()
    subprocess.run(["/usr/sbin/openvpn", "--config", workdir + "/profile.ovpn", "--auth-user-pass",
                    workdir + "/auth.txt", "--management", "127.0.0.1", str(port), workdir + "/pw",
                    "--connect-retry-max", "1", "--user", "nobody", "--group", "nogroup", "--daemon",
                    "--log", workdir + "/log"], env=env, check=True)
    started = time.monotonic() - start
    while True:
        try:
            if ",CONNECTED," in management(port, secret, "state"):
                break
        except OSError:
            pass
    took = time.monotonic() - start
    stop(port, secret)
    return took, started


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def verification_run():
    # The stand-in exits 1 at once: the run is the helper's checks, the
    # portal's catalog fetch and the runtime files, without the tunnel.
    start = time.monotonic()
    p = subprocess.run(sudo, input=request, capture_output=True, env=env)
    took = time.monotonic() - start
    if b"privileged VPN start failed" not in p.stderr:
        sys.exit("unexpected: " + p.stderr.decode())
    return took


work = os.environ["SANDBOX_DIR"] + "/bench"
os.makedirs(work, mode=0o700)
with open(work + "/profile.ovpn", "w") as f:
    f.write("".join(l for l in device["profile"].splitlines(True) if not l.startswith("static-challenge ")))
with open(work + "/auth.txt", "w") as f:
    f.write("alice\nGRANT1:%s\n" % grant["grant"])
os.chmod(work + "/auth.txt", 0o600)

helper_run(), bare_run(work)  # warm-up
helper = [helper_run() for _ in range(runs)]
bare = [bare_run(work) for _ in range(runs)]
subprocess.run(["install", "-m", "0755", standin, "/run/sandbox/openvpn"], check=True)
subprocess.run(["mount", "--bind", "/run/sandbox/openvpn", "/usr/sbin/openvpn"], check=True)
verification = [verification_run() for _ in range(runs)]

ms = lambda xs: statistics.median(xs) * 1000
h, b = ms(helper), ms([x[0] for x in bare])
daemon, v = ms([x[1] for x in bare]), ms(verification)
wait = h - v - daemon
bare_wait = b - daemon
floor = bare_wait + 50
print(f"median {b:.1f} ms  bare openvpn --daemon to CONNECTED ({runs} runs)")
print(f"median {h:.1f} ms  helper through sudo, start to reply ({runs} runs)")
print(f"split: verification with catalog fetch and runtime files {v:.1f} ms, "
      f"OpenVPN daemon start {daemon:.1f} ms, wait {wait:.1f} ms")
print(f"target: the helper's wait <= bare's from daemon start to CONNECTED ({bare_wait:.1f} ms) + 50 ms "
      f"= {floor:.1f} ms; wait {wait:.1f} ms, {wait - bare_wait:+.1f} ms against bare, "
      f"{'met' if wait <= floor else 'NOT met'}")
