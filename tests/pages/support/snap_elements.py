#!/usr/bin/python3
# Draws a page in WebKitGTK (the engine the desktop windows use), off screen, and prints what the
# named elements look like on screen: for each id its box and the grey level (0..255) of every
# pixel inside it, as one JSON line. Run by the system python3 under Xvfb:
#   snap_elements.py <url> <id> [<id> ...]
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

# A hang guard only; a page that never finishes loading fails the run rather than the check.
GIVE_UP_S = 120

url, ids = sys.argv[1], sys.argv[2:]
result = {"error": "the page did not load"}

window = Gtk.OffscreenWindow()
window.set_default_size(1280, 800)
view = WebKit2.WebView()
window.add(view)
window.show_all()

BOXES = """
await document.fonts.ready;
return JSON.stringify(JSON.parse(ids).map(function (id) {
  var el = document.getElementById(id);
  if (!el) return null;
  var r = el.getBoundingClientRect();
  return [r.left, r.top, r.width, r.height];
}));
"""


def finish(error=None):
    if error:
        result["error"] = error
    Gtk.main_quit()
    return False


def snapped(v, res, boxes):
    try:
        surface = v.get_snapshot_finish(res)
    except GLib.Error as e:
        finish("no snapshot: " + e.message)
        return
    width, height, stride = surface.get_width(), surface.get_height(), surface.get_stride()
    data = surface.get_data()
    out = {}
    for id_, box in zip(ids, boxes):
        if box is None:
            out[id_] = None
            continue
        x0, y0 = int(round(box[0])), int(round(box[1]))
        x1, y1 = min(width, int(round(box[0] + box[2]))), min(height, int(round(box[1] + box[3])))
        rows = []
        for y in range(max(0, y0), y1):
            row = []
            for x in range(max(0, x0), x1):
                i = y * stride + x * 4  # cairo ARGB32, little endian: B, G, R, A
                b, g, r = data[i], data[i + 1], data[i + 2]
                row.append(int(round(0.2126 * r + 0.7152 * g + 0.0722 * b)))
            rows.append(row)
        out[id_] = {"box": box, "grey": rows}
    result.clear()
    result["elements"] = out
    finish()


def measured(v, res):
    try:
        boxes = json.loads(v.call_async_javascript_function_finish(res).to_string())
    except GLib.Error as e:
        finish("the page did not answer: " + e.message)
        return
    v.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None,
                   lambda v2, r2: snapped(v2, r2, boxes))


def loaded(v, event):
    if event != WebKit2.LoadEvent.FINISHED:
        return
    args = GLib.Variant("a{sv}", {"ids": GLib.Variant("s", json.dumps(ids))})
    v.call_async_javascript_function(BOXES, -1, args, None, None, None, measured)


view.connect("load-changed", loaded)
view.load_uri(url)
GLib.timeout_add_seconds(GIVE_UP_S, finish, "gave up waiting for the page")
Gtk.main()
print(json.dumps(result))
