#include "config/permission_catalogue.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace marlow::permission_catalogue {
namespace {

// The shell's facilities: every command of a manifest, and its default set in order. The page
// API implements a few of them (see page_api); the rest stay names, so that the grants and
// their counts are the ones the capabilities describe.
struct ShellManifest {
  std::string_view key;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> default_set;
};

const std::vector<ShellManifest>& shell_manifests() {
  static const std::vector<ShellManifest> manifests = {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows", "app_show", "app_hide", "default_window_icon", "set_app_theme",
        "set_dock_visibility", "fetch_data_store_identifiers", "remove_data_store"},
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event",
       {"listen", "unlisten", "emit", "emit_to"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"new", "from_bytes", "from_path", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"},
       {}},  // all of its allow- permissions, filled below
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
       {}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
        "create_webview_window", "set_webview_size", "set_webview_position", "set_webview_focus",
        "set_webview_auto_resize", "set_webview_zoom", "set_webview_background_color", "webview_show", "webview_hide",
        "webview_close", "reparent", "clear_all_browsing_data", "print",
        // the asset protocol's loopback address, granted to the workspace pages alone
        "asset_loopback_base"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"core:window",
       {// the queries of the default set, and the one toggle in it
        "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
        "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
        "scene_identifier", "internal_toggle_maximize",
        // granted one by one
        "start_dragging", "minimize", "close", "maximize", "set_focus", "set_title", "unminimize",
        // granted to no page
        "create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
        "set_minimizable", "set_closable", "unmaximize", "toggle_maximize", "show", "hide", "destroy",
        "set_decorations", "set_shadow", "set_effects", "set_always_on_top", "set_always_on_bottom",
        "set_visible_on_all_workspaces", "set_content_protected", "set_size", "set_min_size", "set_max_size",
        "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen", "set_focusable",
        "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon", "set_cursor_position",
        "set_ignore_cursor_events", "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_badge_label",
        "set_overlay_icon", "set_icon", "set_title_bar_style", "set_theme", "set_background_color"},
       {"allow-get-all-windows",    "allow-scale-factor",
        "allow-inner-position",     "allow-outer-position",
        "allow-inner-size",         "allow-outer-size",
        "allow-is-fullscreen",      "allow-is-minimized",
        "allow-is-maximized",       "allow-is-focused",
        "allow-is-decorated",       "allow-is-resizable",
        "allow-is-maximizable",     "allow-is-minimizable",
        "allow-is-closable",        "allow-is-visible",
        "allow-is-enabled",         "allow-title",
        "allow-current-monitor",    "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position",    "allow-theme",
        "allow-is-always-on-top",   "allow-activity-name",
        "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
      {"log", {"log"}, {"allow-log"}},
      {"updater",
       {"check", "download", "install", "download_and_install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
      {"window-state",
       {"filename", "restore_state", "save_window_state"},
       {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
  };
  return manifests;
}

bool is_command_name(std::string_view name) {
  if (name.size() < 6 || name.size() > 28) return false;
  if (name.front() == '_' || name.back() == '_') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

void add_pair(Manifest& m, std::string_view command, const std::string& as_called) {
  const std::string stem = permission_stem(command);
  m.permissions["allow-" + stem] = Permission{"allow-" + stem, {as_called}, {}};
  m.permissions["deny-" + stem] = Permission{"deny-" + stem, {}, {as_called}};
}

// A manifest key and the rest of a qualified name; the key is everything before the last colon.
std::pair<std::string_view, std::string_view> split_qualified(std::string_view name) {
  auto colon = name.rfind(':');
  return {name.substr(0, colon), name.substr(colon + 1)};
}

core::Status expand_into(const Catalogue& cat, std::string_view name, std::string_view home, Expansion& out, int depth);

core::Status expand_set(const Catalogue& cat, std::string_view key, const PermissionSet& set, Expansion& out,
                        int depth) {
  for (const auto& entry : set.permissions)
    if (auto st = expand_into(cat, entry, key, out, depth + 1); !st) return st;
  return {};
}

// `home` is the manifest an unqualified name belongs to.
core::Status expand_into(const Catalogue& cat, std::string_view name, std::string_view home, Expansion& out,
                         int depth) {
  if (depth > 8) return core::err(fmt::format("permission set {} nests too deeply", name));
  std::string_view key = home, id = name;
  if (name.find(':') != std::string_view::npos) std::tie(key, id) = split_qualified(name);
  auto m = cat.find(std::string(key));
  if (m == cat.end()) return core::err(fmt::format("unknown permission {}: no manifest {}", name, key));
  if (id == "default") {
    if (!m->second.default_set)
      return core::err(fmt::format("unknown permission {}: {} has no default set", name, key));
    return expand_set(cat, key, *m->second.default_set, out, depth);
  }
  if (auto p = m->second.permissions.find(std::string(id)); p != m->second.permissions.end()) {
    out.allow.insert(out.allow.end(), p->second.allow.begin(), p->second.allow.end());
    out.deny.insert(out.deny.end(), p->second.deny.begin(), p->second.deny.end());
    return {};
  }
  if (auto s = m->second.sets.find(std::string(id)); s != m->second.sets.end())
    return expand_set(cat, key, s->second, out, depth);
  return core::err(fmt::format("unknown permission {}", name));
}

void dedupe_keep_order(std::vector<std::string>& v) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& s : v)
    if (seen.insert(s).second) out.push_back(std::move(s));
  v = std::move(out);
}

}  // namespace

std::string permission_stem(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string shell_command_name(std::string_view manifest_key, std::string_view command) {
  std::string_view module = manifest_key;
  if (module.starts_with("core:")) module.remove_prefix(5);
  return fmt::format("plugin:{}|{}", module, command);
}

core::Result<Catalogue> build(const std::vector<std::string>& app_commands) {
  Catalogue cat;
  Manifest& app = cat[std::string(APP_MANIFEST)];
  for (const auto& c : app_commands) {
    if (!is_command_name(c))
      return core::err(fmt::format("command name \"{}\" is not lower snake case of 6 to 28 bytes", c));
    if (app.permissions.count("allow-" + permission_stem(c)))
      return core::err(fmt::format("command {} is routed twice", c));
    add_pair(app, c, c);
  }
  for (const auto& sm : shell_manifests()) {
    Manifest m;
    for (auto c : sm.commands) add_pair(m, c, shell_command_name(sm.key, c));
    PermissionSet def{"default", "", {}};
    if (sm.default_set.empty() && !sm.commands.empty()) {
      // The default set of these manifests is every allow- permission, in command order.
      for (auto c : sm.commands) def.permissions.push_back("allow-" + permission_stem(c));
    } else {
      for (auto p : sm.default_set) def.permissions.emplace_back(p);
    }
    m.default_set = std::move(def);
    cat[std::string(sm.key)] = std::move(m);
  }
  return cat;
}

core::Result<Expansion> expand(const Catalogue& catalogue, std::string_view name) {
  Expansion out;
  if (auto st = expand_into(catalogue, name, APP_MANIFEST, out, 0); !st) return core::err(st.error());
  dedupe_keep_order(out.allow);
  dedupe_keep_order(out.deny);
  return out;
}

}  // namespace marlow::permission_catalogue
