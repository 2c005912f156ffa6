# The measuring half of refused_grant.sh; runs inside the sandbox.
import json, os, subprocess, sys, urllib.request

runs = sys.argv[1]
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
wrong = "w" * 43  # a grant the portal never issued: the VPN server refuses it

work = os.environ["SANDBOX_DIR"] + "/bench"
os.makedirs(work, mode=0o755)
with open(work + "/request.json", "w") as f:
    json.dump({"profile": device["profile"], "username": "alice", "grant": wrong, "portal_origin": origin,
               "cookie": cookie, "server_id": "vpn-one", "device_id": device["id"]}, f)
with open(work + "/profile.ovpn", "w") as f:
    f.write("".join(l for l in device["profile"].splitlines(True) if not l.startswith("static-challenge ")))
with open(work + "/auth.txt", "w") as f:
    f.write("alice\nGRANT1:%s\n" % wrong)
os.chmod(work + "/auth.txt", 0o600)

helper = (f"setpriv --reuid={uid} --regid={gid} --clear-groups /usr/bin/sudo -n /usr/local/bin/pelmar "
          f"vpn-helper-connect <{work}/request.json 2>{work}/helper.err; grep -q AUTH_FAILED {work}/helper.err")
# The floor: OpenVPN alone, from its start until the refused client has exited.
bare = (f"rm -f {work}/pid; /usr/sbin/openvpn --config {work}/profile.ovpn --auth-user-pass {work}/auth.txt "
        f"--connect-retry-max 1 --user nobody --group nogroup --daemon --log {work}/log --writepid {work}/pid && "
        f"while [ ! -s {work}/pid ]; do sleep 0.005; done; "
        f"while kill -0 $(cat {work}/pid) 2>/dev/null; do sleep 0.005; done")
subprocess.run(["hyperfine", "--shell=sh", "--warmup", "1", "--runs", runs,
                "--export-json", work + "/times.json", "-n", "helper, refused grant", helper,
                "-n", "bare openvpn, refused grant", bare], check=True)
with open(work + "/times.json") as f:
    results = {r["command"]: r["median"] * 1000 for r in json.load(f)["results"]}
h, b = results["helper, refused grant"], results["bare openvpn, refused grant"]
print(f"median {h:.0f} ms helper to its failure; {b:.0f} ms bare OpenVPN to its exit; "
      f"helper/bare {h / b:.2f}; helper/target (2000 ms) {h / 2000:.2f}")
