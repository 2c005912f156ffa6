# The measuring half of dns_step.sh; runs inside the sandbox.
import json, os, socket, statistics, subprocess, sys, time, urllib.request

runs = int(sys.argv[1])
origin = os.environ["PORTAL_ORIGIN"]
uid, gid = os.environ["SANDBOX_UID"], os.environ["SANDBOX_GID"]
resolvectl = os.environ["SANDBOX_DIR"] + "/resolvectl"


def portal(path, body, cookie=""):
    req = urllib.request.Request(origin + path, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json", "Cookie": "swf_session=" + cookie})
    reply = urllib.request.urlopen(req)
    return reply, json.loads(reply.read())


reply, _ = portal("/api/login", {"code": "123456", "password": "alice-pw", "username": "alice"})
cookie = reply.headers["Set-Cookie"].split(";")[0].split("=", 1)[1]
requests = {}
for server in ("plain", "pushed"):
    _, device = portal("/api/devices", {"label": "bench-" + server, "server_id": server}, cookie)
    _, grant = portal("/api/devices/%d/grant" % device["id"], {}, cookie)
    requests[server] = json.dumps({"profile": device["profile"], "username": "alice", "grant": grant["grant"],
                                   "portal_origin": origin, "cookie": cookie, "server_id": server,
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
            break
    # The tun device goes when OpenVPN has exited.
    for _ in range(500):
        if subprocess.run(["pgrep", "-f", "--", "--config /run/pelmar/"], capture_output=True).returncode != 0:
            return
        time.sleep(0.01)


def helper_run(server, check=False):
    start = time.monotonic()
    p = subprocess.run(sudo, input=requests[server], capture_output=True, env=env)
    took = time.monotonic() - start
    if p.returncode != 0 or p.stderr:
        sys.exit("helper failed or said something: " + p.stderr.decode())
    r = json.loads(p.stdout)
    if check:
        status = subprocess.run([resolvectl, "dns"], capture_output=True, text=True).stdout
        if ("10.9.0.1" in status) != (server == "pushed"):
            sys.exit("unexpected resolved state after a start to %s:\n%s" % (server, status))
    stop(r["port"], r["secret"])
    return took


helper_run("plain", True), helper_run("pushed", True)  # warm-up, and the check that the step ran
plain, pushed = [], []
for _ in range(runs):
    plain.append(helper_run("plain"))
    pushed.append(helper_run("pushed"))

ms = lambda xs: statistics.median(xs) * 1000
p, q = ms(plain), ms(pushed)
added = q - p
print(f"median {p:.1f} ms  helper start to reply, server pushes nothing ({runs} runs)")
print(f"median {q:.1f} ms  helper start to reply, server pushes DNS, applied through resolved ({runs} runs)")
print(f"added by the DNS step: {added:+.1f} ms (target at most 20 ms; ratio added/target {added / 20:.2f}); "
      f"pushed/plain {q / p:.3f}")
