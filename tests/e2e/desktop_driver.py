#!/usr/bin/python3
# Drives pelmar-desktop's real widgets through the accessibility interface,
# as the desktop user, under desktop_steps.sh. Prints a transcript of what a
# user would read. Steps that need root (stop an OpenVPN client, stop or
# start the controller) are asked of desktop_steps.sh on standard output as a
# line "ROOT <what>", answered with one line on standard input.
#
#   desktop_driver.py SHOTS_DIR STATUS_ITEMS_FILE
import os
import re
import sys
import time

import gi
import pyatspi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

shots = sys.argv[1]
status_items = sys.argv[2]
WRONG_CODE = "914273"


def say(line):
    print(line, flush=True)


def root(what):
    print("ROOT " + what, flush=True)
    return sys.stdin.readline().strip()


def app():
    desk = pyatspi.Registry.getDesktop(0)
    for i in range(desk.childCount):
        a = desk.getChildAtIndex(i)
        if a is not None and a.name == "pelmar-desktop":
            return a
    return None


def walk(node):
    if node is None:
        return
    yield node
    try:
        n = node.childCount
    except Exception:
        return
    for i in range(n):
        try:
            yield from walk(node.getChildAtIndex(i))
        except Exception:
            pass


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def find(role, name=None, description=None):
    for n in walk(app()):
        try:
            if n.getRoleName() != role or not showing(n):
                continue
            if name is not None and n.name != name:
                continue
            if description is not None and n.description != description:
                continue
            return n
        except Exception:
            continue
    return None


def until(what, check, seconds):
    """Waits for check() to give a true value; bounded."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            v = check()
        except Exception:
            v = None
        if v:
            return v
        time.sleep(0.05)
    say("timed out waiting for: " + what)
    say(view())
    sys.exit(1)


def text_of(description):
    n = find("label", description=description)
    return n.name if n is not None else ""


def mark():
    n = find("drawing area")
    return n.name if n is not None else ""


def servers():
    rows = []
    for n in walk(app()):
        try:
            if n.getRoleName() == "push button" and showing(n) and re.match(r"(Connect|Switch) to |Connected to ", n.name):
                sensitive = n.getState().contains(pyatspi.STATE_SENSITIVE)
                rows.append(n.name + ("" if sensitive else " (not clickable)"))
        except Exception:
            continue
    return rows


def view():
    """What the user reads, in one block."""
    lines = ["  state: " + text_of("Tunnel state") + " [" + mark() + "]"]
    session = text_of("Session")
    if session:
        lines.append("  session: " + re.sub(r"until \d\d:\d\d$", "until HH:MM", session))
    # The first line: a second one, where there is one, holds another
    # program's own words.
    message = text_of("Message").split("\n")[0]
    if message:
        lines.append("  message: " + message)
    for s in servers():
        lines.append("  server: " + s)
    if find("password text", "Password") is not None:
        lines.append("  sign-in form shown")
    return "\n".join(lines)


def state_is(text):
    return text_of("Tunnel state") == text


def click(name):
    b = until("button " + name, lambda: find("push button", name), 10)
    until("button " + name + " clickable", lambda: b.getState().contains(pyatspi.STATE_SENSITIVE), 10)
    say("click " + name)
    b.queryAction().doAction(0)


def type_into(role, name, value):
    e = until(name + " field", lambda: find(role, name), 10)
    e.queryEditableText().setTextContents(value)


def shot(name):
    if not shots:
        return
    win = until("the window", lambda: find("frame"), 10)
    x, y, w, h = win.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    # The drawing reaches the X server a moment after the accessible text
    # changed: wait for two frames of the window's own clock.
    time.sleep(0.3)
    pb = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), max(x, 0), max(y, 0), w, h)
    pb.savev(os.path.join(shots, "desktop-" + name + ".png"), "png", [], [])


# The status icon, over its D-Bus interfaces, as a status area would see it.
def status_item():
    with open(status_items) as f:
        lines = f.read().split()
    return (lines[0], lines[1]) if len(lines) >= 2 else None


def item_property(name):
    bus_name, path = status_item()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    reply = bus.call_sync(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), GLib.VariantType("(v)"),
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def menu_items():
    """(id, label, enabled) of each entry of the icon's menu; separators as "-"."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    bus_name, _ = status_item()
    reply = bus.call_sync(bus_name, item_property("Menu"), "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, (_, _, children) = reply.unpack()
    items = []
    for cid, props, _ in children:
        if not props.get("visible", True):
            continue
        if props.get("type") == "separator":
            items.append((cid, "-", True))
        else:
            items.append((cid, props.get("label", ""), props.get("enabled", True)))
    return items


def menu_view():
    lines = ["  icon: " + item_property("IconName")]
    for _, label, enabled in menu_items():
        lines.append("  menu: " + label + ("" if enabled else " (not clickable)"))
    return "\n".join(lines)


def menu_click(label):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    bus_name, _ = status_item()
    cid = until("menu entry " + label, lambda: next((i for i, l, e in menu_items() if l == label and e), None), 10)
    say("menu click " + label)
    bus.call_sync(bus_name, item_property("Menu"), "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("i", 0), 0)), None,
                  Gio.DBusCallFlags.NONE, 5000, None)


def sign_in(code):
    type_into("text", "User name", "alice")
    type_into("password text", "Password", "alice-pw")
    type_into("password text", "Authenticator code", code)
    click("Sign in")


until("the window", lambda: find("frame"), 20)
until("the first status", lambda: state_is("Disconnected"), 20)
until("the sign-in form", lambda: find("password text", "Password"), 10)
say("started")
say(view())
shot("signed-out")

# A wrong code: the portal's refusal is shown, nothing is saved.
sign_in(WRONG_CODE)
until("the refusal", lambda: text_of("Message").startswith("Sign-in failed"), 30)
say(view())
shot("error")

sign_in("123456")
until("the servers", lambda: len(servers()) == 2, 30)
say(view())
shot("disconnected")

click("Connect to Office VPN")
until("connecting", lambda: state_is("Connecting to Office VPN…"), 10)
say(view())
shot("connecting")
until("connected", lambda: state_is("Connected to Office VPN"), 90)
say(view())
shot("connected")
say(root("tunnel"))

click("Switch to Lab VPN")
until("switched", lambda: state_is("Connected to Lab VPN"), 90)
say(view())

# The controller brings a dropped tunnel back on its own; the window follows
# without a click. The VPN server stays frozen until the window has shown the
# drop, so the controller cannot bring the tunnel back before the window's
# next look, however slow the machine.
say(root("kill-client"))
# Either the tunnel's drop or the controller busy bringing it back.
until("the drop", lambda: not state_is("Connected to Lab VPN"), 30)
say("the window no longer shows the tunnel up")
say(root("thaw-server"))
until("connected again", lambda: state_is("Connected to Lab VPN"), 90)
say("the window shows the tunnel up again")
say(root("reconnect-lag %.3f" % time.time()))

# The controller stops: the window says so and how to start it; it follows
# the controller again when it is back.
say(root("stop-controller"))
until("no controller", lambda: state_is("The Pelmar controller is not running"), 10)
say(view())
click("Start the controller")
until("the start's answer", lambda: "Start it with" in text_of("Message"), 30)
say(view())
say(root("start-controller"))
until("controller back", lambda: state_is("Connected to Lab VPN"), 20)
say(view())

click("Disconnect")
until("disconnected", lambda: state_is("Disconnected"), 30)
say(view())
say(root("tunnel"))

# A status area appears: the icon registers with it, and its menu acts
# through the same controller.
say(root("start-status-area"))
until("the status icon", status_item, 10)
say(menu_view())
menu_click("Connect to Office VPN")
until("connected", lambda: state_is("Connected to Office VPN"), 90)
until("the icon follows", lambda: item_property("IconName") == "pelmar-desktop-connected-symbolic", 10)
say(menu_view())
menu_click("Disconnect")
until("disconnected", lambda: state_is("Disconnected"), 30)
say(root("tunnel"))
menu_click("Quit")
say("done")
