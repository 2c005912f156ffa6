#!/usr/bin/python3
"""Drives headless Chromium through the DevTools protocol over a pipe.

Starts the browser with the test extension loaded, waits until the
extension's service worker is activated, prints {"ready": true}, then reads
one call per line on standard input, evaluates it in the worker and prints
its result as one line of JSON. The protocol runs over the browser's
descriptors 3 (commands in) and 4 (replies out), one JSON object per message
followed by a NUL byte: no network port, no driver program.

  cdp_pipe.py --user-data-dir DIR --extension DIR --id ID

A call is {"host": NAME, "message": {...}} (result: {"reply": ..., "error":
...} or {"timedOut": true}), or with "rounds": N for N timed calls (result:
{"times": [ms, ...]}). The browser is closed at the end of the input.
Exit status 0 when every call was made, 2 when the browser could not be
driven (the reason on standard error).
"""

import argparse
import json
import os
import select
import signal
import subprocess
import sys
import time

CHROMIUM = "/usr/bin/chromium"
START_TIMEOUT = 30.0
CALL_TIMEOUT_MS = 20000


class DriverError(Exception):
    pass


class Browser:
    def __init__(self, user_data_dir, extension):
        cmd_r, self._cmd_w = os.pipe()
        self._res_r, res_w = os.pipe()

        def child_fds():
            # Copies first, so neither end is overwritten by the other's dup2.
            cmd, res = os.dup(cmd_r), os.dup(res_w)
            os.dup2(cmd, 3)
            os.dup2(res, 4)

        args = [
            # Root needs --no-sandbox; an ordinary user may lack the user
            # namespaces the sandbox wants. Only the test extension runs.
            CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + user_data_dir,
            "--load-extension=" + extension,
            "--disable-extensions-except=" + extension,
            "--remote-debugging-pipe", "about:blank",
        ]
        # A session of its own: native hosts the browser starts join its
        # process group, so ending the group also ends a hung host.
        self.proc = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=child_fds,
            pass_fds=(3, 4), start_new_session=True)
        os.close(cmd_r)
        os.close(res_w)
        self._buf = b""
        self._next_id = 0

    def call(self, method, params=None, session=None, timeout=30.0):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._cmd_w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise DriverError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def _read(self, deadline):
        while b"\0" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise DriverError("no answer from the browser in time")
            ready, _, _ = select.select([self._res_r], [], [], left)
            if ready:
                chunk = os.read(self._res_r, 65536)
                if not chunk:
                    raise DriverError("the browser closed its DevTools pipe")
                self._buf += chunk
        msg, self._buf = self._buf.split(b"\0", 1)
        return json.loads(msg)

    def close(self):
        try:
            self.call("Browser.close", timeout=5.0)
            self.proc.wait(timeout=5.0)
        except (DriverError, OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        os.close(self._cmd_w)
        os.close(self._res_r)


def attach_worker(browser, ext_id):
    prefix = f"chrome-extension://{ext_id}/"
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        targets = browser.call("Target.getTargets")["targetInfos"]
        for t in targets:
            if t["type"] == "service_worker" and t["url"].startswith(prefix):
                session = browser.call("Target.attachToTarget",
                                       {"targetId": t["targetId"], "flatten": True})["sessionId"]
                wait_activated(browser, session, deadline)
                return session
        time.sleep(0.1)
    raise DriverError(f"no service worker of extension {ext_id}")


def evaluate(browser, session, expression, timeout=30.0):
    result = browser.call("Runtime.evaluate",
                          {"expression": expression, "awaitPromise": True, "returnByValue": True},
                          session=session, timeout=timeout)
    if "exceptionDetails" in result:
        raise DriverError(f"{expression}: {result['exceptionDetails']}")
    return result["result"].get("value")


def wait_activated(browser, session, deadline):
    # Extension APIs called before activation crashed the worker's renderer.
    while time.monotonic() < deadline:
        if evaluate(browser, session, "self.serviceWorker.state") == "activated":
            return
        time.sleep(0.05)
    raise DriverError("the extension's service worker was not activated")


def run_call(browser, session, call):
    host = json.dumps(call["host"])
    message = json.dumps(call["message"])
    rounds = call.get("rounds")
    if rounds is None:
        expr = f"self.callHost({host}, {message}, {CALL_TIMEOUT_MS})"
        return evaluate(browser, session, expr, timeout=CALL_TIMEOUT_MS / 1000 + 10)
    expr = f"self.timeHost({host}, {message}, {int(rounds)}, {CALL_TIMEOUT_MS})"
    return evaluate(browser, session, expr, timeout=int(rounds) * CALL_TIMEOUT_MS / 1000 + 10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user-data-dir", required=True)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--id", required=True)
    args = parser.parse_args()

    browser = Browser(args.user_data_dir, args.extension)
    try:
        session = attach_worker(browser, args.id)
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            if line.strip():
                print(json.dumps(run_call(browser, session, json.loads(line))), flush=True)
    except (DriverError, OSError, ValueError) as e:
        print(f"cdp_pipe: {e}", file=sys.stderr)
        return 2
    finally:
        browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
