# The measuring half of dns_step.sh; runs inside the sandbox.
import json, os, socket, statistics, subprocess, sys, time, urllib.request

runs, step_once = int(sys.argv[1]), sys.argv[2]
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

# The step alone, as a whole process (loading sd-bus, the bus connection and
# the three calls), against the same process reading a log with nothing pushed.
work = os.environ["SANDBOX_DIR"] + "/dns-bench"
subprocess.run(["ip", "tuntap", "add", "dev", "tunbench", "mode", "tun"], check=True)
subprocess.run(["ip", "link", "set", "tunbench", "up"], check=True)
stamp = "2026-12-15 10:43:36 "
for name, options in (("pushed", "dhcp-option DNS 10.77.0.1,dhcp-option DOMAIN corp.example,"), ("plain", "")):
    os.makedirs(work + "/" + name)
    with open(work + "/" + name + "/openvpn.log", "w") as f:
        f.write(stamp + "PUSH: Received control message: 'PUSH_REPLY," + options +
                "route-gateway 10.77.0.1,topology subnet,ifconfig 10.77.0.2 255.255.255.0'\n" +
                stamp + "TUN/TAP device tunbench opened\n")
out = work + "/hyperfine.json"
subprocess.run(["hyperfine", "-N", "-w", "5", "-r", str(max(runs, 50)), "--export-json", out,
                step_once + " " + work + "/plain", step_once + " " + work + "/pushed"],
               check=True, capture_output=True)
status = subprocess.run([resolvectl, "dns", "tunbench"], capture_output=True, text=True).stdout
if "10.77.0.1" not in status:
    sys.exit("the step did not apply the servers: " + status)
res = json.load(open(out))["results"]
a, b = (statistics.median(r["times"]) * 1000 for r in res)
print(f"median {a:.2f} ms  DNS step process, nothing pushed ({len(res[0]['times'])} runs)")
print(f"median {b:.2f} ms  DNS step process, servers and a domain applied through resolved "
      f"({len(res[1]['times'])} runs)")
print(f"added by the DNS step alone: {b - a:+.2f} ms (target at most 20 ms; ratio added/target {(b - a) / 20:.2f})")
