// The start-up records of the GTK backend: the first window shown on screen, and the first frame
// painted of its first page (two animation frames after the page is parsed: the frame that holds
// it has been drawn; a page that leaves before that is not counted, the next one is). The page
// tells through a message handler of the bridge's own script world, which the page's scripts
// cannot reach; both records are written once.
#include "core/startup_clock.hpp"
#include "core/url.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace marlow::platform {
namespace {

constexpr const char* PAINT_MESSAGE_HANDLER = "marlowFirstPaint";

// Injected at the end of the document: the first rendering after it draws the parsed page.
constexpr const char* PAINT_PROBE_SCRIPT = R"JS((function () {
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      try { window.webkit.messageHandlers.marlowFirstPaint.postMessage(''); } catch (e) { /* gone */ }
    });
  });
})();)JS";

void on_paint_message(WebKitUserContentManager* content, JSCValue*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  GtkWindowRec* rec = impl->find_content(content);
  if (!rec || impl->first_page_painted) return;
  impl->first_page_painted = true;
  const char* uri = webkit_web_view_get_uri(rec->view);
  core::log_startup_step(GTK_LOG_TARGET,
                         "first page painted in " + rec->label + " (" + core::origin_and_path(uri ? uri : "") + ")");
  impl->detach_paint_probe(*rec);
  core::first_page_painted();
}

gboolean on_first_map(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_first_map), data);
  if (impl->first_window_shown) return FALSE;
  impl->first_window_shown = true;
  for (const auto& [label, rec] : impl->windows) {
    if (rec->window == window) core::log_startup_step(GTK_LOG_TARGET, "window " + label + " shown");
  }
  return FALSE;
}

}  // namespace

void GtkShell::Impl::attach_paint_probe(GtkWindowRec& rec) {
  g_signal_connect(rec.window, "map-event", G_CALLBACK(on_first_map), this);
  g_signal_connect(rec.content, (std::string("script-message-received::") + PAINT_MESSAGE_HANDLER).c_str(),
                   G_CALLBACK(on_paint_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(rec.content, PAINT_MESSAGE_HANDLER,
                                                                       BRIDGE_SCRIPT_WORLD);
  rec.paint_probe = webkit_user_script_new_for_world(PAINT_PROBE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, BRIDGE_SCRIPT_WORLD,
                                                     nullptr, nullptr);
  webkit_user_content_manager_add_script(rec.content, rec.paint_probe);
}

void GtkShell::Impl::detach_paint_probe(GtkWindowRec& rec) {
  if (!rec.paint_probe) return;
  webkit_user_content_manager_remove_script(rec.content, rec.paint_probe);
  webkit_user_content_manager_unregister_script_message_handler_in_world(rec.content, PAINT_MESSAGE_HANDLER,
                                                                         BRIDGE_SCRIPT_WORLD);
  webkit_user_script_unref(rec.paint_probe);
  rec.paint_probe = nullptr;
}

}  // namespace marlow::platform
