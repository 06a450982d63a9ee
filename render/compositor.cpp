// marlow-compositor: the clip renderer's drawing surface. Loads the composition page in a
// WebKitGTK view inside a hidden offscreen window with a transparent background, hands it the
// overlay description, and for every frame asks the page to draw that frame, snapshots the view
// and writes the pixels to standard output as raw RGBA (straight alpha), width x height x 4 bytes
// a frame, for ffmpeg to overlay.
//   marlow-compositor --page composition.html --overlay overlay.json --width W --height H
//                     --frames N [--probe]
// --probe draws one frame and writes nothing but "ready WxH" on standard error. Without a display
// it fails at once saying so (status 3). The view's data lives in TRIMHALL_BROWSER_HOME.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int MAX_SIDE = 4096;
constexpr long MAX_FRAMES = 30L * 60 * 60 * 3;  // three hours at 30 frames a second
constexpr std::size_t MAX_OVERLAY = 16u << 20;

struct Run {
  WebKitWebView* view = nullptr;
  std::string overlay;
  int width = 0, height = 0;
  long frames = 0, next = 0;
  bool probe = false;
  int status = 0;
  std::vector<unsigned char> rgba;
  guint watchdog = 0;
};

void fail(Run& run, int status, const std::string& why) {
  std::fprintf(stderr, "compositor: %s\n", why.c_str());
  run.status = status;
  gtk_main_quit();
}

// Nothing may take this long between two steps of one frame: the page or the web process hung.
gboolean on_watchdog(gpointer data) {
  auto& run = *static_cast<Run*>(data);
  run.watchdog = 0;
  fail(run, 6, "the page stopped answering");
  return G_SOURCE_REMOVE;
}

void arm(Run& run) {
  if (run.watchdog) g_source_remove(run.watchdog);
  run.watchdog = g_timeout_add_seconds(120, on_watchdog, &run);
}

bool write_all(const unsigned char* p, std::size_t n) {
  while (n) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void draw_next(Run& run);

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    fail(run, 5, std::string("snapshot failed: ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
    return;
  }
  cairo_surface_flush(surface);
  const int sw = cairo_image_surface_get_width(surface), sh = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* px = cairo_image_surface_get_data(surface);
  // Cairo's ARGB32 is premultiplied, one native-endian word a pixel; the frame is straight RGBA.
  // A snapshot of another size is placed at the top left and the rest left clear.
  std::fill(run.rgba.begin(), run.rgba.end(), 0);
  for (int y = 0; y < std::min(sh, run.height) && px; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(px + static_cast<std::size_t>(y) * stride);
    unsigned char* out = run.rgba.data() + static_cast<std::size_t>(y) * run.width * 4;
    for (int x = 0; x < std::min(sw, run.width); ++x) {
      const std::uint32_t v = row[x];
      const unsigned a = v >> 24, r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
      if (a == 0) continue;
      out[x * 4 + 0] = static_cast<unsigned char>(std::min(255u, (r * 255 + a / 2) / a));
      out[x * 4 + 1] = static_cast<unsigned char>(std::min(255u, (g * 255 + a / 2) / a));
      out[x * 4 + 2] = static_cast<unsigned char>(std::min(255u, (b * 255 + a / 2) / a));
      out[x * 4 + 3] = static_cast<unsigned char>(a);
    }
  }
  cairo_surface_destroy(surface);
  if (run.probe) {
    std::fprintf(stderr, "ready %dx%d\n", sw, sh);
    gtk_main_quit();
    return;
  }
  if (!write_all(run.rgba.data(), run.rgba.size())) return fail(run, 5, "the frame reader went away");
  draw_next(run);
}

void on_drawn(GObject* source, GAsyncResult* result, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    fail(run, 4, std::string("the page could not draw a frame: ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
    return;
  }
  g_object_unref(value);
  arm(run);
  webkit_web_view_get_snapshot(run.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               nullptr, on_snapshot, &run);
}

void draw_next(Run& run) {
  if (run.next >= run.frames) {
    gtk_main_quit();
    return;
  }
  const std::string js = "window.drawFrame(" + std::to_string(run.next++) + ")";
  arm(run);
  webkit_web_view_evaluate_javascript(run.view, js.c_str(), -1, nullptr, nullptr, nullptr, on_drawn, &run);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The overlay is JSON, which is also a JavaScript expression: the page receives it parsed. The
  // caption face is loaded before the first frame is drawn, so no frame falls back to another face.
  const std::string js = "window.describe(" + run.overlay +
                         ");\n"
                         "try { await document.fonts.load('64px \"Anton\"'); } catch (e) {}\n"
                         "return true;";
  arm(run);
  webkit_web_view_call_async_javascript_function(
      view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* s, GAsyncResult* r, gpointer d) {
        auto& run = *static_cast<Run*>(d);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(s), r, &error);
        if (!v) {
          fail(run, 4, std::string("the page refused the overlay: ") + (error ? error->message : "unknown"));
          if (error) g_error_free(error);
          return;
        }
        g_object_unref(v);
        if (run.probe) run.frames = 1;
        draw_next(run);
      },
      &run);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  fail(*static_cast<Run*>(data), 4, std::string("the composition page did not load: ") + uri + ": " + error->message);
  return TRUE;
}

void on_crash(WebKitWebView*, gpointer data) { fail(*static_cast<Run*>(data), 4, "the web process ended"); }

const char* arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return nullptr;
}

bool has(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

bool number(const char* text, long lo, long hi, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Run run;
  run.probe = has(argc, argv, "--probe");
  const char* page = arg(argc, argv, "--page");
  const char* overlay = arg(argc, argv, "--overlay");
  long w = 0, h = 0, n = 0;
  if (!page || !overlay || !number(arg(argc, argv, "--width"), 2, MAX_SIDE, w) ||
      !number(arg(argc, argv, "--height"), 2, MAX_SIDE, h) ||
      (!run.probe && !number(arg(argc, argv, "--frames"), 0, MAX_FRAMES, n))) {
    std::fprintf(stderr, "usage: --page FILE --overlay FILE --width 2..%d --height 2..%d --frames N [--probe]\n",
                 MAX_SIDE, MAX_SIDE);
    return 2;
  }
  run.width = static_cast<int>(w);
  run.height = static_cast<int>(h);
  run.frames = n;
  {
    std::ifstream in(overlay, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    run.overlay = text.str();
    if (!in || run.overlay.empty() || run.overlay.size() > MAX_OVERLAY) {
      std::fprintf(stderr, "compositor: the overlay %s could not be read\n", overlay);
      return 2;
    }
  }
  // Drawn in software: the snapshot reads what the web process painted, with no GPU to ask.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr,
                 "compositor: no display: the clip renderer draws on an X or Wayland display (DISPLAY or "
                 "WAYLAND_DISPLAY); on a machine without one, start Xvfb\n");
    return 3;
  }
  run.rgba.assign(static_cast<std::size_t>(run.width) * run.height * 4, 0);

  WebKitWebsiteDataManager* data = nullptr;
  if (const char* home = g_getenv("TRIMHALL_BROWSER_HOME"); home && *home) {
    gchar* base = g_build_filename(home, "data", nullptr);
    gchar* cache = g_build_filename(home, "cache", nullptr);
    data = webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, nullptr);
    g_free(base);
    g_free(cache);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  run.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(run.view, &clear);

  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), run.width, run.height);
  gtk_widget_set_size_request(GTK_WIDGET(run.view), run.width, run.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  gtk_widget_show_all(window);

  g_signal_connect(run.view, "load-changed", G_CALLBACK(on_load), &run);
  g_signal_connect(run.view, "load-failed", G_CALLBACK(on_load_failed), &run);
  g_signal_connect(run.view, "web-process-terminated", G_CALLBACK(on_crash), &run);
  gchar* uri = g_filename_to_uri(page, nullptr, nullptr);
  if (!uri) {
    std::fprintf(stderr, "compositor: the page %s is not an absolute path\n", page);
    return 2;
  }
  arm(run);
  webkit_web_view_load_uri(run.view, uri);
  g_free(uri);
  gtk_main();
  if (run.watchdog) g_source_remove(run.watchdog);
  gtk_widget_destroy(window);
  g_object_unref(settings);
  g_object_unref(context);
  g_object_unref(data);
  return run.status;
}
