#include "config/grants.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/app_config.hpp"

namespace marlow::grants {
namespace {

bool glob_match(std::string_view p, std::string_view s) {
  // Iterative matcher with one back-track point for the last "*": linear in practice.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi, ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool fits_page(const GrantEntry& e, bool local, const std::optional<core::Origin>& origin) {
  if (e.local) return local;
  return !local && origin && e.origin && e.origin->matches(*origin);
}

bool fits_window(const GrantEntry& e, std::string_view label) {
  auto match = [&](const LabelPattern& p) { return p.matches(label); };
  return std::any_of(e.webviews.begin(), e.webviews.end(), match) ||
         std::any_of(e.windows.begin(), e.windows.end(), match);
}

bool applies_here(const capabilities::Capability& c) {
  return c.platforms.empty() || std::find(c.platforms.begin(), c.platforms.end(), "linux") != c.platforms.end();
}

}  // namespace

core::Result<LabelPattern> LabelPattern::parse(std::string_view glob) {
  if (glob.empty()) return core::err("empty window pattern");
  for (char c : glob)
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '\\')
      return core::err(fmt::format("window pattern \"{}\": only \"*\" and \"?\" are wildcards", glob));
  LabelPattern p;
  p.glob_ = std::string(glob);
  return p;
}

bool LabelPattern::matches(std::string_view label) const { return glob_match(glob_, label); }

core::Result<OriginPattern> OriginPattern::parse(std::string_view text) {
  auto url = core::parse_url(text);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty() || !url->username.empty() ||
      !url->password.empty() || (url->path != "/" && !url->path.empty()) || url->query || url->fragment)
    return core::err(fmt::format("remote URL \"{}\" is not an origin (scheme and host only)", text));
  // Editor origins are literal; a "*" would read as a wildcard to anyone reviewing the record.
  if (url->host.find('*') != std::string::npos)
    return core::err(fmt::format("remote URL \"{}\" is not an origin: wildcards are not allowed", text));
  OriginPattern p;
  p.origin_ = core::origin_of(*url);
  return p;
}

bool is_local_page(std::string_view page_url) {
  auto url = core::parse_url(page_url);
  // Exactly marlow://localhost: a port or a user part makes it another address altogether.
  return url && url->scheme == app_config::LOCAL_SCHEME && url->host == "localhost" && !url->port &&
         url->username.empty() && url->password.empty();
}

core::Result<GrantTable> GrantTable::resolve(const std::vector<capabilities::Capability>& records,
                                             const permission_catalogue::Catalogue& catalogue) {
  GrantTable t;
  for (const auto& rec : records) {
    if (!applies_here(rec)) continue;
    GrantEntry base;
    base.capability = rec.identifier;
    for (const auto& w : rec.windows) {
      auto p = LabelPattern::parse(w);
      if (!p) return core::err(fmt::format("capability {}: {}", rec.identifier, p.error()));
      base.windows.push_back(std::move(*p));
    }
    for (const auto& w : rec.webviews) {
      auto p = LabelPattern::parse(w);
      if (!p) return core::err(fmt::format("capability {}: {}", rec.identifier, p.error()));
      base.webviews.push_back(std::move(*p));
    }
    std::vector<GrantEntry> contexts;
    if (rec.local) contexts.push_back(base);
    for (const auto& u : rec.remote_urls) {
      auto origin = OriginPattern::parse(u);
      if (!origin) return core::err(fmt::format("capability {}: {}", rec.identifier, origin.error()));
      GrantEntry e = base;
      e.local = false;
      e.origin = std::move(*origin);
      contexts.push_back(std::move(e));
    }
    for (const auto& name : rec.permissions) {
      auto x = permission_catalogue::expand(catalogue, name);
      if (!x) return core::err(fmt::format("capability {}: {}", rec.identifier, x.error()));
      for (const auto& cmd : x->allow)
        for (const auto& ctx : contexts) t.allowed_[cmd].push_back(ctx);
      for (const auto& cmd : x->deny)
        for (const auto& ctx : contexts) t.denied_[cmd].push_back(ctx);
    }
  }
  // Local entries first, then remote ones in the order the records list their origins.
  for (auto* table : {&t.allowed_, &t.denied_})
    for (auto& [cmd, entries] : *table)
      std::stable_partition(entries.begin(), entries.end(), [](const GrantEntry& e) { return e.local; });
  return t;
}

bool GrantTable::allows(std::string_view command, std::string_view window_label, std::string_view page_url) const {
  const bool local = is_local_page(page_url);
  std::optional<core::Origin> origin;
  if (!local) {
    auto url = core::parse_url(page_url);
    if (!url) return false;
    origin = core::origin_of(*url);
    if (origin->opaque) return false;
  }
  auto fits = [&](const GrantEntry& e) { return fits_page(e, local, origin) && fits_window(e, window_label); };
  if (auto d = denied_.find(command); d != denied_.end())
    if (std::any_of(d->second.begin(), d->second.end(), fits)) return false;
  auto a = allowed_.find(command);
  if (a == allowed_.end()) return false;
  return std::any_of(a->second.begin(), a->second.end(), fits);
}

std::size_t GrantTable::entry_count() const {
  std::size_t n = 0;
  for (const auto& [cmd, entries] : allowed_) n += entries.size();
  return n;
}

}  // namespace marlow::grants
