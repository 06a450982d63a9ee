// The configuration record the program starts from: product and version, the one main window
// record, the content security policy of local pages, the asset protocol's scope, the update
// feed and its key, packaging values. Built from inputs (this build's options by default) and
// never changed afterwards; nothing of it is read from disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/semver.hpp"
#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::app_config {

inline constexpr std::string_view PRODUCT_NAME = "Marlow";
inline constexpr std::string_view PACKAGE_NAME = "marlow-desktop";
// The shell's own origins: local pages, the page bridge's calls, the asset protocol.
inline constexpr std::string_view LOCAL_SCHEME = "marlow";
inline constexpr std::string_view LOCAL_ORIGIN = "marlow://localhost";
inline constexpr std::string_view IPC_SCHEME = "ipc";
inline constexpr std::string_view IPC_ORIGIN = "ipc://localhost";
inline constexpr std::string_view ASSET_SCHEME = "asset";
inline constexpr std::string_view ASSET_ORIGIN = "asset://localhost";
inline constexpr std::string_view GOOGLE_TOKEN_ORIGIN = "https://oauth2.googleapis.com";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Marlow · Editor";

struct Size {
  int width = 0;
  int height = 0;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class Theme { Light, Dark };

// One window as the shell builds it. Settings not named here are the shell's defaults.
struct WindowRecord {
  // identity
  std::string label;
  std::string page;  // a page of the embedded bundle, relative to the local origin
  std::string title;
  // geometry
  Size inner_size;
  Size min_size;
  std::optional<Size> max_size;
  bool centred = false;
  bool prevent_overflow = false;
  // creation: false means the record is a template that set-up builds the window from
  bool create_at_start = false;
  // behaviour
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focused = true, focusable = true;
  bool always_on_top = false, always_on_bottom = false, on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false, accept_first_mouse = false;
  // look
  bool decorations = true;
  TitleBarStyle title_bar = TitleBarStyle::Visible;
  bool hidden_title = false;
  Theme theme = Theme::Dark;
  bool transparent = false, shadow = true;
  Rgba background;
  // web view
  bool native_file_drop = false;  // drops reach the page as ordinary drag-and-drop events
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool incognito = false;
  bool link_previews = true;
  bool autofill = true;
  bool scripts = true;
  bool secure_local_scheme = false;

  // The full address of the first page.
  std::string url() const;
  // What the webshell needs to open the window.
  platform::WindowSpec spec() const;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct Security {
  std::vector<CspDirective> csp;
  bool csp_modifiable = true;  // the shell adds script hashes and a style nonce per page
  bool freeze_prototype = false;
  std::vector<std::string> asset_scope;  // path patterns, in order
};

struct UpdateFeed {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

struct Packaging {
  std::vector<std::string> icons;
  std::string dev_url;  // the page server used while building the pages
  std::string frontend_dist;
};

struct Config {
  std::string product_name;
  std::string version_text;
  semver::Version version;
  std::string identifier;
  std::vector<WindowRecord> windows;
  Security security;
  UpdateFeed updater;
  Packaging packaging;

  // The window record with this label; nothing for any label but the main window's.
  const WindowRecord* window(std::string_view label) const;
};

struct PackageInfo {
  std::string name;
  semver::Version version;
  std::string package_name;
  std::string authors;
  std::string description;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA rows, top first
};

// What the record is built from; of_this_build() gives the values stamped into this build.
struct Inputs {
  std::string version;
  std::string identifier;
  std::string production_origin;
  // The editor origin the build is stamped to open: the launch gate's reachability probe goes
  // there, so the policy lets pages connect to it as well.
  std::string web_target;
  std::string update_endpoint;
  std::string update_pubkey;
  std::string dev_url;
  std::string frontend_dist;

  static Inputs of_this_build();
};

// Fails when a value that must parse does not: the version, the development page server, the
// production editor origin.
core::Result<Config> build_config(const Inputs& inputs);
PackageInfo package_info(const Config& config);

// The ten directives, in order, for the given production editor origin and, when it is another
// one, the stamped editor origin.
std::vector<CspDirective> content_security_policy(std::string_view production_origin, std::string_view web_target = {});
std::string csp_text(const std::vector<CspDirective>& directives);

// 32 x 32, 8-bit RGBA: the window icon compiled into the program.
Icon default_window_icon();

}  // namespace marlow::app_config
