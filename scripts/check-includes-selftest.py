#!/usr/bin/env python3
"""Plants forbidden includes, portal paths and what only a seam may do in a
scratch copy of src/ and expects the include check to refuse each one, and
to pass the copy as it is.

The copy holds src/, the include roots of BUILD_DIR re-linked into it and the
compile lines of src/'s files with their paths moved to it; the real tree is
never touched.

Usage: scripts/check-includes-selftest.py BUILD_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
TOP = os.path.dirname(HERE)
CHECK = os.path.join(HERE, "check-includes.py")

# (what is planted, in which file, what the check must say about it)
PLANTS = [
    ('#include "../store/session.h"', "src/bridge/bridge.cpp", 'includes "../store/session.h": name a project'),
    ('#include "agent/protocol/../../store/session.h"', "src/bridge/bridge.cpp",
     'includes "agent/protocol/../../store/session.h": name a project'),
    ('#include "agent/server.h"', "src/bridge/bridge.cpp", "does not link pelmar_agent\n"),
    ('#include "store/config_dir.h"', "src/agent/protocol/messages.h", "does not link pelmar_store\n"),
    ('#include "tunnel/tunnel_status.h"', "src/cli/status_command.cpp",
     "but pelmar_cli reaches pelmar_tunnel only through ops\n"),
    ('#include "agent/server.h"', "src/cli/run.cpp", "does not link pelmar_agent\n"),
    ('#include "helper/helper_entry.h"', "src/cli/run.cpp", "does not link pelmar_helper\n"),
    ('#include "store/tunnel_lock.h"', "src/agent/actions.cpp", "but pelmar_agent reaches pelmar_store only through ops\n"),
    ('static const char* const kPlanted = "/api/my/devices/";', "src/ops/device_removal.cpp",
     'names the portal path "/api/my/devices/", but only pelmar_portal may: call its endpoint function '
     "(portal/endpoints.h)\n"),
    ('static const char* const kPlanted = "/api/servers";', "src/doctor/doctor.h",
     'names the portal path "/api/servers", but only pelmar_portal may'),
    ("const char* kPlanted = std::getenv(\"HOME\");", "src/store/private_files.cpp",
     "reads the environment (getenv) outside base/env.cpp"),
    ("static_assert(sizeof(sockaddr_un) > 0);", "src/agent/server.cpp",
     "builds a Unix socket address (sockaddr_un) outside base/: dial or listen with base/unix_socket.h\n"),
    ("void* kPlanted = ::dlopen(\"libplanted.so\", 0);", "src/portal/curl_library.cpp",
     "loads a library at run time (dlopen) outside base/: load it with SharedLibrary"),
    ("struct plantedRecord {\n  int Planted = 0;\n};", "src/portal/records.h",
     "defines a type in lowerCamel (plantedRecord): name types in PascalCase\n"),
    ("int decodeLinuxPlanted();", "src/ops/helper_launch.h",
     "names an identifier after Linux (decodeLinuxPlanted): the program runs only on Linux"),
]


def make_scratch(build, scratch):
    shutil.copytree(os.path.join(TOP, "src"), os.path.join(scratch, "src"), symlinks=True)
    roots = os.path.join(build, "include")
    new_build = os.path.join(scratch, "build")
    for dirpath, dirnames, filenames in os.walk(roots):
        rel = os.path.relpath(dirpath, roots)
        os.makedirs(os.path.join(new_build, "include", rel), exist_ok=True)
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            if os.path.islink(p):
                target = os.path.realpath(p)
                moved = os.path.join(scratch, os.path.relpath(target, TOP))
                os.symlink(moved, os.path.join(new_build, "include", rel, name))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    src = os.path.join(TOP, "src") + os.sep
    kept = []
    for e in entries:
        if not os.path.realpath(os.path.join(e["directory"], e["file"])).startswith(src):
            continue
        text = json.dumps(e).replace(build, new_build).replace(TOP, scratch)
        kept.append(json.loads(text))
    with open(os.path.join(new_build, "compile_commands.json"), "w") as f:
        json.dump(kept, f)
    return new_build


def run_check(build):
    return subprocess.run([sys.executable, CHECK, build], capture_output=True, text=True)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check-includes-selftest.py BUILD_DIR")
    build = os.path.realpath(sys.argv[1])
    failed = []
    with tempfile.TemporaryDirectory() as scratch:
        new_build = make_scratch(build, scratch)
        r = run_check(new_build)
        if r.returncode != 0:
            failed.append(f"the unchanged copy fails the check:\n{r.stderr}")
        for line, rel, want in PLANTS:
            path = os.path.join(scratch, rel)
            with open(path) as f:
                original = f.read()
            with open(path, "w") as f:
                f.write(line + "\n" + original)
            r = run_check(new_build)
            with open(path, "w") as f:
                f.write(original)
            # Include failures name the file's path; seam failures its place under src/.
            named = path in r.stderr or f"{rel}:" in r.stderr
            if r.returncode == 0 or want not in r.stderr + "\n" or not named:
                failed.append(f"{line} in {rel}: want a failure with {want!r}, got exit {r.returncode}:\n{r.stderr}")
    for f in failed:
        print(f"check-includes-selftest: {f}", file=sys.stderr)
    if failed:
        sys.exit(1)
    print(f"check-includes-selftest: all {len(PLANTS)} planted includes refused; the unchanged copy passes")


if __name__ == "__main__":
    main()
