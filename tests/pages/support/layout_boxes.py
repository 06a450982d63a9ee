#!/usr/bin/python3
# Lays a page out in WebKitGTK (the engine the desktop windows use), off screen, in a window of the
# given size; runs a setup script in the page (the state a person would have brought it to), then
# prints, as one JSON line, the viewport and for each named id its box and whether a press at the
# box's centre reaches it (the element on top there is the element or inside it). Run by the
# system python3 under Xvfb:
#   layout_boxes.py <url> <width> <height> <setup script> <id> [<id> ...]
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

# A hang guard only; a page that never finishes loading fails the run rather than the check.
GIVE_UP_S = 120

url, width, height, setup, ids = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
result = {"error": "the page did not load"}

window = Gtk.OffscreenWindow()
window.set_default_size(width, height)
view = WebKit2.WebView()
window.add(view)
window.show_all()

MEASURE = """
await document.fonts.ready;
(new Function(setup))();
await new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); });
var out = { viewport: [window.innerWidth, window.innerHeight], boxes: {} };
JSON.parse(ids).forEach(function (id) {
  var el = document.getElementById(id);
  if (!el) { out.boxes[id] = null; return; }
  var r = el.getBoundingClientRect();
  var x = r.left + r.width / 2, y = r.top + r.height / 2;
  var top = r.width > 0 && r.height > 0 ? document.elementFromPoint(x, y) : null;
  out.boxes[id] = { box: [r.left, r.top, r.width, r.height], reached: !!top && (top === el || el.contains(top)),
    on_top: top ? (top.id || top.className || top.tagName) : null };
});
return JSON.stringify(out);
"""


def finish(error=None):
    if error:
        result["error"] = error
    Gtk.main_quit()
    return False


def measured(v, res):
    try:
        got = json.loads(v.call_async_javascript_function_finish(res).to_string())
    except GLib.Error as e:
        finish("the page did not answer: " + e.message)
        return
    result.clear()
    result.update(got)
    finish()


def loaded(v, event):
    if event != WebKit2.LoadEvent.FINISHED:
        return
    args = GLib.Variant("a{sv}", {"ids": GLib.Variant("s", json.dumps(ids)), "setup": GLib.Variant("s", setup)})
    v.call_async_javascript_function(MEASURE, -1, args, None, None, None, measured)


view.connect("load-changed", loaded)
view.load_uri(url)
GLib.timeout_add_seconds(GIVE_UP_S, finish, "gave up waiting for the page")
Gtk.main()
print(json.dumps(result))
