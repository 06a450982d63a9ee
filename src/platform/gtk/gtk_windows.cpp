// Windows and their web views: creation from a WindowSpec, the overlay title bar, the page's drag
// strip, window events and state, page loads, new-window requests and downloads.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/file_time.hpp"
#include "core/log.hpp"
#include "core/startup_clock.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/page_bridge.hpp"
#include "platform/gtk/app_icon.hpp"
#include "platform/gtk/gtk_internal.hpp"
#include "platform/button_layout.hpp"
#include "platform/web_storage.hpp"

namespace marlow::platform {
namespace {

constexpr const char* MENU_BUTTON_NAME = "Main Menu";
// Large enough for the About panel and window switchers; the desktop scales it down.
constexpr int ICON_SIZE = 256;
// Saving on every configure event of a resize would write the file dozens of times a second.
constexpr guint SAVE_DELAY_MS = 500;
// A crashed page is reloaded, but not in a loop.
constexpr gint64 CRASH_RELOAD_GAP_US = 10 * G_USEC_PER_SEC;

struct ViewData {
  GtkShell::Impl* impl;
  std::string label;
};

GtkShell::Impl* impl_of(gpointer data) { return static_cast<ViewData*>(data)->impl; }
GtkWindowRec* rec_of(gpointer data) {
  auto* d = static_cast<ViewData*>(data);
  return d->impl->find(d->label);
}
void free_view_data(gpointer data, GClosure*) { delete static_cast<ViewData*>(data); }

template <typename F>
void connect(gpointer instance, const char* signal, F callback, GtkShell::Impl* impl, const std::string& label) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new ViewData{impl, label}, free_view_data,
                        GConnectFlags(0));
}

bool parse_color(const std::string& text, GdkRGBA* out) { return !text.empty() && gdk_rgba_parse(out, text.c_str()); }

// --- the page's drag strip -------------------------------------------------------------------

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* rec = rec_of(data);
  if (!rec || ev->button != GDK_BUTTON_PRIMARY || ev->type != GDK_BUTTON_PRESS) return FALSE;
  if (rec->press) gdk_event_free(rec->press);
  rec->press = gdk_event_copy(reinterpret_cast<GdkEvent*>(ev));
  rec->drag_armed = false;
  return FALSE;  // the page sees every press
}

gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* rec = rec_of(data);
  if (!rec || ev->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (rec->press) gdk_event_free(rec->press);
  rec->press = nullptr;
  rec->drag_armed = false;
  return FALSE;
}

// The move starts once the pointer has really moved, so a click or a double click on the strip
// stays a click for the page.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer data) {
  auto* rec = rec_of(data);
  if (!rec || !rec->drag_armed || !rec->press || !(ev->state & GDK_BUTTON1_MASK)) return FALSE;
  const auto* press = reinterpret_cast<GdkEventButton*>(rec->press);
  if (!gtk_drag_check_threshold(widget, int(press->x), int(press->y), int(ev->x), int(ev->y))) return FALSE;
  rec->drag_armed = false;
  gtk_window_begin_move_drag(GTK_WINDOW(rec->window), int(press->button), int(std::lround(ev->x_root)),
                             int(std::lround(ev->y_root)), ev->time);
  return FALSE;
}

// --- the overlay title bar --------------------------------------------------------------------

void on_overlay_button(GtkButton* button, gpointer data) {
  auto* rec = rec_of(data);
  if (!rec) return;
  auto action = static_cast<WindowAction>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "marlow-action")));
  impl_of(data)->window_action(*rec, action);
}

// The application menu where the window shows no menu bar: a popover of the menu bar's own model
// from a button beside the window buttons (as GNOME's applications keep their primary menu).
GtkWidget* overlay_menu_button(GtkShell::Impl* impl) {
  GtkWidget* b = gtk_menu_button_new();
  gtk_button_set_image(GTK_BUTTON(b), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_MENU));
  gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(b), TRUE);
  if (impl->menu_model) gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(b), impl->menu_model);
  gtk_widget_set_can_focus(b, FALSE);
  gtk_widget_set_tooltip_text(b, MENU_BUTTON_NAME);
  atk_object_set_name(gtk_widget_get_accessible(b), MENU_BUTTON_NAME);
  GtkStyleContext* style = gtk_widget_get_style_context(b);
  gtk_style_context_add_class(style, "titlebutton");
  gtk_style_context_add_class(style, "circular");
  return b;
}

// F10 opens the menu, as it opens a menu bar.
gboolean on_window_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
  auto* rec = rec_of(data);
  if (!rec || !rec->menu_button || ev->keyval != GDK_KEY_F10) return FALSE;
  if (ev->state & gtk_accelerator_get_default_mod_mask()) return FALSE;
  auto* toggle = GTK_TOGGLE_BUTTON(rec->menu_button);
  gtk_toggle_button_set_active(toggle, !gtk_toggle_button_get_active(toggle));
  return TRUE;
}

GtkWidget* window_button(GtkShell::Impl* impl, const std::string& label, button_layout::Button which) {
  if (which == button_layout::Button::Menu) {
    auto* rec = impl->find(label);
    if (!rec) return nullptr;
    rec->menu_button = overlay_menu_button(impl);
    return rec->menu_button;
  }
  struct Face {
    const char* icon;
    const char* name;
    WindowAction action;
  };
  const Face face = which == button_layout::Button::Close ? Face{"window-close-symbolic", "Close", WindowAction::Close}
                    : which == button_layout::Button::Minimize
                        ? Face{"window-minimize-symbolic", "Minimize", WindowAction::Minimize}
                        : Face{"window-maximize-symbolic", "Maximize", WindowAction::ToggleMaximize};
  GtkWidget* b = gtk_button_new_from_icon_name(face.icon, GTK_ICON_SIZE_MENU);
  gtk_widget_set_can_focus(b, FALSE);
  gtk_widget_set_tooltip_text(b, face.name);
  atk_object_set_name(gtk_widget_get_accessible(b), face.name);
  GtkStyleContext* style = gtk_widget_get_style_context(b);
  gtk_style_context_add_class(style, "titlebutton");
  gtk_style_context_add_class(style, "circular");
  g_object_set_data(G_OBJECT(b), "marlow-action", GINT_TO_POINTER(static_cast<int>(face.action)));
  connect(b, "clicked", on_overlay_button, impl, label);
  return b;
}

// The window buttons float over the page where the desktop's button layout puts title-bar
// buttons: one group at each edge, each only as wide as its buttons, so the page's top strip
// between them stays the page's.
void add_overlay_buttons(GtkOverlay* overlay, GtkShell::Impl* impl, const std::string& label) {
  gchar* setting = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &setting, nullptr);
  const button_layout::Layout layout = button_layout::parse(setting ? setting : "");
  g_free(setting);
  for (const bool at_end : {false, true}) {
    const auto& buttons = at_end ? layout.end : layout.start;
    if (buttons.empty()) continue;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(box, at_end ? GTK_ALIGN_END : GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    if (at_end) gtk_widget_set_margin_end(box, 12);
    else gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_top(box, 8);
    for (auto which : buttons)
      if (GtkWidget* b = window_button(impl, label, which)) gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
    gtk_overlay_add_overlay(overlay, box);
  }
}

// --- window events ----------------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = impl_of(data);
  auto* rec = rec_of(data);
  if (!rec || rec->closing) return FALSE;
  bool keep = false;
  impl->fire_window_event(rec->label, WindowEventKind::CloseRequested, &keep);
  return keep ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = impl_of(data);
  const std::string label = static_cast<ViewData*>(data)->label;
  auto it = impl->windows.find(label);
  if (it == impl->windows.end()) return;
  GtkWindowRec& rec = *it->second;
  impl->save_state(rec);
  if (rec.save_timer) {
    g_source_remove(rec.save_timer);
    rec.save_timer = 0;
  }
  if (rec.press) gdk_event_free(rec.press);
  rec.press = nullptr;
  if (rec.paint_probe) webkit_user_script_unref(rec.paint_probe);  // the page's manager holds its own
  rec.paint_probe = nullptr;
  auto owned = std::move(it->second);
  impl->windows.erase(it);
  impl->note_active();
  core::log(GTK_LOG_TARGET, core::Level::Info, "window {} closed", label);
  impl->fire_window_event(label, WindowEventKind::Destroyed);
}

gboolean save_later(gpointer data) {
  auto* rec = rec_of(data);
  if (rec) {
    rec->save_timer = 0;
    impl_of(data)->save_state(*rec);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* rec = rec_of(data);
  if (!rec) return FALSE;
  if (!(rec->state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN))) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(rec->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(rec->window), &w, &h);
    bool resized = w != rec->normal.width || h != rec->normal.height;
    rec->normal = window_state::State{w, h, x, y, false};
    if (resized) impl_of(data)->fire_window_event(rec->label, WindowEventKind::Resized);
  }
  if (rec->spec.restore_state && window_state::restorable(rec->label) && !rec->save_timer) {
    rec->save_timer =
        g_timeout_add_full(G_PRIORITY_DEFAULT, SAVE_DELAY_MS, save_later, new ViewData{impl_of(data), rec->label},
                           [](gpointer p) { delete static_cast<ViewData*>(p); });
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  if (auto* rec = rec_of(data)) rec->state = ev->new_window_state;
  return FALSE;
}

// --- pages --------------------------------------------------------------------------------------

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = impl_of(data);
  const std::string label = static_cast<ViewData*>(data)->label;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri ? uri : "";
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto stage = event == WEBKIT_LOAD_STARTED ? PageLoadStage::Started : PageLoadStage::Finished;
  core::log(GTK_LOG_TARGET, core::Level::Debug, "page load {} in {}: {}",
            stage == PageLoadStage::Started ? "started" : "finished", label, core::origin_and_path(url));
  if (impl->page_load_handler) impl->page_load_handler(PageLoad{label, url, stage});
}

// ---- files dropped on a page -------------------------------------------------------------
// The engine asks for the drag's data while it moves over the page and again as it lands; the
// handlers below run before the engine's own and never stop them. Only a drop that lands counts,
// with the file paths of its URI list. The engine gives the page's drag events no File objects
// for those files, so the page API hears first that files are over the page and, as the drop
// lands, what they are; the page's events then carry them as a browser's do (page_api.js).

// A drag is read to this many addresses, and so many of its paths are looked at for the page.
constexpr std::size_t MAX_DRAG_URIS = 100'000;
constexpr std::size_t MAX_DESCRIBED = 1024;

// The dropped paths as File objects describe them: regular files only (a folder has no File
// the program could stand behind), their type guessed from the name as the engine would.
std::vector<DroppedFile> describe_dropped(const std::vector<std::string>& paths) {
  std::vector<DroppedFile> out;
  for (std::size_t i = 0; i < paths.size() && i < MAX_DESCRIBED; ++i) {
    const std::string& path = paths[i];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = core::modified_ms(st);
    if (!modified) continue;
    DroppedFile f;
    gchar* base = g_path_get_basename(path.c_str());
    f.name = base;
    g_free(base);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.last_modified_ms = static_cast<double>(*modified);
    if (gchar* kind = g_content_type_guess(path.c_str(), nullptr, 0, nullptr)) {
      if (gchar* mime = g_content_type_get_mime_type(kind)) {
        if (std::strcmp(mime, "application/octet-stream") != 0) f.type = mime;
        g_free(mime);
      }
      g_free(kind);
    }
    out.push_back(std::move(f));
  }
  return out;
}

void fire_drop(GtkShell::Impl* impl, GtkWindowRec& rec) {
  rec.drop_waiting = false;
  rec.drag = nullptr;
  auto paths = std::move(rec.drag_paths);
  rec.drag_paths.clear();
  // Ahead of the engine's drop, which reaches the page after this script.
  impl->deliver(rec, files_dropped_script(describe_dropped(paths)));
  if (paths.empty() || !impl->file_drop_handler) return;
  core::log(GTK_LOG_TARGET, core::Level::Info, "{} file(s) dropped on window {}", paths.size(), rec.label);
  impl->file_drop_handler(FileDrop{rec.label, std::move(paths)});
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* rec = rec_of(user);
  if (!rec || !data) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;  // another of the drag's forms (text, HTML): the engine's alone
  std::vector<std::string> paths;
  std::size_t read = 0;
  for (gchar** u = uris; *u && read < MAX_DRAG_URIS; ++u, ++read) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path && g_path_is_absolute(path)) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  const bool landed = rec->drop_waiting && rec->drag == context;
  const bool files = !paths.empty();
  rec->drag = context;
  rec->drag_paths = std::move(paths);
  if (landed) fire_drop(impl_of(user), *rec);
  else if (files) impl_of(user)->deliver(*rec, files_dragged_script(true));
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
  auto* rec = rec_of(user);
  if (!rec) return FALSE;
  if (rec->drag == context) {
    fire_drop(impl_of(user), *rec);
  } else {
    // The files come when the engine asks for them as the drag lands; until then the page holds
    // no files from an earlier drop.
    rec->drag = context;
    rec->drag_paths.clear();
    rec->drop_waiting = true;
    impl_of(user)->deliver(*rec, files_dropped_script({}));
  }
  return FALSE;
}

// The drag left the page, or is about to land on it (the toolkit says so before every drop).
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
  if (auto* rec = rec_of(user)) impl_of(user)->deliver(*rec, files_dragged_script(false));
}

// The scheme of an address, lower case; empty when it has none.
std::string scheme_of(const char* uri) {
  gchar* peeked = g_uri_parse_scheme(uri);
  if (!peeked) return {};
  std::string scheme = core::ascii_lower(peeked);
  g_free(peeked);
  return scheme;
}

// Whether a web view shows what lives at an address of this scheme: the web, the engine's own
// addresses and the schemes registered with it. Anything else (a mail link, "tel:", another
// program's scheme) would only end in the engine's error page in place of the page.
bool view_shows_scheme(const GtkShell::Impl& impl, const std::string& scheme) {
  static const std::set<std::string, std::less<>> ENGINE = {"http", "https", "about", "data", "blob", "file"};
  return ENGINE.count(scheme) > 0 || scheme == IPC_SCHEME || impl.schemes.count(scheme) > 0;
}

// Watched, and the engine's own decision stands, except for an address no view shows: that load
// never starts (the page stays where it was) and the address goes where a link that asks for a new
// window goes, to the link gate. Without a person's gesture it goes nowhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* impl = impl_of(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return FALSE;
  const std::string& label = static_cast<ViewData*>(data)->label;
  if (const std::string scheme = scheme_of(uri); !view_shows_scheme(*impl, scheme)) {
    webkit_policy_decision_ignore(decision);
    if (!webkit_navigation_action_is_user_gesture(action)) {
      core::log(GTK_LOG_TARGET, core::Level::Info,
                "window {}: a {}: address the page loaded without a click was not opened", label, core::glance(scheme));
    } else if (impl->new_window_handler) {
      impl->new_window_handler(label, uri);
    }
    return TRUE;
  }
  if (impl->navigation_handler) impl->navigation_handler(NavigationDecision{label, uri});
  return FALSE;
}

#ifdef MARLOW_TEST_BUILD
// A page's own navigation to a host this process has not connected to yet is refused the test
// certificate once, despite the exception (the first connection is checked before it applies).
// Test builds load that navigation again when the certificate is exactly the test one; any other
// certificate still fails.
gboolean on_load_failed_with_tls_errors(WebKitWebView* view, gchar* uri, GTlsCertificate* cert, GTlsCertificateFlags,
                                        gpointer data) {
  auto* impl = impl_of(data);
  if (!impl->test_certificate || !cert || !g_tls_certificate_is_same(cert, impl->test_certificate)) return FALSE;
  static std::set<std::string> retried;  // once per address, so a real refusal cannot loop
  if (!retried.insert(uri).second) return FALSE;
  core::log(GTK_LOG_TARGET, core::Level::Info, "test certificate refused on first contact; loading {} again",
            core::origin_and_path(uri));
  webkit_web_view_load_uri(view, uri);
  return TRUE;
}
#endif

// A load replaced by another one, a download, or a plug-in's own load is no failure of the page.
bool replaced_not_failed(const GError* error) {
  if (!error) return false;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return true;
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return true;
  return g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* impl = impl_of(data);
  const std::string label = static_cast<ViewData*>(data)->label;
  const std::string url = uri ? uri : "";
  const std::string why = error ? error->message : "unknown error";
  core::log(GTK_LOG_TARGET, core::Level::Warn, "page load failed in {}: {}: {}", label, core::origin_and_path(url),
            why);
  if (replaced_not_failed(error) || !impl->load_failure_handler) return FALSE;
  auto html = impl->load_failure_handler(LoadFailure{label, url, why});
  if (!html) return FALSE;
  // Shown at the failed address: a reload of this page tries that address again.
  webkit_web_view_load_alternate_html(view, html->c_str(), url.c_str(), url.c_str());
  return TRUE;
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) { impl_of(data)->note_active(); }

// The urgency hint asked for at the end of long work is the user's to clear by coming back.
gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  if (gtk_window_get_urgency_hint(GTK_WINDOW(widget))) gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

// No second web view is ever made: the program decides where the link goes.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* impl = impl_of(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (impl->new_window_handler && uri) impl->new_window_handler(static_cast<ViewData*>(data)->label, uri);
  return nullptr;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* rec = rec_of(data);
  if (!rec) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory" : "it crashed";
  gint64 now = g_get_monotonic_time();
  if (rec->last_crash_reload && now - rec->last_crash_reload < CRASH_RELOAD_GAP_US) {
    core::log(GTK_LOG_TARGET, core::Level::Error, "the page of window {} stopped ({}) again; not reloading", rec->label,
              why);
    return;
  }
  rec->last_crash_reload = now;
  core::log(GTK_LOG_TARGET, core::Level::Error, "the page of window {} stopped ({}); reloading it", rec->label, why);
  webkit_web_view_reload(view);
}

// Watches one download of the web view against the size cap and the stall limit; lives as the
// download's data, so its timer goes with the download at the latest.
struct DownloadWatch {
  WebKitDownload* download = nullptr;
  guint64 seen = 0;
  gint64 moved_at_us = 0;
  guint timer = 0;
  std::optional<std::string> stopped_why;  // why the watch cancelled it

  void stop(std::string why) {
    if (stopped_why) return;
    stopped_why = std::move(why);
    webkit_download_cancel(download);
  }
  void end_timer() {
    if (timer) g_source_remove(timer);
    timer = 0;
  }
};

constexpr const char* WATCH_KEY = "marlow-download-watch";

DownloadWatch* watch_of(WebKitDownload* d) {
  return static_cast<DownloadWatch*>(g_object_get_data(G_OBJECT(d), WATCH_KEY));
}

void watch_download(WebKitDownload* download) {
  auto* w = new DownloadWatch{download, 0, g_get_monotonic_time(), 0, std::nullopt};
  g_object_set_data_full(G_OBJECT(download), WATCH_KEY, w, [](gpointer p) {
    auto* watch = static_cast<DownloadWatch*>(p);
    watch->end_timer();
    delete watch;
  });
  g_signal_connect(download, "received-data", G_CALLBACK(+[](WebKitDownload* d, guint64, gpointer) {
                     DownloadWatch* watch = watch_of(d);
                     if (!watch || watch->stopped_why) return;
                     const guint64 total = webkit_download_get_received_data_length(d);
                     if (total != watch->seen) watch->moved_at_us = g_get_monotonic_time();
                     watch->seen = total;
                     if (total > DOWNLOAD_SIZE_CAP)
                       watch->stop(fmt::format("download too large: exceeded cap {} bytes", DOWNLOAD_SIZE_CAP));
                   }),
                   nullptr);
  w->timer = g_timeout_add_seconds(
      1,
      +[](gpointer p) -> gboolean {
        auto* watch = static_cast<DownloadWatch*>(p);
        const gint64 limit_us = std::chrono::duration_cast<std::chrono::microseconds>(DOWNLOAD_STALL_LIMIT).count();
        if (g_get_monotonic_time() - watch->moved_at_us < limit_us) return G_SOURCE_CONTINUE;
        watch->timer = 0;
        watch->stop(fmt::format("the download stalled: no data for {}s", DOWNLOAD_STALL_LIMIT.count()));
        return G_SOURCE_REMOVE;
      },
      w);
}

// What is wrong with a download the engine calls finished: a peer that ends the connection before
// the length it announced is not always reported as a failure, and the file is then short. Judged
// only where that length is the length of what is written (no content coding in between).
std::optional<std::string> short_of_announced(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return std::nullopt;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return std::nullopt;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* coding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (coding && g_ascii_strcasecmp(coding, "identity") != 0) return std::nullopt;
  const guint64 received = webkit_download_get_received_data_length(download);
  if (received >= announced) return std::nullopt;
  return fmt::format("the connection ended after {} of {} bytes", received, announced);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : "";
  WebKitWebView* view = webkit_download_get_web_view(download);
  DownloadRequest req{view ? impl->label_of(view) : std::string(), uri ? uri : "", suggested ? suggested : ""};
  std::optional<std::string> destination;
  if (impl->download_handler) destination = impl->download_handler(req);
  if (!destination) {
    // Never a silent save: a download nobody placed is cancelled and logged.
    core::log(GTK_LOG_TARGET, core::Level::Warn, "[download] cancelled a download in window {}: nothing handles it",
              req.label.empty() ? "(none)" : req.label);
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* file_uri = g_filename_to_uri(destination->c_str(), nullptr, nullptr);
  if (!file_uri) {
    webkit_download_cancel(download);
    // The handler counted it as started: it hears the end, or it would count it for ever.
    if (impl->download_finished_handler)
      impl->download_finished_handler(
          DownloadFinished{req.label, req.url, *destination, false, "the destination is not a file name"});
    return TRUE;
  }
  // The handler hears how it ended: "failed" (cancelled among them) comes before "finished".
  auto* ending = new DownloadFinished{req.label, req.url, *destination, true, {}};
  g_object_set_data_full(G_OBJECT(download), "marlow-download", ending,
                         [](gpointer p) { delete static_cast<DownloadFinished*>(p); });
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer) {
                     auto* e = static_cast<DownloadFinished*>(g_object_get_data(G_OBJECT(d), "marlow-download"));
                     if (!e) return;
                     e->ok = false;
                     const DownloadWatch* watch = watch_of(d);
                     e->error = watch && watch->stopped_why ? *watch->stopped_why : error ? error->message : "failed";
                   }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                     auto* impl = static_cast<GtkShell::Impl*>(data);
                     if (DownloadWatch* watch = watch_of(d)) watch->end_timer();
                     auto* e = static_cast<DownloadFinished*>(g_object_get_data(G_OBJECT(d), "marlow-download"));
                     if (e && e->ok) {
                       if (auto why = short_of_announced(d)) {
                         e->ok = false;
                         e->error = *why;
                       }
                     }
                     if (e && impl->download_finished_handler) impl->download_finished_handler(*e);
                   }),
                   impl);
  watch_download(download);
  webkit_download_set_destination(download, file_uri);
  g_free(file_uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

#ifdef MARLOW_TEST_BUILD
// Test builds trust the certificate the tests serve their editor origin with; nothing else
// changes, and TLS checks stay on.
void trust_test_certificate(GtkShell::Impl* impl, WebKitWebContext* context) {
  const char* path = std::getenv("MARLOW_TEST_TLS_CERT");
  if (!path || !*path) return;
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(path, &error);
  if (!cert) {
    core::log(GTK_LOG_TARGET, core::Level::Error, "test certificate {} unreadable: {}", path, error->message);
    g_clear_error(&error);
    return;
  }
  // 127.0.0.2 stands for a remote editor host in the tests: loopback, yet not this machine's name.
  for (const char* host : {"localhost", "127.0.0.1", "127.0.0.2"})
    webkit_web_context_allow_tls_certificate_for_host(context, cert, host);
  impl->test_certificate = cert;  // kept for the life of the process
  core::log(GTK_LOG_TARGET, core::Level::Info, "trusting the test certificate {}", path);
}

// Test builds send every outside load through the tests' own loopback proxy when they name one,
// so a test sees what would have left the machine; the tests' origin stays direct.
void use_test_proxy(WebKitWebContext* context) {
  const char* proxy = std::getenv("MARLOW_TEST_HTTP_PROXY");
  if (!proxy || !*proxy) return;
  const gchar* const direct[] = {"localhost", "127.0.0.1", nullptr};
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, direct);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  core::log(GTK_LOG_TARGET, core::Level::Info, "outside loads go through the test proxy {}", proxy);
}
#endif

// The engine's context, keeping its data and cache in the program's own folders and the cookies
// in a store there that outlives the run. Without those folders it keeps nothing on disk.
WebKitWebContext* web_context() {
  auto folders = web_storage::folders();
  core::Status ready = folders ? web_storage::prepare(*folders) : core::err("no data folder (HOME is not set)");
  if (!ready) {
    core::log(GTK_LOG_TARGET, core::Level::Error, "the web engine keeps nothing on disk this run: {}", ready.error());
    WebKitWebsiteDataManager* ephemeral = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(ephemeral);
    g_object_unref(ephemeral);
    return context;
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", folders->data.c_str(), "base-cache-directory", folders->cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               folders->cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);
  return context;
}

}  // namespace

void GtkShell::Impl::start_up() {
  started = true;
  load_icon();
  context = web_context();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
#ifdef MARLOW_TEST_BUILD
  trust_test_certificate(this, context);
  use_test_proxy(context);
#endif
  register_pending_schemes();
  for (const auto& [id, rules] : pending_rules) compile_rules(id, rules);
  pending_rules.clear();
  apply_menu();
  core::log_startup_step(GTK_LOG_TARGET, "web engine ready");
}

void GtkShell::Impl::load_icon() {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
  const auto* data = reinterpret_cast<const guchar*>(app_icon::SVG);
  if (loader) {
    gdk_pixbuf_loader_set_size(loader, ICON_SIZE, ICON_SIZE);
    if (gdk_pixbuf_loader_write(loader, data, std::strlen(app_icon::SVG), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      icon = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (!icon) {
    core::log(GTK_LOG_TARGET, core::Level::Warn,
              "the application icon could not be drawn ({}); windows show the theme's",
              error ? error->message : "no picture");
    g_clear_error(&error);
    return;
  }
  // Every window of the program carries it, also the dialogs.
  gtk_window_set_default_icon(icon);
}

bool GtkShell::Impl::open_window(const WindowSpec& spec) {
  if (!started) {
    core::log(GTK_LOG_TARGET, core::Level::Error, "window {} asked for before the shell started", spec.label);
    return false;
  }
  if (spec.label.empty() || find(spec.label)) return false;
  auto owned = std::make_unique<GtkWindowRec>();
  GtkWindowRec& rec = *owned;
  rec.label = spec.label;
  rec.spec = spec;
  windows[spec.label] = std::move(owned);

  if (spec.theme == "dark" || spec.theme == "light") {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", spec.theme == "dark", nullptr);
  }

  rec.content = webkit_user_content_manager_new();
  attach_bridge(rec);
  for (const auto& [script, frames] : init_scripts) add_script(rec.content, script, frames);
  for (auto* filter : filters) webkit_user_content_manager_add_filter(rec.content, filter);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", spec.media_autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
  rec.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          rec.content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(rec.content);  // the view holds it now
  WebKitSettings* settings = webkit_web_view_get_settings(rec.view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef MARLOW_TEST_BUILD
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  GdkRGBA background;
  if (parse_color(spec.background, &background)) webkit_web_view_set_background_color(rec.view, &background);

  rec.window = gtk_application_window_new(app);
  GtkWindow* win = GTK_WINDOW(rec.window);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_resizable(win, spec.resizable);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(rec.window), !spec.overlay_titlebar);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  window_state::State geometry{spec.width, spec.height, std::nullopt, std::nullopt, false};
  if (spec.restore_state && window_state::restorable(spec.label)) {
    auto saved = window_state::load();
    if (auto it = saved.find(spec.label); it != saved.end()) {
      std::vector<window_state::Rect> areas;
      GdkDisplay* display = gdk_display_get_default();
      for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle r;
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
        areas.push_back({r.x, r.y, r.width, r.height});
      }
      geometry = window_state::fit(it->second, areas, spec.min_width, spec.min_height);
      core::log(GTK_LOG_TARGET, core::Level::Debug, "window {} restored at {}x{}", spec.label, geometry.width,
                geometry.height);
    }
  }

  if (spec.overlay_titlebar) {
    // The page runs up to the top edge: no title bar of ours, the window buttons float over it.
    // A title bar widget of no height: the desktop draws none, and the window keeps its frame.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "* { min-height: 0; padding: 0; margin: 0; border: none; background: none; box-shadow: none; }", -1,
        nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_show(bar);
    gtk_window_set_titlebar(win, bar);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(rec.view));
    add_overlay_buttons(GTK_OVERLAY(overlay), this, spec.label);
    gtk_container_add(GTK_CONTAINER(rec.window), overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(rec.window), GTK_WIDGET(rec.view));
  }

  // Placed once the title bar is settled: a window with a title bar of ours draws its own frame
  // and shadow, and the toolkit takes the shadow into the place asked for only when it knows the
  // window draws one. Placed before, the window would land the shadow's width off the place it
  // reports, and come back that much further at every launch.
  gtk_window_set_default_size(win, geometry.width, geometry.height);
  if (geometry.x && geometry.y) gtk_window_move(win, *geometry.x, *geometry.y);
  if (geometry.maximized) gtk_window_maximize(win);
  rec.normal = geometry;
  rec.normal.maximized = false;

  const std::string& label = spec.label;
  gtk_widget_add_events(GTK_WIDGET(rec.view),
                        GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  connect(rec.view, "button-press-event", on_button_press, this, label);
  connect(rec.view, "button-release-event", on_button_release, this, label);
  connect(rec.view, "motion-notify-event", on_motion, this, label);
  connect(rec.view, "load-changed", on_load_changed, this, label);
  connect(rec.view, "load-failed", on_load_failed, this, label);
  connect(rec.view, "decide-policy", on_decide_policy, this, label);
  connect(rec.view, "drag-data-received", on_drag_data_received, this, label);
  connect(rec.view, "drag-drop", on_drag_drop, this, label);
  connect(rec.view, "drag-leave", on_drag_leave, this, label);
#ifdef MARLOW_TEST_BUILD
  connect(rec.view, "load-failed-with-tls-errors", on_load_failed_with_tls_errors, this, label);
#endif
  connect(rec.view, "create", on_create, this, label);
  connect(rec.view, "web-process-terminated", on_web_process_terminated, this, label);
  connect(rec.window, "delete-event", on_delete, this, label);
  connect(rec.window, "destroy", on_destroy, this, label);
  connect(rec.window, "configure-event", on_configure, this, label);
  connect(rec.window, "window-state-event", on_window_state, this, label);
  if (rec.menu_button) connect(rec.window, "key-press-event", on_window_key, this, label);
  g_signal_connect(rec.window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  connect(rec.window, "notify::is-active", on_active_changed, this, label);

  // Only the program's first window is start-up.
  if (windows.size() == 1 && !first_window_shown) attach_paint_probe(rec);
  if (spec.visible) gtk_widget_show_all(rec.window);
  core::log(GTK_LOG_TARGET, core::Level::Info, "window {} opened on {}", label, core::origin_and_path(spec.url));
  if (!spec.url.empty()) load_when_ready(label, spec.url);
  return true;
}

void GtkShell::Impl::add_script(WebKitUserContentManager* content, const std::string& script, ScriptFrames frames) {
  WebKitUserScript* s = webkit_user_script_new(
      script.c_str(),
      frames == ScriptFrames::All ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, s);
  webkit_user_script_unref(s);
}

void GtkShell::Impl::load_when_ready(const std::string& label, const std::string& url) {
  when_filters_ready([this, label, url] {
    if (auto* rec = find(label)) webkit_web_view_load_uri(rec->view, url.c_str());
  });
}

void GtkShell::Impl::when_filters_ready(std::function<void()> fn) {
  if (filters_compiling == 0) return fn();
  after_filters.push_back(std::move(fn));
}

namespace {

struct Compiling {
  GtkShell::Impl* impl;
  std::string id;
};

void on_rules_compiled(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Compiling> c(static_cast<Compiling*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  if (!filter) {
    core::log(GTK_LOG_TARGET, core::Level::Error, "content rules {} could not be compiled: {}", c->id,
              error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  c->impl->filters_ready(filter);
}

}  // namespace

void GtkShell::Impl::compile_rules(const std::string& id, const std::string& rules) {
  if (!filter_store) {
    // Compiled afresh at every start into the private temporary folder: nothing stale is reused.
    auto dir = core::private_temp_dir();
    if (!dir) {
      core::log(GTK_LOG_TARGET, core::Level::Error, "content rules {} could not be compiled: {}", id, dir.error());
      return;
    }
    filter_store = webkit_user_content_filter_store_new((*dir / "content-filters").c_str());
  }
  ++filters_compiling;
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(filter_store, id.c_str(), source, nullptr, on_rules_compiled,
                                        new Compiling{this, id});
  g_bytes_unref(source);
}

void GtkShell::Impl::filters_ready(WebKitUserContentFilter* filter) {
  if (filter) {
    filters.push_back(filter);
    for (auto& [label, rec] : windows) webkit_user_content_manager_add_filter(rec->content, filter);
    core::log(GTK_LOG_TARGET, core::Level::Info, "content rules {} in place",
              webkit_user_content_filter_get_identifier(filter));
  }
  if (--filters_compiling > 0) return;
  auto waiting = std::move(after_filters);
  after_filters.clear();
  for (auto& fn : waiting) fn();
}

bool GtkShell::Impl::window_action(GtkWindowRec& rec, WindowAction action) {
  GtkWindow* win = GTK_WINDOW(rec.window);
  switch (action) {
    case WindowAction::Minimize: gtk_window_iconify(win); break;
    case WindowAction::Unminimize: gtk_window_deiconify(win); break;
    case WindowAction::Maximize: gtk_window_maximize(win); break;
    case WindowAction::Unmaximize: gtk_window_unmaximize(win); break;
    case WindowAction::ToggleMaximize:
      if (rec.state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(win);
      else gtk_window_maximize(win);
      break;
    case WindowAction::StartDragging:
      // Only from a press still held; the move itself starts when the pointer moves.
      if (rec.press) rec.drag_armed = true;
      break;
    case WindowAction::Close:
      // As the window's own close button: the close guard has its say.
      gtk_window_close(win);
      break;
  }
  return true;
}

void GtkShell::Impl::save_state(GtkWindowRec& rec) {
  if (!rec.spec.restore_state || !window_state::restorable(rec.label) || rec.normal.width <= 0) return;
  window_state::State s = rec.normal;
  s.maximized = rec.state & GDK_WINDOW_STATE_MAXIMIZED;
  if (auto st = window_state::save(rec.label, s); !st) {
    core::log(GTK_LOG_TARGET, core::Level::Warn, "window state of {} not saved: {}", rec.label, st.error());
  }
}

void GtkShell::Impl::fire_window_event(const std::string& label, WindowEventKind kind, bool* keep) {
  if (!window_event_handler) return;
  bool answer = window_event_handler(WindowEvent{label, kind});
  if (keep) *keep = answer;
}

void GtkShell::Impl::note_active() {
  bool any = false;
  for (const auto& [label, rec] : windows) any = any || gtk_window_is_active(GTK_WINDOW(rec->window));
  active.store(any);
}

void GtkShell::Impl::deliver(GtkWindowRec& rec, const std::string& script) {
  webkit_web_view_evaluate_javascript(rec.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace marlow::platform
