#!/usr/bin/python3
"""atspi_walk.py RUNS [PID]: times libatspi's own search for the focused
editable object of the desktop (every application, depth first), RUNS times;
prints p50 and p95 in milliseconds, and with PID how many searches found an
object of that process."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find(node):
    states = node.get_state_set()
    if states.contains(Atspi.StateType.FOCUSED) and states.contains(Atspi.StateType.EDITABLE):
        return node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            got = find(child)
            if got is not None:
                return got
    return None


def main():
    runs = int(sys.argv[1])
    pid = int(sys.argv[2]) if len(sys.argv) > 2 else None
    hits = 0
    desktop = Atspi.get_desktop(0)
    times = []
    for _ in range(runs):
        Atspi.Accessible.clear_cache(desktop) if hasattr(Atspi.Accessible, "clear_cache") else None
        t0 = time.monotonic()
        found = find(desktop)
        times.append((time.monotonic() - t0) * 1000)
        if found is None:
            print("libatspi found nothing", file=sys.stderr)
        elif pid is not None and found.get_process_id() == pid:
            hits += 1
    times.sort()
    print(f"p50 {times[len(times) // 2]:.2f} ms  p95 {times[int(len(times) * 0.95)]:.2f} ms")
    if pid is not None:
        print(f"  found pid {pid}'s field {hits} of {runs}")


if __name__ == "__main__":
    main()
