#!/usr/bin/env python3
"""Fails when a file includes a header of a library its target does not link.

Each src/ folder's library exports <build>/include/<library>/<folder>, a link
to its source folder, so the include roots on a file's compile line tell which
libraries it may use. This reads compile_commands.json and checks every
compiled file, and every header beside one. Each quoted include is resolved
the way the compiler looks for it (the including file's folder, then the
include paths of its compile line) to the file it really opens; an include
that none of those paths finds is looked up under src/ as well, so a header
the compiler would refuse is still named. The library that owns the file is
the one whose source folder is the longest prefix of its real path (so a
nested library such as agent/protocol is told apart from agent). Project
includes never climb with "..": they name their file from an include root.

The front ends (the command line and the controller) reach the layers below
the operations only through ops: a file of theirs may include no header of
store, portal, profile, tunnel or rootcheck, even where the link line would
let it, beyond the few named in FRONT_END_EXCEPTIONS.

The environment and the clock have one seam each: no file under src/ reads
an environment variable (getenv) except base/env.cpp, which builds the Env
each program's main hands down, and none reads or waits on the real clocks
(steady_clock::now, system_clock::now, sleep_for, ...) except base/clock.cpp.

The low-level pieces live in base, once each: no file outside src/base/
names a Unix socket address (sockaddr_un) or loads a library at run time
(dlopen); they dial and listen through base/unix_socket.h and load through
base/shared_library.h.

Portal paths belong to the portal library: a string literal that begins
"/api/" in any other file under src/ fails, so every call goes through the
portal's typed endpoint functions (portal/endpoints.h).

A tunnel state is spelled only by its two mappings (STATE_WORD_HOME): no
other file under src/ holds a string literal that is a state word, so every
compare and every text goes through the enum.

Usage: scripts/check-includes.py BUILD_DIR
"""
import json
import os
import re
import shlex
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
OUTPUT = re.compile(r"CMakeFiles/([^/]+)\.dir/")
SEARCH_FLAGS = ("-iquote", "-I", "-isystem")

FRONT_ENDS = ("pelmar_cli", "pelmar_agent")
BELOW_OPS = ("pelmar_store", "pelmar_portal", "pelmar_profile", "pelmar_tunnel", "pelmar_rootcheck")
# library -> headers below ops it may still include: the controller keeps its
# socket in the private config directory.
FRONT_END_EXCEPTIONS = {"pelmar_agent": ("store/config_dir.h", "store/private_files.h")}
# The one library that may name portal paths, and what such a name looks like.
PORTAL = "pelmar_portal"
PORTAL_PATH = re.compile(r'"(/api/[^"\n]*)"')

# What only the seams may do: (pattern, what it is, the one file allowed (or, ending in "/", the one folder),
# where the rest take it from).
LINE_COMMENT = re.compile(r"//.*$", re.M)
SEAM_RULES = (
    (re.compile(r"\b(?:secure_)?getenv\s*\("), "reads the environment", "base/env.cpp",
     "take the setting from the Env (base/env.h) that main builds"),
    (re.compile(r"\b(?:steady|system|high_resolution)_clock::now\b"), "reads the real clock", "base/clock.cpp",
     "take the time from the Clock (base/clock.h), through the Env"),
    (re.compile(r"\bthis_thread::sleep_(?:for|until)\b"), "pauses", "base/clock.cpp",
     "pause with Clock::sleep, through the Env"),
    (re.compile(r"\bsockaddr_un\b"), "builds a Unix socket address", "base/",
     "dial or listen with base/unix_socket.h"),
    (re.compile(r"\bdlopen\b"), "loads a library at run time", "base/",
     "load it with SharedLibrary (base/shared_library.h)"),
)
# Names, everywhere under src/: (pattern whose group 1 is the name, what it is, the rule).
NAME_RULES = (
    (re.compile(r"^[ \t]*(?:struct|class)[ \t]+([a-z]\w*)[ \t]*(?:final[ \t]*)?(?::[^;{]*)?\{", re.M),
     "defines a type in lowerCamel", "name types in PascalCase"),
    (re.compile(r"\b((?:[A-Za-z_]\w*)?Linux[A-Z_]\w*|\w+Linux|linux[A-Z_]\w*)\b"),
     "names an identifier after Linux", "the program runs only on Linux: leave the prefix out"),
)
STATE_WORDS = ("connected", "connecting", "disconnected", "unavailable")
# The file, relative to src/, that holds the protocol's and the command line's words.
STATE_WORD_HOME = os.path.join("tunnel", "phase", "tunnel_phase.cpp")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check-includes.py BUILD_DIR")
    build = os.path.realpath(sys.argv[1])
    failures, count, src_top = check_tree(build)
    failures += check_seams(src_top)
    for line in sorted(set(failures)):
        print(line, file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"check-includes: {count} compiled files and their headers include only what they link; "
          "only the tunnel's mappings spell its states")


def library_folders(roots):
    """library -> the real source folder its include root links to."""
    folders = {}
    for lib in sorted(os.listdir(roots)):
        for dirpath, dirnames, filenames in os.walk(os.path.join(roots, lib)):
            for name in dirnames + filenames:
                p = os.path.join(dirpath, name)
                if os.path.islink(p):
                    folders[lib] = os.path.realpath(p)
    return folders


def search_dirs(entry):
    """The include folders of one compile line, in the compiler's order."""
    if "arguments" in entry:
        args = entry["arguments"]
    else:
        args = shlex.split(entry["command"])
    dirs = []
    i = 0
    while i < len(args):
        a = args[i]
        for flag in SEARCH_FLAGS:
            if a == flag and i + 1 < len(args):
                dirs.append(args[i + 1])
                i += 1
                break
            if a.startswith(flag) and len(a) > len(flag):
                dirs.append(a[len(flag):])
                break
        i += 1
    return [os.path.normpath(os.path.join(entry["directory"], d)) for d in dirs]


def check_tree(build):
    roots = os.path.join(build, "include")
    folders = library_folders(roots)
    if not folders:
        sys.exit(f"check-includes: no include roots under {roots}")
    src_top = os.path.commonpath(list(folders.values()))

    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)

    failures = check_state_words(src_top)
    # Per directory of sources: the libraries and include folders its targets see.
    visible, dirs_of, targets = {}, {}, {}
    for e in entries:
        src = os.path.realpath(os.path.join(e["directory"], e["file"]))
        dirs = search_dirs(e)
        seen = {os.path.basename(d) for d in dirs if os.path.dirname(d) == roots}
        m = OUTPUT.search(e.get("command") or " ".join(e.get("arguments", [])))
        target = m.group(1) if m else "?"
        d = os.path.dirname(src)
        visible.setdefault(d, set()).update(seen)
        dirs_of.setdefault(d, [])
        dirs_of[d] += [x for x in dirs if x not in dirs_of[d]]
        targets.setdefault(d, set()).add(target)
        check(src, dirs, seen, target, folders, src_top, failures)

    for d, seen in visible.items():
        for name in sorted(os.listdir(d)):
            if name.endswith(".h"):
                check(os.path.join(d, name), dirs_of[d], seen, "/".join(sorted(targets[d])), folders, src_top,
                      failures)
    return failures, len(entries), src_top


def check_seams(src):
    """Every use under src/ of what only a seam may do that is not in its seam's file or folder."""
    src = os.path.normpath(src)
    out = []
    for dirpath, _, filenames in os.walk(src):
        for name in sorted(filenames):
            if not name.endswith((".h", ".cpp", ".c")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            with open(path, errors="replace") as f:
                text = LINE_COMMENT.sub("", f.read())
            for pattern, what, allowed, instead in SEAM_RULES:
                if rel == allowed or (allowed.endswith("/") and rel.startswith(allowed)):
                    continue
                for m in pattern.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    out.append(f"src/{rel}:{line}: {what} ({m.group(0).rstrip('( ')}) outside {allowed}: {instead}")
            for pattern, what, rule in NAME_RULES:
                for m in pattern.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    out.append(f"src/{rel}:{line}: {what} ({m.group(1)}): {rule}")
    return out


def owner_of(path, folders):
    best = None
    for lib, folder in folders.items():
        if path.startswith(folder + os.sep) and (best is None or len(folder) > len(folders[best])):
            best = lib
    return best


def resolve(path, include, dirs, src_top):
    for base in [os.path.dirname(path)] + dirs + [src_top]:
        candidate = os.path.join(base, include)
        if os.path.isfile(candidate):
            return os.path.realpath(candidate)
    return None


def check(path, dirs, seen, target, folders, src_top, out):
    with open(path, errors="replace") as f:
        text = f.read()
    own = owner_of(path, folders)
    if own is not None and own != PORTAL:
        for literal in PORTAL_PATH.findall(text):
            out.append(f'{path}: names the portal path "{literal}", but only {PORTAL} may: call its endpoint '
                       "function (portal/endpoints.h)")
    for include in INCLUDE.findall(text):
        if ".." in include.split("/"):
            out.append(f'{path}: includes "{include}": name a project header from its include root, without ".."')
            continue
        real = resolve(path, include, dirs, src_top)
        if real is None:
            continue
        lib = owner_of(real, folders)
        if lib is not None and lib != own and lib not in seen:
            out.append(f'{path}: includes "{include}" ({os.path.relpath(real, src_top)}) but {target} does not link {lib}')
        elif own in FRONT_ENDS and lib in BELOW_OPS and include not in FRONT_END_EXCEPTIONS.get(own, ()):
            out.append(f'{path}: includes "{include}" ({os.path.relpath(real, src_top)}) but {own} reaches {lib} '
                       "only through ops")


def string_literals(text):
    """(line number, contents) of each plain string literal, comments skipped."""
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        elif c == "'" and not (i > 0 and (text[i - 1].isalnum())):
            # A character literal (a digit separator follows a digit and is skipped).
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        elif c == '"':
            if i > 0 and text[i - 1] == "R":
                m = re.match(r'"([^(]*)\(', text[i:])
                close = ")" + (m.group(1) if m else "") + '"'
                end = text.find(close, i)
                end = n if end < 0 else end + len(close)
                yield line, text[i + len(m.group(0)) if m else i + 1:end - len(close)]
                line += text.count("\n", i, end)
                i = end
                continue
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            yield line, text[i + 1:j]
            i = j + 1
            continue
        i += 1


def check_state_words(src):
    """A literal that is a tunnel state word, anywhere under src/ but its home."""
    out = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            if os.path.relpath(path, src) == STATE_WORD_HOME:
                continue
            with open(path, errors="replace") as f:
                text = f.read()
            for line, literal in string_literals(text):
                if literal in STATE_WORDS:
                    out.append(f'{path}:{line}: spells the tunnel state "{literal}": use TunnelPhase and its '
                               "mappings (tunnel/phase/tunnel_phase.h)")
    return out


if __name__ == "__main__":
    main()
