#!/usr/bin/python3
# Each language's catalog of the desktop window is complete: it translates
# every text of the template the build makes from the sources, with no text
# left untranslated or marked fuzzy, and no mnemonic lost.
#
#   catalog_check.py TEMPLATE CATALOG...
import re
import subprocess
import sys


def entries(path):
    """The (msgid, msgstr) pairs of a catalog, without its header."""
    text = open(path, encoding="utf-8").read()
    out = []
    for m in re.finditer(r'^msgid ((?:".*"\n)+)msgstr ((?:".*"\n?)+)', text, re.M):
        ids = "".join(eval(s) for s in m.group(1).split("\n") if s)
        strs = "".join(eval(s) for s in m.group(2).split("\n") if s)
        if ids:
            out.append((ids, strs))
    return out


template, catalogs = sys.argv[1], sys.argv[2:]
wanted = {i for i, _ in entries(template)}
failed = False
for catalog in catalogs:
    r = subprocess.run(["msgfmt", "--check", "--statistics", "-o", "/dev/null", catalog], capture_output=True, text=True)
    if r.returncode != 0 or "untranslated" in r.stderr or "fuzzy" in r.stderr:
        print("%s: %s" % (catalog, r.stderr.strip()))
        failed = True
    have = dict(entries(catalog))
    for text in sorted(wanted - set(have)):
        print("%s: no translation of %r" % (catalog, text))
        failed = True
    for text, translated in have.items():
        if text in wanted and not translated:
            print("%s: empty translation of %r" % (catalog, text))
            failed = True
        if text in wanted and ("_" in text) != ("_" in translated):
            print("%s: the mnemonic of %r is lost in %r" % (catalog, text, translated))
            failed = True
        if text.count("{}") != translated.count("{}"):
            print("%s: %r and %r fill in a different number of values" % (catalog, text, translated))
            failed = True
sys.exit(1 if failed else 0)
