#!/usr/bin/python3
"""A scripted accessibility tree on the real AT-SPI interfaces.

atspi_tree.py TREE.json

Runs on the session bus of DBUS_SESSION_BUS_ADDRESS: it owns "org.a11y.Bus"
there and answers GetAddress with that same bus, so the session bus doubles
as the accessibility bus (run it with no accessibility launcher). It owns
"org.a11y.atspi.Registry" with the desktop root; each application of the
tree is a process of its own (own pid, own unique name) serving its objects.
Prints one JSON line {"pids": [...]} once every object is served, then runs
until killed.

TREE: {"apps": [APP...]}; APP: {"windows": [NODE...], "delay_ms": n};
NODE: {"name", "role", "states": [bit...], "attrs": {..}, "text", "caret",
"children": [NODE...], "child_count": n (overrides the real count),
"delay_ms": n (before every answer), "unsafe_after_text": bool (after the
first GetText the object loses EDITABLE)}.
"""
import json
import os
import sys
import time

from gi.repository import Gio, GLib

XML = """
<node>
 <interface name="org.a11y.atspi.Accessible">
  <property name="Name" type="s" access="read"/>
  <property name="ChildCount" type="i" access="read"/>
  <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
  <method name="GetState"><arg direction="out" type="au"/></method>
  <method name="GetRole"><arg direction="out" type="u"/></method>
  <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
 </interface>
 <interface name="org.a11y.atspi.Text">
  <property name="CharacterCount" type="i" access="read"/>
  <property name="CaretOffset" type="i" access="read"/>
  <method name="GetText">
   <arg direction="in" type="i"/><arg direction="in" type="i"/>
   <arg direction="out" type="s"/>
  </method>
 </interface>
 <interface name="org.a11y.Bus">
  <method name="GetAddress"><arg direction="out" type="s"/></method>
 </interface>
</node>
"""
INFO = Gio.DBusNodeInfo.new_for_xml(XML)
ACC, TEXT, BUS = INFO.interfaces
ROOT = "/org/a11y/atspi/accessible/root"


def connect(address):
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def words(bits):
    w = [0, 0]
    for b in bits:
        w[b // 32] |= 1 << (b % 32)
    return w


class Node:
    def __init__(self, spec, path, delay_ms):
        self.spec = spec
        self.path = path
        self.delay = spec.get("delay_ms", delay_ms) / 1000.0
        self.kids = []
        self.states = list(spec.get("states", []))

    def wait(self):
        if self.delay:
            time.sleep(self.delay)

    def method(self, conn, sender, path, iface, name, params, inv):
        self.wait()
        if name == "GetChildren":
            v = [(k[0], k[1]) for k in self.kids]
            inv.return_value(GLib.Variant("(a(so))", (v,)))
        elif name == "GetState":
            inv.return_value(GLib.Variant("(au)", (words(self.states),)))
        elif name == "GetRole":
            inv.return_value(GLib.Variant("(u)", (self.spec.get("role", 0),)))
        elif name == "GetAttributes":
            inv.return_value(GLib.Variant("(a{ss})", (self.spec.get("attrs", {}),)))
        elif name == "GetText":
            start, end = params.unpack()
            text = self.spec.get("text", "")
            inv.return_value(GLib.Variant("(s)", (text[start:end],)))
            if self.spec.get("unsafe_after_text") and 7 in self.states:
                self.states.remove(7)
        else:
            inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", name)

    def prop(self, conn, sender, path, iface, name):
        self.wait()
        if name == "Name":
            return GLib.Variant("s", self.spec.get("name", ""))
        if name == "ChildCount":
            return GLib.Variant("i", self.spec.get("child_count", len(self.kids)))
        if name == "CharacterCount":
            return GLib.Variant("i", len(self.spec.get("text", "")))
        if name == "CaretOffset":
            return GLib.Variant("i", self.spec.get("caret", 0))
        return None


def serve(conn, node):
    for iface in (ACC, TEXT):
        conn.register_object(node.path, iface, node.method, node.prop, None)


def build(conn, spec, path, delay, nodes):
    n = Node(spec, path, delay)
    nodes.append(n)
    serve(conn, n)
    for i, c in enumerate(spec.get("children", [])):
        child = build(conn, c, f"{path}_{i}", delay, nodes)
        n.kids.append((conn.get_unique_name(), child.path))
    return n


def app_process(address, spec, out):
    conn = connect(address)
    nodes = []
    delay = spec.get("delay_ms", 0)
    root = Node({"name": spec.get("name", "app"), "role": 75}, ROOT, delay)
    nodes.append(root)
    serve(conn, root)
    for i, w in enumerate(spec.get("windows", [])):
        win = build(conn, w, f"/org/a11y/atspi/accessible/w{i}", delay, nodes)
        root.kids.append((conn.get_unique_name(), win.path))
    os.write(out, (conn.get_unique_name() + "\n").encode())
    os.close(out)
    GLib.MainLoop().run()


def main():
    tree = json.load(open(sys.argv[1]))
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    names, pids = [], []
    for spec in tree.get("apps", []):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                app_process(address, spec, w)
            finally:
                os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            names.append(f.readline().strip())
        pids.append(pid)

    conn = connect(address)
    root = Node({"name": "main"}, ROOT, 0)
    root.kids = [(n, ROOT) for n in names]
    serve(conn, root)

    def bus_method(c, sender, path, iface, name, params, inv):
        inv.return_value(GLib.Variant("(s)", (address,)))

    conn.register_object("/org/a11y/bus", BUS, bus_method, None, None)
    for name in ("org.a11y.atspi.Registry", "org.a11y.Bus"):
        conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "RequestName", GLib.Variant("(su)", (name, 4)), None, 0, -1, None)
    print(json.dumps({"pids": pids}), flush=True)
    try:
        GLib.MainLoop().run()
    finally:
        for p in pids:
            try:
                os.kill(p, 9)
            except OSError:
                pass


if __name__ == "__main__":
    main()
