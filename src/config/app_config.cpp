/*
 * Assembles the program's configuration in memory from constants and a set of inputs.
 * of_this_build() gathers the inputs, and build_config() validates them and fills a Config,
 * stopping at the first value that doesn't parse. The content security policy is built there from
 * the parsed origins as a list, which csp_text() turns into header form. The rest derives from
 * finished data: a window record becomes the webshell's spec, and the window icon is drawn pixel
 * by pixel.
 */
#include "config/app_config.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "config/build_options.hpp"
#include "config/grants.hpp"
#include "core/paths.hpp"
#include "core/url.hpp"

namespace marlow::app_config {
namespace {

constexpr const char* DEV_URL = "http://localhost:3000";
constexpr const char* FRONTEND_DIST = "../web-dist";
constexpr const char* AUTHORS = "Fenwick";
constexpr const char* DESCRIPTION = "Marlow, the desktop companion of Fenwick's video editor";

// Sets just what differs from the defaults in WindowRecord, so a changed default there changes
// this window too.
WindowRecord main_window() {
  WindowRecord w;
  w.label = std::string(MAIN_WINDOW_LABEL);
  w.page = "index.html";
  w.title = std::string(MAIN_WINDOW_TITLE);
  w.inner_size = {1440, 900};
  w.min_size = {1024, 640};
  w.background = {10, 10, 10, 255};
  return w;
}

}  // namespace

std::string WindowRecord::url() const { return fmt::format("{}/{}", LOCAL_ORIGIN, page); }

// Copies a chosen part of the record. A setting that isn't assigned here has no effect on the
// window opened from this spec.
platform::WindowSpec WindowRecord::spec() const {
  platform::WindowSpec s;
  s.label = label;
  s.url = url();
  s.title = title;
  s.width = inner_size.width;
  s.height = inner_size.height;
  s.min_width = min_size.width;
  s.min_height = min_size.height;
  s.resizable = resizable;
  s.visible = visible;
  // Two hex digits per channel, with alpha left out: {10, 10, 10, 255} becomes "#0a0a0a".
  s.background = fmt::format("#{:02x}{:02x}{:02x}", background.r, background.g, background.b);
  s.theme = theme == Theme::Dark ? "dark" : "light";
  s.restore_state = label != "studio";
  return s;
}

const WindowRecord* Config::window(std::string_view label) const {
  // The pointer refers into `windows`, so it is valid only while this Config lives and the vector
  // isn't changed.
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

Inputs Inputs::of_this_build() {
  Inputs in;
  in.version = build_options::VERSION;
  in.identifier = core::APP_ID;
  in.production_origin = build_options::ORIGIN_PRODUCTION;
  in.web_target = build_options::WEB_TARGET;
  in.update_endpoint = build_options::UPDATE_ENDPOINT;
  in.update_pubkey = build_options::UPDATE_PUBKEY;
  in.dev_url = DEV_URL;
  in.frontend_dist = FRONTEND_DIST;
  return in;
}

std::vector<CspDirective> content_security_policy(std::string_view production_origin, std::string_view web_target) {
  const std::string asset_scheme = fmt::format("{}:", ASSET_SCHEME), ipc_scheme = fmt::format("{}:", IPC_SCHEME);
  const std::string asset(ASSET_ORIGIN), ipc(IPC_ORIGIN);
  std::vector<std::string> connect = {"'self'", ipc_scheme, ipc,     asset_scheme,
                                      asset,    "blob:",    "data:", std::string(production_origin)};
  // Avoids listing the same origin twice. This is a plain text comparison, so both must be written
  // in the same form.
  if (!web_target.empty() && web_target != production_origin) connect.emplace_back(web_target);
  connect.emplace_back(GOOGLE_TOKEN_ORIGIN);
  return {
      {"default-src", {"'self'", asset_scheme, asset, ipc_scheme, ipc, "blob:", "data:"}},
      {"script-src", {"'self'", "'unsafe-inline'", "'unsafe-eval'", asset_scheme, asset, "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"img-src", {"'self'", asset_scheme, asset, "blob:", "data:"}},
      {"media-src", {"'self'", asset_scheme, asset, "blob:", "data:"}},
      {"connect-src", std::move(connect)},
      {"frame-src", {"'none'"}},
      {"object-src", {"'none'"}},
      {"worker-src", {"'self'", "blob:"}},
  };
}

// Directives are parted by "; " with none at the end, and sources by spaces, as in "frame-src
// 'none'; object-src 'none'".
std::string csp_text(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

core::Result<Config> build_config(const Inputs& in) {
  Config c;
  c.product_name = std::string(PRODUCT_NAME);
  c.version_text = in.version;
  auto version = semver::parse(in.version);
  if (!version)
    return core::err(fmt::format("version \"{}\" is not a semantic version: {}", in.version, version.error()));
  c.version = std::move(*version);
  c.identifier = in.identifier;
  c.windows.push_back(main_window());

  auto production = grants::OriginPattern::parse(in.production_origin);
  if (!production) return core::err(fmt::format("production origin: {}", production.error()));
  // Stays empty when no editor origin is stamped, and the policy then lists the production origin
  // alone.
  std::string target;
  if (!in.web_target.empty()) {
    auto stamped = grants::OriginPattern::parse(in.web_target);
    if (!stamped) return core::err(fmt::format("editor origin: {}", stamped.error()));
    target = stamped->text();
  }
  // Both origins are passed as the parsed pattern's text, not as typed in the inputs, so the
  // duplicate test in the policy compares like with like.
  c.security.csp = content_security_policy(production->text(), target);
  c.security.asset_scope = {"$HOME/**", "$TEMP/**", "$DOWNLOAD/**", "$DESKTOP/**", "$MOVIE/**"};

  c.updater.endpoints = {in.update_endpoint};
  c.updater.pubkey = in.update_pubkey;

  // A text can parse as a URL and still have no host, so that is refused as well.
  auto dev = core::parse_url(in.dev_url);
  if (!dev || dev->host.empty())
    return core::err(fmt::format("development page server \"{}\" is not a URL", in.dev_url));
  c.packaging.dev_url = in.dev_url;
  c.packaging.frontend_dist = in.frontend_dist;
  c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  return c;
}

PackageInfo package_info(const Config& config) {
  return PackageInfo{config.product_name, config.version, std::string(PACKAGE_NAME), AUTHORS, DESCRIPTION};
}

Icon default_window_icon() {
  constexpr int N = 32;
  // Filled with zeros, so pixels the loop skips stay fully transparent.
  Icon icon{N, N, std::vector<std::uint8_t>(N * N * 4, 0)};
  // A rounded dark tile with an amber "M" drawn from four strokes.
  struct Seg {
    float x0, y0, x1, y1;
  };
  const Seg strokes[] = {{9, 23, 9, 9}, {9, 9, 16, 17}, {16, 17, 23, 9}, {23, 9, 23, 23}};
  // Distance from a point to a segment: project the point onto the line, then clamp to the ends.
  // For (9.5, 8.5) and the first stroke, t is about 1.04, is cut to 1, and the distance to (9, 9)
  // is about 0.71. A stroke of zero length would divide by zero.
  auto dist = [](float px, float py, const Seg& s) {
    const float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    float t = ((px - s.x0) * dx + (py - s.y0) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0f, 1.0f);
    const float ex = px - (s.x0 + t * dx), ey = py - (s.y0 + t * dy);
    return std::sqrt(ex * ex + ey * ey);
  };
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      // Samples the pixel's centre, so the shape is symmetric about 16.
      const float cx = x + 0.5f, cy = y + 0.5f;
      // Outside the 6-pixel corner radius stays transparent.
      const float qx = std::max(std::abs(cx - 16.0f) - 10.0f, 0.0f), qy = std::max(std::abs(cy - 16.0f) - 10.0f, 0.0f);
      // Pixel (0, 0) has qx = qy = 5.5, a distance of about 7.8, and is skipped; pixel (0, 16) has
      // 5.5 and 0 and is painted.
      if (std::sqrt(qx * qx + qy * qy) > 6.0f) continue;
      // Larger than any distance within the 32 x 32 tile, so the first stroke replaces it.
      float d = 99;
      for (const auto& s : strokes) d = std::min(d, dist(cx, cy, s));
      // Rows from the top, four bytes a pixel: x = 9, y = 9 starts at byte 1188.
      std::uint8_t* p = &icon.rgba[(y * N + x) * 4];
      // Strokes are about 3.2 pixels wide with round ends and a hard edge, because a pixel is
      // either ink or tile.
      const bool ink = d <= 1.6f;
      p[0] = ink ? 0xF5 : 0x1C;
      p[1] = ink ? 0xA5 : 0x1C;
      p[2] = ink ? 0x24 : 0x1E;
      p[3] = 0xFF;
    }
  }
  return icon;
}

}  // namespace marlow::app_config
