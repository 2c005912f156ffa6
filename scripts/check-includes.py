#!/usr/bin/env python3
"""Fails when a file includes a header of a library its target does not link.

Each src/ folder's library exports <build>/include/<library>/<folder>, so the
include roots on a file's compile line tell which libraries it may use. This
reads compile_commands.json and checks every compiled file, and every header
beside one, against those roots.

Usage: scripts/check-includes.py BUILD_DIR
"""
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/[^"]+"', re.M)
OUTPUT = re.compile(r"CMakeFiles/([^/]+)\.dir/")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check-includes.py BUILD_DIR")
    build = os.path.realpath(sys.argv[1])
    roots = os.path.join(build, "include")
    # folder -> the library that exports it
    owner = {}
    for lib in sorted(os.listdir(roots)):
        for folder in os.listdir(os.path.join(roots, lib)):
            owner[folder] = lib
    if not owner:
        sys.exit(f"check-includes: no include roots under {roots}")

    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)

    # Per directory of sources: the folders its targets may include.
    visible = {}
    targets = {}
    for e in entries:
        cmd = e.get("command") or " ".join(e["arguments"])
        src = os.path.realpath(os.path.join(e["directory"], e["file"]))
        seen = set()
        for flag in re.findall(r"-I(\S+)", cmd):
            flag = os.path.realpath(os.path.join(e["directory"], flag))
            if os.path.dirname(flag) == roots:
                seen.update(os.listdir(flag))
        m = OUTPUT.search(cmd)
        target = m.group(1) if m else "?"
        d = os.path.dirname(src)
        visible.setdefault(d, set()).update(seen)
        targets.setdefault(d, set()).add(target)
        check(src, seen, target, owner, failures)

    for d, seen in visible.items():
        for name in sorted(os.listdir(d)):
            if name.endswith(".h"):
                check(os.path.join(d, name), seen, "/".join(sorted(targets[d])), owner, failures)

    for line in sorted(set(failures)):
        print(line, file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"check-includes: {len(entries)} compiled files and their headers include only what they link")


failures = []


def check(path, seen, target, owner, out):
    with open(path, errors="replace") as f:
        text = f.read()
    for folder in INCLUDE.findall(text):
        if folder in owner and folder not in seen:
            out.append(f'{path}: includes "{folder}/..." but {target} does not link {owner[folder]}')


if __name__ == "__main__":
    main()
