#!/usr/bin/python3
# Reads the Open panel's list of files the way a screen reader does, over the accessibility bus
# of the program's session: the end-to-end tests type into the panel like a user and use this
# to wait until the panel shows what a user would wait to see before the next key.
#
#   panel_rows.py PID SECONDS offered|shown|selected NAME...
#
# Exits 0 once the program PID's panel shows every NAME: "offered" by the location field (in
# its list of completions, or completed in place when it is a folder's only match), "shown" in
# its list of files, "selected" there; 1 when SECONDS pass first, printing what it saw.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

from atspi_apps import apps_of  # noqa: E402

MAX_DEPTH = 40
MAX_NODES = 20000


def rows(pid):
    """What the program's panels show, as (in the list of files, name, selected): the named cells
    of every table, and the last path component of every field holding a path."""
    seen = []
    budget = [MAX_NODES]

    def walk(node, depth, table):
        if node is None or depth > MAX_DEPTH or budget[0] <= 0:
            return
        budget[0] -= 1
        try:
            role = node.get_role()
            name = node.get_name() or ""
        except GLib.Error:
            return
        if role == Atspi.Role.TABLE:
            table = name
        elif role == Atspi.Role.TEXT and node.get_text_iface() is not None:
            # A field's text; the location field completes a folder's only match in place.
            text = node.get_text(0, min(node.get_character_count(), 4096)) or ""
            if "/" in text:
                seen.append((False, text.rsplit("/", 1)[1], False))
        elif table is not None and role == Atspi.Role.TABLE_CELL and name:
            states = node.get_state_set()
            seen.append((table == "Files", name, states.contains(Atspi.StateType.SELECTED)))
        for i in range(min(node.get_child_count(), 5000)):
            walk(node.get_child_at_index(i), depth + 1, table)

    for app in apps_of(pid):
        walk(app, 0, None)
    return seen


def main(argv):
    if len(argv) < 5 or argv[3] not in ("offered", "shown", "selected"):
        print("usage: panel_rows.py PID SECONDS offered|shown|selected NAME...", file=sys.stderr)
        return 2
    pid, seconds, mode, names = int(argv[1]), float(argv[2]), argv[3], set(argv[4:])
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        try:
            seen = rows(pid)
        except GLib.Error as e:
            seen = [(False, "error: " + e.message, False)]
        offered = {n for listed, n, _ in seen if not listed}
        shown = {n for listed, n, _ in seen if listed}
        chosen = {n for listed, n, s in seen if listed and s}
        if mode == "offered" and names <= offered:
            return 0
        if mode == "shown" and names <= shown:
            return 0
        if mode == "selected" and names <= chosen:
            return 0
        time.sleep(0.2)
    print("the panel showed: " + repr(seen), file=sys.stderr)
    desktop = Atspi.get_desktop(0)
    apps = [desktop.get_child_at_index(i) for i in range(min(desktop.get_child_count(), 200))]
    print("on the accessibility bus: " + repr([(a.get_name(), a.get_process_id()) for a in apps if a]),
          file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
