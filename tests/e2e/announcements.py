#!/usr/bin/python3
# Listens on the accessibility bus, as a screen reader does, for the text that
# pelmar-desktop's status bar (its state line) announces, and appends each
# insertion as one line to the file given. Prints "ready" once it listens.
#
#   announcements.py FILE
import sys

import pyatspi

out = open(sys.argv[1], "a", buffering=1, encoding="utf-8")


def heard(event):
    try:
        if event.source.getRoleName() != "status bar":
            return
        if event.source.getApplication().name != "pelmar-desktop":
            return
        if event.any_data:
            out.write(str(event.any_data) + "\n")
    except Exception:
        pass


pyatspi.Registry.registerEventListener(heard, "object:text-changed:insert")
print("ready", flush=True)
pyatspi.Registry.start()
