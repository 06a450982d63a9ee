// Alerts, file panels, the menu bar, the system opener and the desktop's title-bar setting.
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace marlow::platform {
namespace {

GtkWindow* parent_of(GtkShell::Impl* impl, const std::string& label) {
  auto* rec = label.empty() ? nullptr : impl->find(label);
  return rec ? GTK_WINDOW(rec->window) : nullptr;
}

// A GSettings value, only when its schema and key are installed: g_settings_new aborts the
// process on a missing schema.
std::optional<std::string> desktop_setting(const char* schema_id, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (!schema) return std::nullopt;
  std::optional<std::string> out;
  if (g_settings_schema_has_key(schema, key)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    GVariant* v = g_settings_get_value(settings, key);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return out;
}

struct MenuAction {
  GtkShell::Impl* impl;
  std::string id;
};

void on_menu_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* a = static_cast<MenuAction*>(data);
  core::log(GTK_LOG_TARGET, core::Level::Info, "[menu] {}", a->id);
  if (a->impl->on_menu) a->impl->on_menu(a->id);
}

// "menu-" and the id where the id is a valid action name; a numbered name otherwise.
std::string action_name(const std::string& id, int& counter) {
  std::string name = "menu-" + id;
  if (g_action_name_is_valid(name.c_str())) return name;
  return "menu-" + std::to_string(counter++);
}

GMenu* build_menu(GtkShell::Impl* impl, const std::vector<MenuItem>& items, int& counter) {
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  auto close_section = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& item : items) {
    if (!item.submenu.empty()) {
      GMenu* sub = build_menu(impl, item.submenu, counter);
      g_menu_append_submenu(section, item.label.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
      continue;
    }
    if (item.id.empty()) {
      close_section();
      continue;
    }
    // The action is named after the item's id, so an id that appears twice (one item in two
    // menus) is one action, and the desktop can activate it by name over the session bus.
    const std::string name = action_name(item.id, counter);
    const std::string detailed = "app." + name;
    if (!g_action_map_lookup_action(G_ACTION_MAP(impl->app), name.c_str())) {
      GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
      g_simple_action_set_enabled(action, item.enabled);
      g_signal_connect_data(
          action, "activate", G_CALLBACK(on_menu_action), new MenuAction{impl, item.id},
          [](gpointer p, GClosure*) { delete static_cast<MenuAction*>(p); }, GConnectFlags(0));
      g_action_map_add_action(G_ACTION_MAP(impl->app), G_ACTION(action));
      g_object_unref(action);
      const char* accels[] = {item.accelerator.c_str(), nullptr};
      if (!item.accelerator.empty()) gtk_application_set_accels_for_action(impl->app, detailed.c_str(), accels);
    }
    GMenuItem* entry = g_menu_item_new(item.label.c_str(), detailed.c_str());
    if (!item.accelerator.empty()) g_menu_item_set_attribute(entry, "accel", "s", item.accelerator.c_str());
    g_menu_append_item(section, entry);
    g_object_unref(entry);
  }
  close_section();
  g_object_unref(section);
  return menu;
}

}  // namespace

void GtkShell::Impl::apply_menu() {
  if (!started) return;
  if (!menu_model) {
    // One menu bar model for the program's life, given to the application before its first
    // window: every window shows the menu bar from it, and the items that come later (or change)
    // reach the windows that already stand, as a menu bar follows its model.
    menu_model = G_MENU_MODEL(g_menu_new());
    gtk_application_set_menubar(app, menu_model);
  }
  if (menu.empty()) return;
  // Drop the actions of an earlier menu before building the new one.
  gchar** names = g_action_group_list_actions(G_ACTION_GROUP(app));
  for (gchar** n = names; n && *n; ++n) {
    if (g_str_has_prefix(*n, "menu-")) g_action_map_remove_action(G_ACTION_MAP(app), *n);
  }
  g_strfreev(names);
  int counter = 0;
  GMenu* model = build_menu(this, menu, counter);
  GMenu* bar = G_MENU(menu_model);
  g_menu_remove_all(bar);
  for (int i = 0; i < g_menu_model_get_n_items(G_MENU_MODEL(model)); ++i) {
    GMenuItem* entry = g_menu_item_new_from_model(G_MENU_MODEL(model), i);
    g_menu_append_item(bar, entry);
    g_object_unref(entry);
  }
  g_object_unref(model);
}

namespace {

// An alert's answer, heard once in every end of the alert: a button, a close without one, or the
// window destroyed under it (the display's own close of a window sends no response). Whoever
// waits on the answer (a notice that blocks its topic, a guard that blocks a second prompt) is
// never left waiting.
struct AlertAnswer {
  std::function<void(int)> done;
  int dismissed = 0;
  // The answer's receiver, once; nothing after the first end.
  std::function<void(int)> take() {
    std::function<void(int)> f = std::move(done);
    done = nullptr;
    return f;
  }
};

constexpr const char* ALERT_ANSWER_KEY = "marlow-alert-answer";

AlertAnswer* answer_of(GtkWidget* dialog) {
  return static_cast<AlertAnswer*>(g_object_get_data(G_OBJECT(dialog), ALERT_ANSWER_KEY));
}

}  // namespace

void GtkShell::show_alert(const AlertSpec& spec, std::function<void(int)> done) {
  run_on_main([this, spec, done = std::move(done)] {
    GtkMessageType type = spec.style == AlertStyle::Critical  ? GTK_MESSAGE_ERROR
                          : spec.style == AlertStyle::Warning ? GTK_MESSAGE_WARNING
                                                              : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(impl_.get(), spec.parent_label), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", spec.title.c_str());
    // The alert's question is its window's title too: window lists and assistive tools show it,
    // and without a window manager nothing else names the window.
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    if (!spec.message.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.message.c_str());
    std::vector<std::string> buttons = spec.buttons.empty() ? std::vector<std::string>{"OK"} : spec.buttons;
    for (std::size_t i = 0; i < buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), int(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    g_object_set_data_full(G_OBJECT(dialog), ALERT_ANSWER_KEY, new AlertAnswer{done, spec.dismissed},
                           [](gpointer p) { delete static_cast<AlertAnswer*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                       // Closing the alert without a button answers what the alert says.
                       AlertAnswer* a = answer_of(GTK_WIDGET(d));
                       const int pressed = response >= 0 ? response : a->dismissed;
                       auto f = a->take();
                       gtk_widget_destroy(GTK_WIDGET(d));
                       if (f) f(pressed);
                     }),
                     nullptr);
    // Destroyed without a response: the alert is gone, and it answers what dismissing it says.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer) {
                       AlertAnswer* a = answer_of(d);
                       if (auto f = a->take()) f(a->dismissed);
                     }),
                     nullptr);
    gtk_widget_show(dialog);
  });
}

namespace {
constexpr const char* PANEL_ANSWER = "marlow-panel-answer";
constexpr const char* PANEL_ANSWERED = "marlow-panel-answered";
}  // namespace

void GtkShell::Impl::close_open_panels() {
  for (GtkFileChooserNative* panel : open_panels) {
    if (!g_object_get_data(G_OBJECT(panel), PANEL_ANSWERED)) {
      // Dropping the answer ends whatever waits on it ("closed without answering"); the panel's
      // response can no longer reach it.
      auto* answer =
          static_cast<std::function<void(std::vector<std::string>)>*>(g_object_get_data(G_OBJECT(panel), PANEL_ANSWER));
      if (answer) *answer = nullptr;
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(panel));
    }
    g_object_unref(panel);
  }
  open_panels.clear();
}

void GtkShell::show_file_panel(const FilePanelSpec& spec, std::function<void(std::vector<std::string>)> done) {
  run_on_main([this, spec, done = std::move(done)] {
    std::erase_if(impl_->open_panels, [](GtkFileChooserNative* p) {
      if (!g_object_get_data(G_OBJECT(p), PANEL_ANSWERED)) return false;
      g_object_unref(p);
      return true;
    });
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (spec.mode == FilePanelSpec::Mode::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    if (spec.mode == FilePanelSpec::Mode::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkFileChooserNative* panel = gtk_file_chooser_native_new(
        spec.title.c_str(), parent_of(impl_.get(), spec.parent_label), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel);
    gtk_file_chooser_set_select_multiple(chooser, spec.mode == FilePanelSpec::Mode::OpenMany);
    if (spec.mode == FilePanelSpec::Mode::Save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!spec.file_name.empty()) gtk_file_chooser_set_current_name(chooser, spec.file_name.c_str());
    }
    if (!spec.directory.empty()) gtk_file_chooser_set_current_folder(chooser, spec.directory.c_str());
    for (const auto& f : spec.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    auto* cb = new std::function<void(std::vector<std::string>)>(done);
    g_object_set_data(G_OBJECT(panel), PANEL_ANSWER, cb);
    impl_->open_panels.push_back(GTK_FILE_CHOOSER_NATIVE(g_object_ref(panel)));
    g_signal_connect_data(
        panel, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          g_object_set_data(G_OBJECT(d), PANEL_ANSWERED, GINT_TO_POINTER(1));
          std::vector<std::string> paths;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* f = files; f; f = f->next) {
              paths.emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
          }
          auto* fn = static_cast<std::function<void(std::vector<std::string>)>*>(data);
          if (*fn) (*fn)(std::move(paths));
          g_object_unref(d);
        }),
        cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void(std::vector<std::string>)>*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
  });
}

void GtkShell::set_menu(const std::vector<MenuItem>& menu, std::function<void(const std::string&)> on_item) {
  impl_->sync([&] {
    impl_->menu = menu;
    impl_->on_menu = std::move(on_item);
    impl_->apply_menu();
  });
}

void GtkShell::show_about(const AboutSpec& spec) {
  run_on_main([this, spec] {
    if (impl_->about) {
      gtk_window_present(GTK_WINDOW(impl_->about));
      return;
    }
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, spec.name.c_str());
    gtk_about_dialog_set_version(about, spec.version.c_str());
    gtk_about_dialog_set_comments(about, spec.comments.c_str());
    if (!spec.copyright.empty()) gtk_about_dialog_set_copyright(about, spec.copyright.c_str());
    if (impl_->icon) gtk_about_dialog_set_logo(about, impl_->icon);
    else gtk_about_dialog_set_logo_icon_name(about, core::APP_ID);
    if (GtkWindow* parent = parent_of(impl_.get(), spec.parent_label))
      gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    impl_->about = dialog;
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<GtkShell::Impl*>(data)->about = nullptr;
                     }),
                     impl_.get());
    gtk_widget_show(dialog);
  });
}

std::optional<std::string> GtkShell::open_uri(const std::string& uri) {
  const std::optional<std::string> quitting = "the program is quitting";
  return impl_->sync_or(
      [&]() -> std::optional<std::string> {
        GError* error = nullptr;
        GAppLaunchContext* launch = nullptr;
        if (impl_->started) {
          if (GdkDisplay* display = gdk_display_get_default()) {
            launch = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
          }
        }
        // The desktop's default handler, started directly: no shell ever sees the text.
        gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), launch, &error);
        if (launch) g_object_unref(launch);
        if (ok) return std::nullopt;
        std::string text = error ? error->message : "no application can open it";
        g_clear_error(&error);
        return text;
      },
      quitting);
}

std::string GtkShell::titlebar_double_click_setting() const {
  return impl_->sync([&]() -> std::string {
    if (auto v = desktop_setting("org.gnome.desktop.wm.preferences", "action-double-click-titlebar")) return *v;
    if (!impl_->started) return "";
    gchar* value = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-titlebar-double-click", &value, nullptr);
    std::string out = value ? value : "";
    g_free(value);
    return out;
  });
}

}  // namespace marlow::platform
