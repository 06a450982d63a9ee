# What the end-to-end helpers share of the accessibility bus: the program's own applications on it.
from gi.repository import Atspi, GLib


def apps_of(pid):
    """The applications on the accessibility bus that belong to the program PID."""
    desktop = Atspi.get_desktop(0)
    for i in range(min(desktop.get_child_count(), 200)):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                yield app
        except GLib.Error:
            continue  # an application that left the bus meanwhile
