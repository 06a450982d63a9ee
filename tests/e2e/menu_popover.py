#!/usr/bin/python3
# Works the program's menu the way a screen reader (or a user's click) does, over the
# accessibility bus of the program's session: the end-to-end tests open the overlay strip's
# menu button and choose items from its popover with this.
#
#   menu_popover.py PID SECONDS shown|press NAME...
#
# "shown": exits 0 once every NAME is a showing control of the program PID; "press": presses
# each NAME in turn (its first action), each once it shows. Exits 1 when SECONDS pass first,
# printing what it saw.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

from atspi_apps import apps_of  # noqa: E402

MAX_DEPTH = 60
REPRESS = 3.0
MAX_NODES = 20000


def showing_controls(pid):
    """The program's showing nodes that have an action, by name (hidden ones, such as a
    popover's other pages, are passed over)."""
    found = {}
    budget = [MAX_NODES]

    def walk(node, depth):
        if node is None or depth > MAX_DEPTH or budget[0] <= 0:
            return
        budget[0] -= 1
        try:
            # The application's own node is never "showing"; its windows and controls are.
            showing = node.get_state_set().contains(Atspi.StateType.SHOWING)
            name = node.get_name() or ""
            if showing and name and node.get_action_iface() is not None and name not in found:
                found[name] = node
            count = node.get_child_count()
        except GLib.Error:
            return
        for i in range(min(count, 5000)):
            walk(node.get_child_at_index(i), depth + 1)

    for app in apps_of(pid):
        walk(app, 0)
    return found


def main(argv):
    if len(argv) < 5 or argv[3] not in ("shown", "press"):
        print("usage: menu_popover.py PID SECONDS shown|press NAME...", file=sys.stderr)
        return 2
    pid, seconds, mode, names = int(argv[1]), float(argv[2]), argv[3], argv[4:]
    deadline = time.monotonic() + seconds
    seen = {}
    pending = list(names)
    # The controls pressed so far, in order, and when the last was: a popover can close again as
    # it opens (a window that was still taking focus takes it from the popover), so when what it
    # should show has not come within REPRESS seconds, the chain is taken up again from the last
    # control pressed that still shows (the menu button itself when the whole popover closed).
    done, pressed_at = [], 0.0
    while pending and time.monotonic() < deadline:
        try:
            seen = showing_controls(pid)
        except GLib.Error as e:
            seen = {"error: " + e.message: None}
        if mode == "shown":
            if all(n in seen for n in pending):
                return 0
        elif pending[0] in seen:
            try:
                seen[pending[0]].do_action(0)
                done.append(pending.pop(0))
                pressed_at = time.monotonic()
                continue
            except GLib.Error:
                pass  # it went away as we pressed it; look again
        elif done and time.monotonic() - pressed_at > REPRESS:
            showing = [i for i, n in enumerate(done) if n in seen]
            if showing:
                k = showing[-1]
                try:
                    seen[done[k]].do_action(0)
                    pending = done[k + 1:] + pending
                    done = done[:k + 1]
                    pressed_at = time.monotonic()
                    continue
                except GLib.Error:
                    pass
        time.sleep(0.2)
    if not pending:
        return 0
    print("waiting for %r; the program showed: %r" % (pending, sorted(seen)), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
