#include "assets/local_pages.hpp"

#include <algorithm>
#include <cstring>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace marlow::local_pages {
namespace {

constexpr const char* LOG_TARGET = "marlow_desktop_lib::local_pages";
constexpr std::string_view INDEX = "index.html";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

using Directive = app_config::CspDirective;

Directive& directive(std::vector<Directive>& directives, const std::string& name) {
  for (auto& d : directives) {
    if (d.name == name) return d;
  }
  directives.push_back({name, {}});
  return directives.back();
}

void add_source(Directive& d, const std::string& source) {
  if (std::find(d.sources.begin(), d.sources.end(), source) == d.sources.end()) d.sources.push_back(source);
}

// Replaces every placeholder with its own fresh number and answers the numbers.
std::vector<std::uint64_t> fill_nonces(std::string& text, std::string_view placeholder,
                                       const std::function<std::uint64_t()>& next_nonce) {
  std::vector<std::uint64_t> used;
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    used.push_back(next_nonce());
    std::string number = std::to_string(used.back());
    text.replace(at, placeholder.size(), number);
    at += number.size();
  }
  return used;
}

std::uint64_t random_nonce() {
  std::string bytes = core::random_bytes(8);
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return n;
}

platform::SchemeResponse plain_response(int status, const char* reason, std::string body) {
  return platform::SchemeResponse{status, reason, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// The path of a request URL as it is written: what follows "marlow://localhost", up to a query
// or fragment.
std::optional<std::string_view> request_path(std::string_view url) {
  const std::string origin = LOCAL_ORIGIN;
  if (!url.starts_with(origin)) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

std::string page_url(std::string_view key) {
  std::string k(key);
  if (k.starts_with("/")) k.erase(0, 1);
  return std::string(LOCAL_ORIGIN) + "/" + k;
}

std::optional<Resolved> resolve(const asset_bundle::Bundle& bundle, std::string_view raw) {
  if (raw.ends_with("/")) raw.remove_suffix(1);
  std::string path = core::to_valid_utf8(core::percent_decode(raw));
  if (path.empty()) path = INDEX;
  else if (path.starts_with("/")) path.erase(0, 1);
  const std::string candidates[] = {path, path + ".html", path + "/index.html", std::string(INDEX)};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const std::string key = "/" + candidates[i];
    if (auto bytes = asset_bundle::get(bundle, key)) return Resolved{key, std::move(*bytes)};
    if (i + 1 < std::size(candidates)) {
      core::log(LOG_TARGET, core::Level::Debug, "asset {} not found; trying {}", candidates[i], candidates[i + 1]);
    }
  }
  return std::nullopt;
}

ServedPage build_page(std::vector<app_config::CspDirective> directives, std::string_view page,
                      const std::vector<std::string>& hashes, const std::function<std::uint64_t()>& next_nonce) {
  ServedPage out{std::string(page), {}};
  auto script_nonces = fill_nonces(out.text, SCRIPT_NONCE_PLACEHOLDER, next_nonce);
  auto style_nonces = fill_nonces(out.text, STYLE_NONCE_PLACEHOLDER, next_nonce);
  Directive& script = directive(directives, "script-src");
  add_source(script, "'self'");
  for (auto n : script_nonces) add_source(script, "'nonce-" + std::to_string(n) + "'");
  for (const auto& h : hashes) add_source(script, h);
  Directive& style = directive(directives, "style-src");
  add_source(style, "'self'");
  for (auto n : style_nonces) add_source(style, "'nonce-" + std::to_string(n) + "'");
  out.policy = app_config::csp_text(directives);
  return out;
}

std::string media_type(std::string_view key, std::string_view bytes) {
  const std::string name = core::ascii_lower(key);
  if (name.ends_with(".svg")) return "image/svg+xml";
  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  static const Magic MAGIC[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {"%PDF-", "application/pdf"},
      {std::string_view("\0\0\1\0", 4), "image/x-icon"},
  };
  for (const auto& m : MAGIC) {
    if (bytes.starts_with(m.prefix)) return m.type;
  }
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  std::string head = core::ascii_lower(trim(bytes.substr(0, 64)));
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
  struct Ext {
    const char* ext;
    const char* type;
  };
  static const Ext EXTS[] = {
      {".html", "text/html"},  {".htm", "text/html"},         {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},    {".json", "application/json"}, {".txt", "text/plain"},     {".woff2", "font/woff2"},
      {".woff", "font/woff"},  {".ttf", "font/ttf"},          {".png", "image/png"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".wasm", "application/wasm"}, {".ico", "image/x-icon"},
  };
  for (const auto& e : EXTS) {
    if (name.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

platform::SchemeResponse serve(const asset_bundle::Bundle& bundle, const std::vector<app_config::CspDirective>& policy,
                               bool modifiable, const platform::SchemeRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    auto r = plain_response(405, "Method Not Allowed", "local pages answer GET and HEAD only");
    r.headers["Allow"] = "GET, HEAD";
    return r;
  }
  auto path = request_path(request.url);
  if (!path) return plain_response(404, "Not Found", "not a local page address");
  auto found = resolve(bundle, *path);
  if (!found) {
    core::log(LOG_TARGET, core::Level::Error, "asset not found: {}", std::string(*path));
    return plain_response(404, "Not Found", "asset not found");
  }
  platform::SchemeResponse r;
  r.status = 200;
  r.reason = "OK";
  std::string type = media_type(found->key, found->bytes);
  if (found->key.ends_with(".html") && modifiable) {
    auto page = build_page(policy, core::to_valid_utf8(found->bytes), asset_bundle::hashes_for_page(bundle, found->key),
                           random_nonce);
    r.headers["Content-Security-Policy"] = page.policy;
    r.body = std::move(page.text);
  } else if (found->key.ends_with(".html")) {
    r.headers["Content-Security-Policy"] = app_config::csp_text(policy);
    r.body = core::to_valid_utf8(found->bytes);
  } else {
    r.body = std::move(found->bytes);
  }
  if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
  r.headers["Content-Type"] = type;
  r.headers["Cache-Control"] = "no-cache";
  r.headers["X-Content-Type-Options"] = "nosniff";
  if (request.method == "HEAD") r.body.clear();
  return r;
}

platform::SchemeHandler handler(const asset_bundle::Bundle& bundle, std::vector<app_config::CspDirective> policy,
                                bool modifiable) {
  return [&bundle, policy = std::move(policy), modifiable](const platform::SchemeRequest& request,
                                                           std::function<void(platform::SchemeResponse)> respond) {
    respond(serve(bundle, policy, modifiable, request));
  };
}

}  // namespace marlow::local_pages
