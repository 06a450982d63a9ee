// The peer of marlow-desktop's start-up: a bare WebKitGTK 4.1 window of the same size and
// background that loads the same first page (index.html with its style sheet and fonts, embedded
// at build time) from its own "marlow" scheme, and writes the same two start-up records as the
// program: the window shown, and the first frame of its page painted (two animation frames after
// the page is parsed, told by a script of an isolated world). SIGTERM and SIGINT end it.
// With BARE_EDITOR_ORIGIN set, the page also finds what the program hands it (the build block
// naming that editor origin, and a page API whose kv_get answers a returning user's first-run
// record), so its launch gate takes the same road as in the program.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "startup_bare_pages.h"

static const char* const PAINT_PROBE_SCRIPT =
    "(function () {\n"
    "  requestAnimationFrame(function () {\n"
    "    requestAnimationFrame(function () {\n"
    "      try { window.webkit.messageHandlers.marlowFirstPaint.postMessage(''); } catch (e) { /* gone */ }\n"
    "    });\n"
    "  });\n"
    "})();";
static const char* const PROBE_WORLD = "bare-probe";

// The returning user's page API: kv_get answers an accepted first-run record, anything else null.
static const char* const SHIM_FORMAT =
    "window.__FENWICK_DESKTOP__ = { build: { target: '%s' } };\n"
    "window.__MARLOW_SHELL__ = { invoke: function (cmd, args) {\n"
    "  if (cmd === 'kv_get' && args && args.namespace === 'consent')\n"
    "    return Promise.resolve(JSON.stringify({ version: 1, terms_version: 2, accepted_at: '2026-12-01T09:00:00.000Z' }));\n"
    "  return Promise.resolve(null);\n"
    "} };";

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  for (size_t i = 0; path && i < BARE_PAGE_COUNT; ++i) {
    if (strcmp(path, BARE_PAGES[i].path) != 0) continue;
    GInputStream* stream = g_memory_input_stream_new_from_data(BARE_PAGES[i].data, (gssize)BARE_PAGES[i].size, NULL);
    webkit_uri_scheme_request_finish(request, stream, (gint64)BARE_PAGES[i].size, BARE_PAGES[i].type);
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

static void record(const char* step) {
  fprintf(stderr, "[start-up] %s\n", step);
  fflush(stderr);
}

static gboolean on_map(GtkWidget* window, GdkEvent* event, gpointer data) {
  (void)event;
  (void)data;
  g_signal_handlers_disconnect_by_func(window, (gpointer)on_map, NULL);
  record("window main shown");
  return FALSE;
}

static void on_painted(WebKitUserContentManager* content, JSCValue* value, gpointer view) {
  (void)value;
  g_signal_handlers_disconnect_by_func(content, (gpointer)on_painted, view);
  char line[512];
  snprintf(line, sizeof line, "first page painted in main (%s)", webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view)));
  record(line);
}

static gboolean on_signal(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, on_signal, NULL);
  g_unix_signal_add(SIGINT, on_signal, NULL);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, NULL);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "marlow", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "marlow");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "marlow");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(content, "marlowFirstPaint", PROBE_WORLD);
  WebKitUserScript* probe = webkit_user_script_new_for_world(PAINT_PROBE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, PROBE_WORLD,
                                                             NULL, NULL);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);
  const char* origin = g_getenv("BARE_EDITOR_ORIGIN");
  if (origin && *origin && !strchr(origin, '\'') && !strchr(origin, '\\')) {
    char* shim_text = g_strdup_printf(SHIM_FORMAT, origin);
    WebKitUserScript* shim = webkit_user_script_new(shim_text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);
    g_free(shim_text);
  }

  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
  g_signal_connect(content, "script-message-received::marlowFirstPaint", G_CALLBACK(on_painted), view);
  GdkRGBA background = {10 / 255.0, 10 / 255.0, 10 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Marlow");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "marlow://localhost/index.html");
  gtk_main();
  return 0;
}
