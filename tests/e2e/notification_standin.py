#!/usr/bin/python3
# A stand-in notification service for desktop_steps.sh: owns
# org.freedesktop.Notifications on the session bus, answers Notify with a new
# ID each time (or the ID it replaces), and appends each call as one JSON line
# to the file given: its ID, the ID it replaces, the application, the body,
# the action keys and the hints that are strings. Its Invoke(id, key) method
# (interface com.pelmar.test.NotificationStandIn) makes it send
# ActionInvoked(id, key), as a notification's button does when clicked.
#
#   notification_standin.py NOTICES_FILE
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="com.pelmar.test.NotificationStandIn">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""
notices_file = sys.argv[1]
last_id = 0


def call(conn, sender, path, iface, method, params, invocation):
    global last_id
    if method == "Notify":
        app, replaces, _icon, _summary, body, actions, hints, _timeout = params.unpack()
        if replaces:
            nid = replaces
        else:
            last_id += 1
            nid = last_id
        record = {"id": nid, "replaces": replaces, "app": app, "body": body, "actions": actions[0::2],
                  "hints": {k: v for k, v in hints.items() if isinstance(v, str)}}
        with open(notices_file, "a") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "Invoke":
        conn.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                         GLib.Variant("(us)", params.unpack()))
        invocation.return_value(None)


def acquired(conn, name):
    print("ready", flush=True)


bus = Gio.bus_get_sync(Gio.BusType.SESSION)
for info in Gio.DBusNodeInfo.new_for_xml(XML).interfaces:
    bus.register_object("/org/freedesktop/Notifications", info, call, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.MainLoop().run()
