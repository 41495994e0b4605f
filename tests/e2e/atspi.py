#!/usr/bin/python3
"""The accessible tree of a running program, read over AT-SPI as a screen
reader reads it (Debian's python3-gi with gir1.2-atspi-2.0).

    atspi.py tree PID            one JSON line: every object of the program's
                                 applications, [{"role", "name", "depth",
                                 "showing", "actions"}, ...] in tree order
    atspi.py press PID NAME [ROLE]
                                 does the first action of the first showing
                                 object named NAME (and of ROLE, e.g.
                                 "push button"); exit 0 when done, 1 when
                                 there is none
    atspi.py text PID [ROLE]     one JSON line, {"text": ...}: the whole
                                 text of the first showing object with a
                                 text interface (and of ROLE, e.g. "text");
                                 exit 1 when there is none

The program's web pages live in its web processes, which are children of
PID; their applications count as the program's too.
"""

import json
import os
import sys
import warnings

import gi

# Debian 12's bindings mark the action interface getters deprecated; they
# are still the ones that work there.
warnings.filterwarnings("ignore", category=DeprecationWarning)

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_NODES = 20000


def family(pid):
    """PID and its descendants."""
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    out, todo = set(), [pid]
    while todo:
        p = todo.pop()
        if p in out:
            continue
        out.add(p)
        todo.extend(kids.get(p, []))
    return out


def apps_of(pid):
    desktop = Atspi.get_desktop(0)
    pids = family(pid)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() in pids:
                out.append(app)
        except Exception:  # an application that left meanwhile
            continue
    return out


def walk(node, depth, out):
    if len(out) >= MAX_NODES:
        return
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
        states = node.get_state_set()
        showing = states.contains(Atspi.StateType.SHOWING)
        actions = []
        act = node.get_action_iface()
        if act is not None:
            actions = [act.get_action_name(k) for k in range(act.get_n_actions())]
        count = node.get_child_count()
    except Exception:
        return
    out.append({"role": role, "name": name, "depth": depth, "showing": showing,
                "actions": actions, "node": node})
    for k in range(count):
        try:
            child = node.get_child_at_index(k)
        except Exception:
            continue
        if child is not None:
            walk(child, depth + 1, out)


def tree(pid):
    out = []
    for app in apps_of(pid):
        walk(app, 0, out)
    return out


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    what, pid = argv[0], int(argv[1])
    nodes = tree(pid)
    if what == "tree":
        print(json.dumps([{k: v for k, v in n.items() if k != "node"} for n in nodes]))
        return 0
    if what == "press" and len(argv) >= 3:
        name, role = argv[2], argv[3] if len(argv) > 3 else None
        for n in nodes:
            if n["name"] == name and n["showing"] and n["actions"] and (role is None or n["role"] == role):
                ok = n["node"].get_action_iface().do_action(0)
                return 0 if ok else 1
        print(f"nothing showing is named {name!r}" + (f" as a {role}" if role else ""), file=sys.stderr)
        return 1
    if what == "text":
        role = argv[2] if len(argv) > 2 else None
        for n in nodes:
            if not n["showing"] or (role is not None and n["role"] != role):
                continue
            try:
                text = n["node"].get_text_iface()
                if text is None:
                    continue
                print(json.dumps({"text": text.get_text(0, text.get_character_count())}, ensure_ascii=False))
                return 0
            except Exception:
                continue
        print("nothing showing has a text" + (f" as a {role}" if role else ""), file=sys.stderr)
        return 1
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
