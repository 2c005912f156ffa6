#!/usr/bin/python3
# Drives pelmar-desktop's real widgets through the accessibility interface,
# as the desktop user, under desktop_steps.sh. Prints a transcript of what a
# user would read. Steps that need root (stop an OpenVPN client, stop or
# start the controller) are asked of desktop_steps.sh on standard output as a
# line "ROOT <what>", answered with one line on standard input.
#
#   desktop_driver.py SHOTS_DIR STATUS_ITEMS_FILE
import os
import json
import re
import subprocess
import sys
import time

import gi
import pyatspi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

shots = sys.argv[1]
status_items = sys.argv[2]
notices = sys.argv[3]
WRONG_CODE = "914273"
# The window's words in the language it runs in (English: the texts themselves).
T = json.loads(os.environ.get("DESKTOP_WORDS", "{}"))
for w in ["Pelmar VPN", "Password", "User name", "Sign in", "Disconnected", "Connecting to Office VPN…",
          "Connected to Office VPN", "Connected to Lab VPN", "Connect to Office VPN", "Switch to Lab VPN",
          "Disconnect", "The Pelmar controller is not running", "Start the controller",
          "Set this computer up again", "Check this computer", "Authenticator code", "Close"]:
    T.setdefault(w, w)
# Under a compositor with no keyboard seat the window is driven through its
# accessible actions alone, and nothing is shown of the focus.
KEYBOARD = os.environ.get("DESKTOP_KEYBOARD", "1") == "1"
SERVER_BUTTON = re.compile(os.environ.get("DESKTOP_SERVER_BUTTON", r"(Connect|Switch) to |Connected to |Connecting to "))
NEXT_STEPS = {T["Start the controller"], T["Set this computer up again"]}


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


def find(role, name=None, description=None, hidden=False):
    for n in walk(app()):
        try:
            if n.getRoleName() != role or not (hidden or showing(n)):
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
    # The state line is a status bar, the other texts labels.
    n = find("status bar", description=description) or find("label", description=description)
    return n.name if n is not None else ""


def details():
    """The technical text behind Details, which is there to be read and copied."""
    n = find("label", description="Details", hidden=True)
    return n.name if n is not None and find("toggle button", "Details") is not None else ""


def mark():
    n = find("drawing area")
    return n.name if n is not None else ""


def servers():
    rows = []
    for n in walk(app()):
        try:
            if n.getRoleName() == "push button" and showing(n) and SERVER_BUTTON.match(n.name):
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
        lines.append("  session: " + re.sub(r"(until|bis) \d\d:\d\d$", r"\1 HH:MM", session))
    connection = text_of("Connection")
    # Since when, then the tunnel's address where it is known: a line each.
    for line in connection.splitlines() if connection else []:
        lines.append("  connection: " + re.sub(r"(since|seit) \d\d:\d\d$", r"\1 HH:MM", line))
    # The first line: a second one, where there is one, holds another
    # program's own words.
    message = text_of("Message").split("\n")[0]
    if message:
        lines.append("  message: " + message)
    for s in servers():
        lines.append("  server: " + s)
    for n in walk(app()):
        try:
            if n.getRoleName() == "push button" and showing(n) and n.name in NEXT_STEPS:
                lines.append("  next step: " + n.name)
        except Exception:
            continue
    if find("password text", T["Password"]) is not None:
        lines.append("  sign-in form shown")
    if KEYBOARD:
        lines.append("  focus: " + focused())
    return "\n".join(lines)


def focused():
    for n in walk(app()):
        try:
            if showing(n) and n.getState().contains(pyatspi.STATE_FOCUSED):
                return n.name or n.getRoleName()
        except Exception:
            continue
    return "nothing"


def key(*keys):
    """Presses keys on the X server's keyboard, into the focused window."""
    say("key " + " ".join(keys))
    subprocess.run(["xdotool", "key", "--delay", "40"] + list(keys), check=True)


def type_text(text, shown=None):
    say("type " + (shown or text))
    subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)


def focus_window():
    wid = until("the X window", lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + T["Pelmar VPN"] + "$"],
                                                     capture_output=True, text=True).stdout.split(), 10)[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
    until("the window's focus", lambda: find("frame").getState().contains(pyatspi.STATE_ACTIVE), 10)


def state_is(text):
    return text_of("Tunnel state") == T.get(text, text)


def click(name):
    b = until("button " + name, lambda: find("push button", T.get(name, name)), 10)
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
            # A mnemonic's mark is not part of what the person reads.
            label = re.sub(r"_(.)", r"\1", props.get("label", ""))
            items.append((cid, label, props.get("enabled", True)))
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


# The notifications the window sent, as the stand-in notification service
# recorded them (the controller's own, without a desktop entry, left out).
def notes():
    with open(notices) as f:
        return [json.loads(line) for line in f if '"desktop-entry"' in line]


def note_view(n):
    return "  notice %d (replaces %d): %s [%s] entry=%s" % (n["id"], n["replaces"], n["body"],
                                                            ", ".join(n["actions"]), n["hints"]["desktop-entry"])


def invoke(n, action):
    say("notification action %s on notice %d" % (action, n["id"]))
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "com.pelmar.test.NotificationStandIn",
                  "Invoke", GLib.Variant("(us)", (n["id"], action)), None, Gio.DBusCallFlags.NONE, 5000, None)


def short_walk():
    """Signs in, connects and disconnects through the accessible actions."""
    until("the window", lambda: find("frame"), 20)
    until("the first status", lambda: state_is("Disconnected"), 20)
    until("the sign-in form", lambda: find("password text", T["Password"]), 10)
    say("started")
    say(view())
    type_into("text", T["User name"], "alice")
    type_into("password text", T["Password"], "alice-pw")
    type_into("password text", T["Authenticator code"], "123456")
    click("Sign in")
    until("the servers", lambda: len(servers()) == 2, 30)
    say(view())
    click("Connect to Office VPN")
    until("connected", lambda: state_is("Connected to Office VPN"), 90)
    say(view())
    say(root("tunnel"))
    click("Disconnect")
    until("disconnected", lambda: state_is("Disconnected"), 30)
    say(view())
    say(root("tunnel"))
    # Without a status area, closing the window (its own title bar's button
    # under Wayland) ends the program.
    close = until("the window's close button", lambda: find("push button", T["Close"]), 10)
    close.queryAction().doAction(0)
    say("done")


def keyboard_start():
    """The window up, its form shown and focused in its first field."""
    until("the window", lambda: find("frame"), 20)
    until("the first status", lambda: state_is("Disconnected"), 20)
    until("the sign-in form", lambda: find("password text", T["Password"]), 10)
    focus_window()
    until("the first field's focus", lambda: focused() == T["User name"], 10)
    say("started")


def cancel_walk():
    """Signs in and connects by keyboard, then cancels the connect, held by a
    frozen VPN server, with the key that Cancel (now focused) takes."""
    keyboard_start()
    type_text("alice")
    key("Tab")
    type_text("alice-pw", "the password")
    key("Tab")
    type_text("123456")
    key("Return")
    until("the servers", lambda: len(servers()) == 2, 30)
    until("the first server's focus", lambda: focused() == "Connect to Office VPN", 10)
    say(view())
    say(root("freeze-office"))
    key("Return")
    until("connecting", lambda: state_is("Connecting to Office VPN…"), 30)
    until("Cancel's focus", lambda: focused() == "Cancel", 10)
    say(view())
    key("Return")
    until("disconnected", lambda: state_is("Disconnected") and find("push button", "Cancel") is None, 90)
    say(view())
    say(root("thaw-office"))
    say(root("tunnel"))
    say(root("announcements"))
    say("done")


if os.environ.get("DESKTOP_WALK") == "short":
    short_walk()
    sys.exit(0)
if os.environ.get("DESKTOP_WALK") == "cancel":
    cancel_walk()
    sys.exit(0)

keyboard_start()
say(view())
shot("signed-out")

# Signed in by keyboard alone: typed, Tab between the fields, Enter signs in.
# A wrong code first: the portal's refusal in plain words, the technical text
# behind Details, the focus back on the first emptied field.
type_text("alice")
key("Tab")
type_text("alice-pw", "the password")
key("Tab")
type_text(WRONG_CODE, "a wrong code")
key("Return")
until("the refusal", lambda: text_of("Message") != "" and focused() == T["Password"] and
      find("push button", T["Sign in"]).getState().contains(pyatspi.STATE_SENSITIVE), 30)
say(view())
say("  details: " + details())
shot("error")
type_text("alice-pw", "the password")
key("Tab")
type_text("123456", "the code")
key("Return")
until("the servers", lambda: len(servers()) == 2 and focused() == T["Connect to Office VPN"], 30)
say(view())
shot("disconnected")

# Connect by keyboard: Enter on the focused row's button.
key("Return")
until("connecting", lambda: state_is("Connecting to Office VPN…") and focused() == "Cancel", 10)
say(view())
shot("connecting")
until("connected", lambda: state_is("Connected to Office VPN") and focused() == T["Disconnect"], 90)
say(view())
shot("connected")
say(root("tunnel"))

# Switch with the pointer.
click("Switch to Lab VPN")
until("switched", lambda: state_is("Connected to Lab VPN") and focused() == "Disconnect", 90)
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

# The controller stops with the tunnel up: the window still shows the
# tunnel, and its Disconnect (by keyboard) stops it without the controller.
say(root("stop-controller"))
until("no controller", lambda: T["Start the controller"] in view(), 10)
until("the focus on Disconnect", lambda: focused() == T["Disconnect"], 10)
say(view())
key("Return")
until("stopped without the controller",
      lambda: state_is("The Pelmar controller is not running") and focused() == "Start the controller", 30)
say(view())
say(root("tunnel"))
# Starting the controller fails here (no user service manager): said in
# plain words, the technical text behind Details.
click("Start the controller")
until("the start's answer", lambda: details() != "" and focused() == "Check this computer", 30)
say(view())
# systemctl's own words, which differ from one system to the next.
say("  details: " + ("systemctl's last line" if details() else ""))
say(root("start-controller"))
until("controller back", lambda: state_is("Disconnected") and focused() == "Connect to Office VPN", 20)
say(view())

# The start at sign-in, by its mnemonic: the person's own autostart entry.
entry = os.path.join(os.environ["HOME"], ".config/autostart/pelmar-desktop.desktop")
key("alt+n")
until("the autostart entry", lambda: os.path.exists(entry), 10)
with open(entry) as f:
    say("  autostart entry: " + ", ".join(line.strip() for line in f if line.startswith(("Hidden=", "X-GNOME"))))

# A status area appears: the icon registers, and its menu acts through the
# same controller; the notifications replace one another, name the desktop
# entry and carry actions, which act.
say(root("start-status-area"))
until("the status icon", status_item, 10)
say(menu_view())
menu_click("Connect to Office VPN")
until("connected", lambda: state_is("Connected to Office VPN"), 90)
until("the icon follows", lambda: item_property("IconName") == "pelmar-desktop-connected-symbolic", 10)
say(menu_view())
seen = len(notes())
first = until("a notice", lambda: [n for n in notes() if n["body"].startswith(T["Connected to Office VPN"])], 10)[-1]
say(note_view(first))
seen = len(notes())
invoke(first, "disconnect")
until("disconnected", lambda: state_is("Disconnected"), 30)
second = until("the next notice", lambda: notes()[seen:], 10)[-1]
say(note_view(second))
say(root("tunnel"))
seen = len(notes())
invoke(second, "connect")
until("connected", lambda: state_is("Connected to Office VPN"), 90)
third = until("the next notice", lambda: notes()[seen:], 10)[-1]
say(note_view(third))
menu_click("Disconnect")
until("disconnected", lambda: state_is("Disconnected"), 30)
say(root("tunnel"))
# Signed out, the menu offers to sign in, which opens the form.
click("Sign out")
# The user name stays: the focus is in the first empty field.
until("signed out", lambda: find("password text", T["Password"]) is not None and focused() == T["Password"], 30)
until("the menu's Sign in", lambda: any(l == "Sign in…" for _, l, _ in menu_items()), 10)
say(menu_view())
menu_click("Sign in…")
until("the form's focus", lambda: focused() == T["Password"], 10)
say(view())
menu_click("Quit")
say("done")
