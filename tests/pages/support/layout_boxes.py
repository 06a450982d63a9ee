#!/usr/bin/python3
# Lays a page out in WebKitGTK (the engine the desktop windows use), off screen, once per layout
# asked for: each in a new window of its size with the page loaded afresh, runs the layout's setup
# script in the page (the state a person would have brought it to), then notes the viewport and
# for each named id its box and whether a press at the box's centre reaches it (the element on top
# there is the element or inside it). Run by the system python3 under Xvfb; the layouts come as a
# JSON list on standard input and their results go out as one JSON line, a list in the same order:
#   layout_boxes.py <url>  <<< '[{"width": 1440, "height": 800, "setup": "...", "ids": ["a", "b"]}]'
# One process lays out them all: the display and the engine start once.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

# A hang guard only, for each layout; a page that never finishes loading fails that layout rather
# than the check.
GIVE_UP_S = 120

url = sys.argv[1]
layouts = json.load(sys.stdin)
results = []
first = []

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


def lay_out_next():
    if len(results) == len(layouts):
        Gtk.main_quit()
        return False
    layout = layouts[len(results)]
    window = Gtk.OffscreenWindow()
    window.set_default_size(int(layout["width"]), int(layout["height"]))
    # Every page after the first in the first one's web process (kept open until the end): one
    # engine to start.
    view = WebKit2.WebView(related_view=first[0]) if first else WebKit2.WebView()
    keep = not first
    if keep:
        first.append(view)
    window.add(view)
    window.show_all()
    state = {"done": False, "guard": None}

    def finish(result):
        if state["done"]:
            return False
        state["done"] = True
        if state["guard"] is not None:
            GLib.source_remove(state["guard"])
        results.append(result)
        if not keep:
            window.destroy()
        GLib.idle_add(lay_out_next)
        return False

    def measured(v, res):
        try:
            finish(json.loads(v.call_async_javascript_function_finish(res).to_string()))
        except GLib.Error as e:
            finish({"error": "the page did not answer: " + e.message})

    def loaded(v, event):
        if event != WebKit2.LoadEvent.FINISHED or state["done"]:
            return
        args = GLib.Variant(
            "a{sv}",
            {"ids": GLib.Variant("s", json.dumps(layout["ids"])), "setup": GLib.Variant("s", layout["setup"])},
        )
        v.call_async_javascript_function(MEASURE, -1, args, None, None, None, measured)

    def gave_up():
        state["guard"] = None
        finish({"error": "gave up waiting for the page"})
        return False

    view.connect("load-changed", loaded)
    view.load_uri(url)
    state["guard"] = GLib.timeout_add_seconds(GIVE_UP_S, gave_up)
    return False


GLib.idle_add(lay_out_next)
Gtk.main()
print(json.dumps(results))
